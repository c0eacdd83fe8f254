#pragma once

#include <algorithm>

#include "common/workers.h"
#include "driver/host_memory.h"
#include "driver/worker_threads.h"

// The workers and memory that the tests, the fuzz target and the benchmarks lend the picture
// code.
namespace zelk::test {

// What the program lends it.
inline WorkerThreads& programWorkers = workerThreads;
inline HostMemory& programMemory = hostMemory;

// Workers that say they run `concurrency` tasks at once, whatever the machine has, and start
// at most `startable` of the tasks they are asked for, each on a thread of its own, as a host
// that refuses threads past some number would: the picture code must give the same bytes
// whatever they start, and split its work where they say they can even on one core.
class TestWorkers final : public Workers {
public:
    TestWorkers(unsigned concurrency, unsigned startable) noexcept : concurrency_(concurrency), startable_(startable) {}

    unsigned concurrency() const noexcept override { return concurrency_; }

    void runAlongside(unsigned count, TaskRef task, TaskRef own) override {
        ThreadGroup threads;
        own(threads.start(std::min(count, startable_), task));
    }

private:
    unsigned concurrency_;
    unsigned startable_;
};

}  // namespace zelk::test
