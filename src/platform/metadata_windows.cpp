// Built and tested on Windows x86-64.
// Metadata on Windows: the attributes the new file takes from the original. Its access control
// list and streams come with ReplaceFileW at the commit.
#include "common/failure.h"
#include "platform/windows_host.h"

namespace zelk::platform {

// Hidden, system and not-indexed are kept. Archive is always set: the content has changed,
// which is what that attribute records (Windows sets it on every write too). Times of zero
// are left as they are.
void copyAttributes(DWORD original, HANDLE to) {
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (original & kept) | FILE_ATTRIBUTE_ARCHIVE;
    if (!SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic)) throw ZelkError(Failure::WriteFailed);
}

}  // namespace zelk::platform
