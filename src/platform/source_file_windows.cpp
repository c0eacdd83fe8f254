// Built and tested on Windows x86-64.
// The file read on Windows: the source file opened once with every writer shut out, its bytes
// read whole, and which file a name leads to.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"
#include "platform/windows_host.h"

namespace zelk::platform {
namespace {

// The path of the file an open handle refers to, links resolved; empty when the host cannot
// say (a volume without a drive letter, say).
std::wstring finalPathOf(HANDLE file) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= buffer.size()) return {};
    return std::wstring(buffer.data(), length);
}

// The name as a full path, for a file whose final path the host cannot give.
std::wstring fullPathOf(const std::wstring& name) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size()) return name;
    return std::wstring(buffer.data(), length);
}

}  // namespace

bool versionOf(HANDLE file, FileVersion& version, DWORD* attributes) noexcept {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return false;
    version.device = information.dwVolumeSerialNumber;
    version.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    version.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    // The last write in 100-nanosecond steps.
    const std::uint64_t lastWrite = (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                    information.ftLastWriteTime.dwLowDateTime;
    version.modified = {static_cast<std::int64_t>(lastWrite / 10000000),
                        static_cast<std::int64_t>(lastWrite % 10000000 * 100)};
    if (attributes != nullptr) *attributes = information.dwFileAttributes;
    return true;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::move(other.read_)),
      mapped_(std::exchange(other.mapped_, false)) {}

FileBytes::~FileBytes() = default;

bool FileBytes::intact() const noexcept { return true; }  // always read, never mapped here

SourceFile::SourceFile(const std::string& name) : state_(std::make_unique<State>()) {
    State& s = *state_;
    const std::wstring given = wide(name);
    // Looked at before it is opened: opening a device can block or have side effects.
    const DWORD attributes = GetFileAttributesW(given.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        throw ZelkError(Failure::InputOpen);
    // Others may read the file, rename or delete it meanwhile, but not write it: what is read
    // is the file as it was when opened.
    s.file.reset(CreateFileW(given.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!s.file.valid() || GetFileType(s.file.get()) != FILE_TYPE_DISK ||
        !versionOf(s.file.get(), s.version, &s.attributes) || (s.attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw ZelkError(Failure::InputOpen);
    // The name is resolved here and only here: every later step works on this path.
    s.path = finalPathOf(s.file.get());
    if (s.path.empty()) s.path = fullPathOf(given);
}

SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

FileBytes SourceFile::read() const {
    const State& s = *state_;
    // The handle goes when the file has been read, so that the replacement may open it.
    struct CloseAfterwards {
        Handle& file;
        ~CloseAfterwards() { file.reset(); }
    } closeAfterwards{s.file};
    if (!s.file.valid()) throw ZelkError(Failure::InputOpen);  // read once only
    FileBytes result;
    const std::uint64_t expected = s.version.size;
    if (expected != 0) {
        result.read_ = allocateBytes(expected);
        if (!result.read_) throw ZelkError(Failure::InputOpen);
        result.data_ = result.read_.get();
        while (result.size_ < expected) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(expected - result.size_, 1u << 30));
            DWORD got = 0;
            // An error, or a file that ends before the size it had when opened.
            if (!ReadFile(s.file.get(), result.read_.get() + result.size_, chunk, &got, nullptr) || got == 0)
                throw ZelkError(Failure::InputOpen);
            result.size_ += got;
        }
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(s.file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) != expected)
        throw ZelkError(Failure::InputOpen);
    return result;
}

// The file was read whole with every writer shut out, and its size checked at the end: the
// bytes are the file as it was. A change after that is caught right before the replace.
bool SourceFile::unchanged() const { return true; }

bool SourceFile::replaceable() const {
    // A read-only file stays as it is: replacing it would go behind the user's back. Nor is a
    // file replaced that the user may not open for writing (a write-protected volume
    // included). A file in use elsewhere or gone meanwhile is for the commit to judge.
    const State& s = *state_;
    if (s.attributes & FILE_ATTRIBUTE_READONLY) return false;
    Handle probe(openAt(s.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    const DWORD error = probe.valid() ? ERROR_SUCCESS : GetLastError();
    return error == ERROR_SUCCESS || error == ERROR_SHARING_VIOLATION || isMissing(error);
}

FileIdentity identifyFile(const std::string& name) {
    FileIdentity identity;
    Handle file(CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    FileVersion version;
    DWORD attributes = 0;
    if (file.valid() && GetFileType(file.get()) == FILE_TYPE_DISK && versionOf(file.get(), version, &attributes) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        identity = identityOf(version);
    return identity;
}

}  // namespace zelk::platform
