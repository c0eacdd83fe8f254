#include "driver/batch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "common/tuning.h"
#include "driver/file_name.h"
#include "driver/picture_file.h"
#include "driver/report.h"
#include "driver/worker_threads.h"
#include "platform/platform.h"

namespace zelk {
namespace {

// Shown before the file is touched, so a watcher or a log sees which file a failure concerns.
// A line that cannot be written (a closed pipe, a full device) ends the run before that file
// is touched: a run whose output is lost must not pass for a success.
void announce(const std::string& name) {
    if (!platform::writeStandardOutput({"Doing:\t", name, "\n"})) throw ZelkError(Failure::OutputLost);
}

// Says what the new content of a file left out, once the file has been replaced; nothing when
// it left out nothing. A line that cannot be written ends the run as above.
void tellLeftOut(const std::vector<LeftOut>& leftOut) {
    if (leftOut.empty()) return;
    if (!platform::writeStandardOutput({leftOutLine(leftOut)})) throw ZelkError(Failure::OutputLost);
}

// Memory that runs out shows as the picture's memory failure, as it would for one file.
template <class Work>
auto withMemoryFailure(const Work& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        throw ZelkError(Failure::PictureMemory);
    }
}

enum class JobState {
    waiting,      // nobody has taken it yet
    taken,        // a helper is preparing it
    prepared,     // written beside the file, waiting for its commit
    failed,       // preparing it ahead failed: done again at its turn
    leftForTurn,  // too large to prepare ahead now, or set aside: done at its turn
};

struct Job {
    std::string name;
    platform::FileIdentity identity;  // as the batch began, for telling when two names are one file
    PreparedFile prepared;
    JobState state = JobState::waiting;
};

// Runs a batch with small files read, packed and written beside themselves ahead of their
// turn on helper threads, while the calling thread announces and commits them strictly in
// order. What a user can see is exactly the one-file-at-a-time run: the same lines in the same
// order, the first failure ends the run, and no file after it is touched. Whatever happens to
// a file ahead of its turn is undone or done again at its turn: a file that failed, or that
// changed since it was read, is done again then with nothing else held, so that the messages,
// the limits it meets (memory, disk space) and the result are those of one file at a time.
// A file is read ahead only when it is small, and never while an earlier file that is still
// to be written is the same file (by device and inode, so links count): it must see that
// file's new content.
class Pipeline {
public:
    Pipeline(std::vector<std::string> names, unsigned helpers, const WriteSettings& settings)
        : jobs_(names.size()), settings_(settings), window_(helpers * tuning::filesAheadPerHelper) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            jobs_[i].name = std::move(names[i]);
            jobs_[i].identity = platform::identifyFile(jobs_[i].name);
        }
        // Helpers block the signals that remove temporary files for good, so those signals
        // are taken by this thread, the one that commits (or by the packers it starts). A
        // helper may still name new content, where there are no anonymous files: like every
        // thread, it blocks the signals while it does. With fewer helpers, or none, this
        // thread does the other files at their turn.
        platform::withCleanupSignalsBlocked([&] { helpers_.start(helpers, [this](unsigned) { help(); }); });
    }

    // Stops the helpers at once, between two stages of their work, and drops what they made.
    ~Pipeline() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            cancelled_.store(true);
        }
        workAvailable_.notify_all();
        helpers_.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void run() {
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            announce(jobs_[i].name);
            const std::vector<LeftOut> leftOut = commitInTurn(i);
            PreparedFile& done = jobs_[i].prepared;
            done.output.reset();  // in place: nothing of it is left to remove
            {
                const std::lock_guard lock(mutex_);
                // Closing the original can be the costliest step of all (its blocks are freed
                // then, now that no name leads to it): a helper does it between two jobs, off
                // this thread's path; what is left at the end goes with the pipeline.
                try {
                    if (done.source && helpers_.started() != 0) retired_.push_back(std::move(*done.source));
                } catch (const std::bad_alloc&) {
                    // closed here instead, below
                }
                committed_ = i + 1;
            }
            done.clear();
            workAvailable_.notify_all();  // the window of files that may be read ahead moved on
            tellLeftOut(leftOut);
        }
    }

private:
    // Puts job i in place of its file, or does it now when it is not prepared; returns what
    // the new content left out.
    std::vector<LeftOut> commitInTurn(std::size_t i) {
        Job& job = jobs_[i];
        const JobState state = readsAhead(i) && helpers_.started() != 0 ? awaitTurn(i) : JobState::leftForTurn;
        std::optional<ZelkError> failure;
        bool changed = false;
        std::vector<LeftOut> leftOut;
        try {
            if (state == JobState::prepared) {
                if (job.prepared.output->commit()) return std::move(job.prepared.leftOut);
                changed = true;
            } else if (state == JobState::leftForTurn) {
                // Large, unknown or set aside: done here, while helpers go on with later files.
                if (withMemoryFailure([&] { return transposeOnce(job.name, settings_, leftOut); })) return leftOut;
                changed = true;
            }
        } catch (const ZelkError& error) {
            if (error.fileTouched()) throw;  // the file is no longer the original
            failure = error;
        } catch (const std::bad_alloc&) {
            failure = ZelkError(Failure::PictureMemory);
        }
        job.prepared.clear();
        // Done again now, with nothing else held: as one file at a time would meet it.
        const bool othersHeld = setAside(i);
        if (failure && !othersHeld) throw *failure;
        withMemoryFailure([&] {
            if (changed) {
                if (!transposeOnce(job.name, settings_, leftOut)) throw ZelkError(Failure::InputOpen);  // changed again
            } else {
                leftOut = transposeFile(job.name, settings_);
            }
            return 0;
        });
        resume();
        return leftOut;
    }

    // Is job j one that helpers prepare, ahead of its turn or at it? Small files only.
    bool readsAhead(std::size_t j) const {
        return jobs_[j].identity.known && jobs_[j].identity.size <= tuning::largestFileReadAhead;
    }

    // May job j, a small file, be prepared now? Called with the lock held.
    bool mayStart(std::size_t j) const {
        if (j == committed_) return true;
        if (j >= committed_ + window_) return false;
        for (std::size_t i = committed_; i < j; ++i)
            if (!jobs_[i].identity.known || jobs_[i].identity.sameFileAs(jobs_[j].identity)) return false;
        return true;
    }

    // Takes the next job when its time has come and prepares it; until the batch ends.
    void help() {
        for (;;) {
            std::unique_lock lock(mutex_);
            workAvailable_.wait(lock, [&] {
                while (next_ < jobs_.size() && !readsAhead(next_)) ++next_;  // the writing thread's own
                return stopping_ || (!paused_ && next_ < jobs_.size() && mayStart(next_));
            });
            if (stopping_) return;
            const std::size_t j = next_++;
            Job& job = jobs_[j];
            job.state = JobState::taken;
            ++busy_;
            lock.unlock();
            std::uint64_t admitted = 0;
            const JobState result = prepareAhead(j, admitted);
            lock.lock();
            job.state = result;
            pixelsHeld_ -= admitted;
            // The originals replaced meanwhile are closed here, between two jobs, with the lock
            // free: no helper wakes for them alone. Until they are closed they hold their space,
            // so the helper counts as busy until then.
            std::vector<platform::SourceFile> originals = std::move(retired_);
            retired_.clear();
            if (originals.empty()) --busy_;
            lock.unlock();
            turnReady_.notify_all();  // only the writing thread waits for prepared or idle helpers
            if (originals.empty()) continue;
            originals.clear();
            lock.lock();
            --busy_;
            lock.unlock();
            turnReady_.notify_all();
        }
    }

    // Prepares job j; a failure is kept quiet here and met again at the job's turn.
    JobState prepareAhead(std::size_t j, std::uint64_t& admitted) {
        Job& job = jobs_[j];
        try {
            const auto admit = [&](std::uint64_t pixels) {
                const std::lock_guard lock(mutex_);
                if (j != committed_ && pixelsHeld_ + pixels > tuning::pixelsPreparedAhead) return false;
                pixelsHeld_ += pixels;
                admitted = pixels;
                return true;
            };
            if (prepareFile(job.name, settings_, job.prepared, admit, &cancelled_)) return JobState::prepared;
            job.prepared.clear();
            return JobState::leftForTurn;
        } catch (...) {
            job.prepared.clear();
            return JobState::failed;
        }
    }

    // Waits until job i, the next to be committed, is no longer waiting or being prepared.
    JobState awaitTurn(std::size_t i) {
        std::unique_lock lock(mutex_);
        turnReady_.wait(lock, [&] { return jobs_[i].state != JobState::waiting && jobs_[i].state != JobState::taken; });
        return jobs_[i].state;
    }

    // Stops the helpers between stages and drops everything prepared after job i, which is
    // done again later. True when anything else was held at that moment.
    bool setAside(std::size_t i) {
        std::unique_lock lock(mutex_);
        bool held = busy_ != 0;
        paused_ = true;
        cancelled_.store(true);
        turnReady_.wait(lock, [&] { return busy_ == 0; });
        cancelled_.store(false);
        for (std::size_t j = i + 1; j < next_; ++j) {
            held |= jobs_[j].state == JobState::prepared;
            jobs_[j].prepared.clear();
            jobs_[j].state = JobState::waiting;
        }
        next_ = std::min(next_, i + 1);
        // The originals replaced before still hold their space until they are closed.
        std::vector<platform::SourceFile> originals = std::move(retired_);
        retired_.clear();
        held |= !originals.empty();
        lock.unlock();
        originals.clear();
        keepMemoryForFailures();  // given back if memory ran out ahead of this turn
        return held;
    }

    void resume() {
        {
            const std::lock_guard lock(mutex_);
            paused_ = false;
        }
        workAvailable_.notify_all();
    }

    std::vector<Job> jobs_;
    WriteSettings settings_;
    std::size_t window_;
    ThreadGroup helpers_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;  // helpers wait here for a file they may take
    std::condition_variable turnReady_;      // the writing thread waits here for its file or idle helpers
    std::atomic<bool> cancelled_{false};     // helpers stop between stages when set
    std::size_t next_ = 0;       // the first job no helper has taken
    std::size_t committed_ = 0;  // jobs before this are written
    std::size_t busy_ = 0;       // helpers preparing a job
    std::uint64_t pixelsHeld_ = 0;  // declared pixels of the jobs being prepared
    std::vector<platform::SourceFile> retired_;  // originals replaced, for a helper to close
    bool paused_ = false;
    bool stopping_ = false;
};

}  // namespace

void processFile(const char* argument, const WriteSettings& settings) {
    const std::string name = completeFileName(argument, defaultExtension);
    announce(name);
    tellLeftOut(withMemoryFailure([&] { return transposeFile(name, settings); }));
}

void runBatch(std::vector<std::string> names, const WriteSettings& settings) {
    Pipeline pipeline(std::move(names), std::min(coreCount(), tuning::mostBatchHelpers), settings);
    pipeline.run();
}

}  // namespace zelk
