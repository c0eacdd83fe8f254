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

// Runs task(0) .. task(count - 1) at the same time and returns when all are done. The last
// runs on the calling thread; a share whose thread cannot be started runs there too.
template <class Task>
void runInParallel(unsigned count, const Task& task) {
    std::vector<std::thread> helpers;
    for (unsigned i = 0; i + 1 < count; ++i) {
        try {
            helpers.emplace_back(task, i);
        } catch (...) {
            task(i);
        }
    }
    if (count != 0) task(count - 1);
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace zelk
