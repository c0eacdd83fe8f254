#include "driver/batch.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "common/parallel.h"
#include "driver/file_name.h"
#include "driver/picture_file.h"
#include "platform/platform.h"
#include "version.h"

namespace zelk {
namespace {

// Files read ahead of their turn must be small: this bounds the memory that pictures waiting
// for their turn hold (a packed file this size unpacks to at most about 64 million pixels).
constexpr std::uint64_t largestFileReadAhead = 1u << 20;
// How many files, counting the one whose turn it is, may be prepared at once per helper.
constexpr std::size_t filesAheadPerHelper = 2;

void announce(const std::string& name) {
    std::printf("Doing:\t%s\n", name.c_str());
    // Shown before the work is committed, so a watcher or a log sees which file a failure concerns.
    std::fflush(stdout);
}

// One argument's file, read, packed and written beside the file, but not yet put in its place.
struct Preparation {
    std::string name;
    std::optional<platform::FileReplacement> output;  // the sealed new content
    std::optional<EncodedPicture> encoded;            // kept only where the file is written in place
    std::optional<Failure> failure;
    bool ready = false;
};

// The whole job for one file on this thread, with the same failures as a prepared one.
void transposeNamedFile(const std::string& name) {
    try {
        transposeFile(name);
    } catch (const std::bad_alloc&) {
        throw ZelkError(Failure::PictureMemory);
    }
}

// Everything for one file but the last step, which must wait for its turn: the new content
// is written to its temporary file and sent on its way to the disk, so that only the rename
// is left. Where the file must be written in place, the packed picture is kept for then.
void prepare(Preparation& job) {
    try {
        Palette palette;
        EncodedPicture encoded;
        {
            const PixelImage image = readPicture(job.name, palette);
            // Transposed and packed in one pass: the transposed picture is never held whole.
            encoded = encodeTransposedPicture(image, palette);
        }
        platform::FileReplacement& output = job.output.emplace(job.name, 0);
        if (output.writesInPlace()) {
            job.output.reset();
            job.encoded = std::move(encoded);
            return;
        }
        output.append(encoded.pieces);
        output.seal({});
    } catch (const ZelkError& error) {
        job.failure = error.failure();
    } catch (const std::bad_alloc&) {
        job.failure = Failure::PictureMemory;
    }
}

// Runs a batch with files read and packed ahead on helper threads, while the calling thread
// announces, writes and renames them strictly in order. What a user can see is exactly the
// one-file-at-a-time run: the same lines in the same order, the first failure ends the run,
// and no file after it is touched (files read ahead are only read; their results are dropped).
// A file is read ahead only when it is small, and never while an earlier file that is still
// to be written is the same file (by device and inode, so links count): it must see that
// file's new content, as it would one at a time.
class Pipeline {
public:
    Pipeline(std::vector<std::string> names, unsigned helpers) : jobs_(names.size()), window_(helpers * filesAheadPerHelper) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            jobs_[i].name = std::move(names[i]);
            identities_.push_back(platform::identifyFile(jobs_[i].name));
        }
        // Helpers never take the signals that remove a temporary file: only this thread makes
        // and renames temporary files, so only it may clean them up.
        platform::withCleanupSignalsBlocked([&] {
            for (unsigned i = 0; i < helpers; ++i) {
                try {
                    helpers_.emplace_back([this] { help(); });
                } catch (...) {
                    break;  // fewer helpers; with none, this thread prepares each file itself
                }
            }
        });
    }

    ~Pipeline() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        workAvailable_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void run() {
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            if (!readsAhead(i)) {
                // A large file (or no file at all): done here, at its turn, with every core.
                announce(jobs_[i].name);
                transposeNamedFile(jobs_[i].name);
            } else {
                Preparation& job = awaitTurn(i);
                announce(job.name);
                if (job.failure) throw ZelkError(*job.failure);
                if (job.output)
                    job.output->moveIntoPlace();
                else
                    writePicture(job.name, *job.encoded);
            }
            {
                const std::lock_guard lock(mutex_);
                jobs_[i].output.reset();
                jobs_[i].encoded.reset();
                committed_ = i + 1;
            }
            workAvailable_.notify_all();  // the window of files that may be read ahead moved on
        }
    }

private:
    // Is job j one that helpers prepare, ahead of its turn or at it? Small files only.
    bool readsAhead(std::size_t j) const {
        return identities_[j].known && identities_[j].size <= largestFileReadAhead;
    }

    // May job j, a small file, be prepared now? Called with the lock held.
    bool mayStart(std::size_t j) const {
        if (j == committed_) return true;
        if (j >= committed_ + window_) return false;
        const platform::FileIdentity& identity = identities_[j];
        for (std::size_t i = committed_; i < j; ++i)
            if (!identities_[i].known || identities_[i].sameFileAs(identity)) return false;
        return true;
    }

    // Takes the next job when its time has come and prepares it; until the batch ends.
    void help() {
        for (;;) {
            std::unique_lock lock(mutex_);
            workAvailable_.wait(lock, [&] {
                while (next_ < jobs_.size() && !readsAhead(next_)) ++next_;  // the writing thread's own
                return stopping_ || (next_ < jobs_.size() && mayStart(next_));
            });
            if (stopping_) return;
            Preparation& job = jobs_[next_++];
            lock.unlock();
            prepare(job);
            lock.lock();
            job.ready = true;
            lock.unlock();
            turnReady_.notify_one();  // only the writing thread waits for prepared files
        }
    }

    // Waits until job i, the next to be written, is prepared. A helper can always take it.
    Preparation& awaitTurn(std::size_t i) {
        if (helpers_.empty()) {
            prepare(jobs_[i]);
            return jobs_[i];
        }
        std::unique_lock lock(mutex_);
        turnReady_.wait(lock, [&] { return jobs_[i].ready; });
        return jobs_[i];
    }

    std::vector<Preparation> jobs_;
    std::vector<platform::FileIdentity> identities_;
    std::size_t window_;
    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;  // helpers wait here for a file they may take
    std::condition_variable turnReady_;      // the writing thread waits here for its next file
    std::size_t next_ = 0;       // the first job no helper has taken
    std::size_t committed_ = 0;  // jobs before this are written
    bool stopping_ = false;
};

}  // namespace

void printUsage(std::ostream& out) {
    out << "Zelk (c) 2026 the Zelk authors, written by the Zelk authors " ZELK_VERSION_TEXT "\n"
        << "Usage: Zelk lbmfile(s)\n"
        << "i.e. Zelk poo q*.lbm f*.*.\n";
    out.flush();
}

void processFile(const char* argument) {
    const std::string name = completeFileName(argument, defaultExtension);
    announce(name);
    transposeNamedFile(name);
}

int runBatch(int argc, char** argv) {
    if (argc <= 1) {
        printUsage(std::cout);
        return 0;
    }
    if (argc == 2) {
        processFile(argv[1]);
        return 0;
    }
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) names.push_back(completeFileName(argv[i], defaultExtension));
    Pipeline pipeline(std::move(names), std::min(coreCount(), 8u));
    pipeline.run();
    return 0;
}

}  // namespace zelk
