// Built and tested on Linux x86-64 and aarch64.
// Metadata on POSIX hosts: what the new file takes from the original, the extended attributes
// and access control list (Linux's f*xattr calls) among it.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "platform/posix_host.h"

namespace zelk::platform {
namespace {

// Extended attributes the process may lack the right to set; a new file then keeps the
// system's defaults for them.
bool privilegedAttribute(std::string_view name) noexcept {
    return name.starts_with("security.") || name.starts_with("trusted.");
}

// Copies the extended attributes, the access control list among them, from one open file to
// another; the new file has no access control list the original lacks (a folder's default one
// would otherwise be inherited). Fails with WriteFailed where one cannot be copied: nobody may
// lose access to the file silently.
void copyExtendedAttributes(int from, int to) {
    static constexpr char accessList[] = "system.posix_acl_access";
    // Most files have a short list or none: one call with room for it, before asking its size.
    std::vector<char> names(256);
    for (;;) {
        const ssize_t got = flistxattr(from, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno == ENOTSUP) return;  // the file system has none
        if (errno != ERANGE) throw ZelkError(Failure::WriteFailed);
        const ssize_t size = flistxattr(from, nullptr, 0);  // ERANGE: longer than that
        if (size < 0) throw ZelkError(Failure::WriteFailed);
        names.resize(static_cast<std::size_t>(size) + 256);
    }
    bool hasAccessList = false;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* const name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            size = fgetxattr(from, name, value.data(), value.size());
        }
        if (size < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            if (privilegedAttribute(name)) continue;
            throw ZelkError(Failure::WriteFailed);
        }
        hasAccessList |= std::strcmp(name, accessList) == 0;
    }
    if (!hasAccessList && fremovexattr(to, accessList) != 0 && errno != ENODATA && errno != ENOTSUP)
        throw ZelkError(Failure::WriteFailed);
}

}  // namespace

// Extended attributes and access control list first (while the file is still ours to change),
// then owner and group, then the permission bits, last because a change of owner clears the
// set-user-ID and set-group-ID bits.
void copyMetadata(int from, const struct stat& status, int to) {
    copyExtendedAttributes(from, to);
    // Only root may give a file away; others keep what they can.
    if (fchown(to, status.st_uid, status.st_gid) != 0) (void)!fchown(to, static_cast<uid_t>(-1), status.st_gid);
    // A file system may refuse to set a mode (FUSE FAT: ENOSYS) or the user may not (EPERM):
    // no failure when the new file has the right one already.
    struct stat made {};
    if (fchmod(to, status.st_mode & 07777) != 0 &&
        (fstat(to, &made) != 0 || (made.st_mode & 07777) != (status.st_mode & 07777)))
        throw ZelkError(Failure::WriteFailed);
}

}  // namespace zelk::platform
