// Built and tested on Linux x86-64 and aarch64.
// Changes made to the files being transposed, as the kernel reports them (inotify).
#pragma once

#include <cstdint>
#include <string>

namespace zelk::platform {

// A source file's watch, from its open to its end: has any program saved the file since?
class WatchedChanges {
public:
    struct Ticket {
        int watch = -1;  // -1: not watched
        std::uint64_t changesAtStart = 0;
    };

    WatchedChanges() = default;
    ~WatchedChanges();
    WatchedChanges(const WatchedChanges&) = delete;
    WatchedChanges& operator=(const WatchedChanges&) = delete;

    // Starts watching the open `file`, found by the name `given` where /proc cannot name it.
    void start(int file, const std::string& given) noexcept;
    // Has the file changed since the start? Unknown (not watched) counts as no: the caller
    // compares metadata too.
    bool changed() const noexcept;
    bool watched() const noexcept { return ticket_.watch >= 0; }

private:
    Ticket ticket_;
};

}  // namespace zelk::platform
