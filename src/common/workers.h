#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

// The picture code starts no thread of its own: where work pays to be shared (unpacking a large
// body, packing bands of rows, packing while writing), it hands tasks to the workers its caller
// lent it. One call per use, never per row or pixel.
namespace zelk {

// A callable taking a task number, referred to, not copied: two pointers, no allocation. The
// callable must outlive the reference, as an argument outlives the call it is passed to.
class TaskRef {
public:
    template <class Callable>
        requires(!std::is_same_v<std::remove_cvref_t<Callable>, TaskRef> &&
                 std::is_invocable_v<const Callable&, unsigned>)
    TaskRef(const Callable& callable) noexcept  // not explicit: a lambda is passed as it is
        : callable_(&callable),
          call_([](const void* referred, unsigned task) { (*static_cast<const Callable*>(referred))(task); }) {}

    void operator()(unsigned task) const { call_(callable_, task); }

private:
    const void* callable_;
    void (*call_)(const void*, unsigned);
};

// What runs the picture code's tasks at the same time as the calling thread. The driver lends
// WorkerThreads (a thread of its own per task); a caller without threads lends workers whose
// concurrency is 1 and that start nothing, and the picture code then does every task itself.
class Workers {
public:
    // How many tasks can run at once, the calling thread's own included; at least 1. The
    // picture code splits its work no further than this.
    virtual unsigned concurrency() const noexcept = 0;

    // Starts task(0) .. task(count - 1), each at the same time as the others and as the
    // calling thread, then calls own(started) on the calling thread, where `started` tasks,
    // the first ones, were started: once one cannot be, no more are, and the rest is left to
    // `own`. Returns once `own` has returned and every task started has ended; when `own`
    // throws, that propagates once they have ended. The tasks must not throw, and `own` must
    // not return or throw while a task waits for it.
    virtual void runAlongside(unsigned count, TaskRef task, TaskRef own) = 0;

protected:
    Workers() = default;
    Workers(const Workers&) = default;
    Workers& operator=(const Workers&) = default;
    ~Workers() = default;
};

// How many tasks pay for `work` units when each task after the first needs
// `workPerExtraTask` units to earn its start: one for small pictures, up to as many as the
// workers run at once for large ones, and never more than 64.
inline unsigned usefulTasks(const Workers& workers, std::uint64_t work, std::uint64_t workPerExtraTask) noexcept {
    const std::uint64_t most = std::max(1u, workers.concurrency());
    return static_cast<unsigned>(std::min<std::uint64_t>({most, 1 + work / workPerExtraTask, 64}));
}

// Runs task(0) .. task(count - 1) at the same time and returns when all are done. The last
// runs on the calling thread, and so does every one the workers could not start.
template <class Task>
void runInParallel(Workers& workers, unsigned count, const Task& task) {
    if (count == 0) return;
    workers.runAlongside(count - 1, task, [&](unsigned started) {
        for (unsigned i = started; i + 1 < count; ++i) task(i);
        task(count - 1);
    });
}

}  // namespace zelk
