#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace zelk {

// The processor cores, at least 1. Asked of the host once: in a batch it is wanted for every
// file, and the host answers by reading a file.
inline unsigned coreCount() noexcept {
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return cores;
}

// How many threads pay for `work` units when each extra thread needs `workPerExtraThread`
// units to earn its start-up: one for small pictures, up to one per core for large ones.
inline unsigned usefulThreads(std::uint64_t work, std::uint64_t workPerExtraThread) noexcept {
    const std::uint64_t cores = coreCount();
    return static_cast<unsigned>(std::min<std::uint64_t>({cores, 1 + work / workPerExtraThread, 64}));
}

// Threads of their own for work shared with the calling thread. Every use of threads in Zelk
// (unpacking, packing, the batch) goes through here, and each meets a thread that cannot be
// started (a process limit, no memory for its stack) in the same way: what no thread took, the
// calling thread does itself. The threads are joined when this goes; their work must not throw.
class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { join(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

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

// Runs task(0) .. task(count - 1) at the same time and returns when all are done. The last
// runs on the calling thread, and so does every share whose thread could not be started.
template <class Task>
void runInParallel(unsigned count, const Task& task) {
    if (count == 0) return;
    WorkerThreads workers;
    for (unsigned i = workers.start(count - 1, task); i + 1 < count; ++i) task(i);
    task(count - 1);
}

}  // namespace zelk
