#pragma once

#include <algorithm>
#include <thread>
#include <vector>

#include "common/workers.h"

// Every thread Zelk starts is started here: the batch's helpers, and the picture code's tasks
// through the WorkerThreads the driver lends it. Each meets a thread that cannot be started (a
// process limit, no memory for its stack) in the same way: what no thread took, the calling
// thread does itself.
namespace zelk {

// The processor cores, at least 1. Asked of the host once: in a batch it is wanted for every
// file, and the host answers by reading a file.
inline unsigned coreCount() noexcept {
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return cores;
}

// Threads of their own for work shared with the calling thread, joined when this goes; their
// work must not throw.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts work(0) .. work(count - 1), each on a thread of its own, and returns how many
    // were started: once one cannot be, no more are, and the rest is left to the caller.
    template <class Work>
    unsigned start(unsigned count, const Work& work) noexcept {
        const std::size_t before = threads_.size();
        try {
            threads_.reserve(threads_.size() + count);
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back(work, i);
        } catch (...) {
        }
        return static_cast<unsigned>(threads_.size() - before);
    }

    unsigned started() const noexcept { return static_cast<unsigned>(threads_.size()); }

    void join() noexcept {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// The workers the driver lends the picture code: a thread of its own for each task, as many
// at once as the processor has cores. Holds nothing between calls, so any thread may use one
// at any time.
class WorkerThreads final : public Workers {
public:
    unsigned concurrency() const noexcept override { return coreCount(); }

    void runAlongside(unsigned count, TaskRef task, TaskRef own) override {
        ThreadGroup threads;  // joined on the way out, whichever way `own` ends
        own(threads.start(count, task));
    }
};

// The workers every part of the driver lends the picture code.
inline WorkerThreads workerThreads;

}  // namespace zelk
