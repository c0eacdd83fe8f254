// Built and tested on Linux x86-64 and aarch64.
// Changes made to the files being transposed, as the kernel reports them (inotify).
#include "platform/change_watch_linux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace zelk::platform {
namespace {

// A file is watched from the moment it is opened until it is replaced, so a save in place is
// seen even when it leaves the size and the modification time as they were (times that tick
// once a second), which no comparison of metadata can tell. One watch per file, shared when
// two sources are one file; each source counts the changes since its own start. The queue is
// read only when a source asks, at its commit. Where no watch can be had (the host's limits),
// the source compares a digest of its bytes instead.
class ChangeWatch {
public:
    using Ticket = WatchedChanges::Ticket;

    static ChangeWatch& instance() {
        static ChangeWatch watch;
        return watch;
    }

    Ticket start(int file, const std::string& given) noexcept {
        const std::lock_guard lock(mutex_);
        Ticket ticket;
        if (events_ < 0) return ticket;
        const int watch = addWatch(file, given);
        if (watch < 0) return ticket;
        try {
            Entry* entry = find(watch);
            if (entry == nullptr) {
                // A new watch: every event of it queued from now on is this source's.
                entry = &entries_.emplace_back(Entry{watch, 0, 0, false});
            } else {
                // A file already watched (one file under two names): what happened to it before
                // this start is not this source's concern.
                drain();
                entry = find(watch);
            }
            ++entry->users;
            ticket.watch = watch;
            ticket.changesAtStart = entry->changes;
        } catch (const std::bad_alloc&) {
            if (find(watch) == nullptr) inotify_rm_watch(events_, watch);
        }
        return ticket;
    }

    bool changedSince(const Ticket& ticket) noexcept {
        if (ticket.watch < 0) return false;
        const std::lock_guard lock(mutex_);
        drain();
        const Entry* entry = find(ticket.watch);
        return entry == nullptr || entry->lost || entry->changes != ticket.changesAtStart;
    }

    // Events of a watch already stopped are dropped whenever they are read.
    void stop(const Ticket& ticket) noexcept {
        if (ticket.watch < 0) return;
        const std::lock_guard lock(mutex_);
        Entry* entry = find(ticket.watch);
        if (entry == nullptr || --entry->users != 0) return;
        if (!entry->lost) inotify_rm_watch(events_, entry->watch);
        *entry = entries_.back();
        entries_.pop_back();
    }

private:
    struct Entry {
        int watch;
        unsigned users;
        std::uint64_t changes;
        bool lost;  // the kernel dropped the watch: nothing more is heard of this file
    };

    ChangeWatch() noexcept : events_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Saves in place, by any program: writes (and truncation), a writer closing (what it wrote
    // through a mapping shows only then), metadata, the file's end. Events queued from here on
    // count for this source. The open file is named through /proc; without it, by the name
    // given, taken only if that name leads to the open file before and after.
    int addWatch(int file, const std::string& given) noexcept {
        constexpr std::uint32_t saves = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
        const int watch = inotify_add_watch(events_, path, saves);
        if (watch >= 0 || errno != ENOENT) return watch;
        struct stat opened {}, named {};
        const auto leadsThere = [&] {
            return stat(given.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
        };
        if (fstat(file, &opened) != 0 || !leadsThere()) return -1;
        const int byName = inotify_add_watch(events_, given.c_str(), saves);
        if (byName >= 0 && !leadsThere()) {
            if (find(byName) == nullptr) inotify_rm_watch(events_, byName);
            return -1;
        }
        return byName;
    }

    Entry* find(int watch) noexcept {
        for (Entry& entry : entries_)
            if (entry.watch == watch) return &entry;
        return nullptr;
    }

    // Counts every event queued so far against its file. A queue that overflowed lost events of
    // every file: all count as changed.
    void drain() noexcept {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(events_, buffer, sizeof buffer);
            if (got <= 0) return;  // EAGAIN: nothing more queued
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
                inotify_event event {};
                std::memcpy(&event, buffer + at, sizeof event);
                at += sizeof event + event.len;
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    for (Entry& entry : entries_) ++entry.changes;
                    continue;
                }
                Entry* const entry = find(event.wd);
                if (entry == nullptr) continue;  // a watch already stopped
                ++entry->changes;
                if ((event.mask & IN_IGNORED) != 0) entry->lost = true;
            }
        }
    }

    std::mutex mutex_;
    const int events_;  // the inotify instance, -1 where there is none
    std::vector<Entry> entries_;
};

}  // namespace

WatchedChanges::~WatchedChanges() { ChangeWatch::instance().stop(ticket_); }

void WatchedChanges::start(int file, const std::string& given) noexcept {
    ticket_ = ChangeWatch::instance().start(file, given);
}

bool WatchedChanges::changed() const noexcept { return ChangeWatch::instance().changedSince(ticket_); }

}  // namespace zelk::platform
