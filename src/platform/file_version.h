// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
// Which file a name leads to and which version of it, in the same terms on every host.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zelk::platform {

// A time as the host keeps it, to the nanosecond where it has them.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// Which file, which version, as the host reports them for an open file.
struct FileVersion {
    std::uint64_t device = 0;  // st_dev; on Windows the volume's serial number
    std::uint64_t file = 0;    // st_ino; on Windows the file index
    std::uint64_t size = 0;
    FileTime modified;         // the last write
    FileTime changed;          // the last change of content or metadata (POSIX only; 0 on Windows)
};

enum class ChangeTime {
    compared,
    ignored,  // for what an exchange of names took out: the exchange itself sets its change time
};

// The same file with the same content as when it was opened, as far as the host can tell.
inline bool sameVersion(const FileVersion& a, const FileVersion& b,
                        ChangeTime changeTime = ChangeTime::compared) noexcept {
    return a.device == b.device && a.file == b.file && a.size == b.size && a.modified == b.modified &&
           (changeTime == ChangeTime::ignored || a.changed == b.changed);
}

// The identity of a regular file, as identifyFile reports it.
inline FileIdentity identityOf(const FileVersion& version) noexcept {
    return {true, version.device, version.file, version.size};
}

}  // namespace zelk::platform
