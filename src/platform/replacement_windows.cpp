// Built and tested on Windows x86-64.
// The replacement on Windows: the new content written to a temporary file beside the original,
// and the commit, ReplaceFileW with a backup name checked afterwards. The write in place is in
// in_place_windows.cpp.
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"
#include "platform/replacement_windows.h"
#include "platform/write_pieces.h"

namespace zelk::platform {
namespace {

// Is the file at the source's path still the one read? True or false, InputOpen when there is
// none any more. A file open for writing elsewhere counts as changed: it may be changing.
bool stillTheFileRead(const FileReplacement::State& s) {
    Handle now(openAt(s.source.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
    if (!now.valid()) {
        const DWORD error = GetLastError();
        if (isMissing(error)) throw ZelkError(Failure::InputOpen);  // gone: not made again
        if (error == ERROR_SHARING_VIOLATION) return false;
        throw ZelkError(Failure::WriteFailed);
    }
    FileVersion version;
    if (!versionOf(now.get(), version)) throw ZelkError(Failure::WriteFailed);
    return sameVersion(version, s.source.version);
}

// Errors of ReplaceFileW after which both files are as they were, but for which a plain move
// would fail just the same, or would put a file in place while the original is in use.
bool replaceRefused(DWORD error) noexcept {
    return error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE;
}

// Is the file at `path` (where ReplaceFileW moved what stood at the name) the file read,
// unchanged?
bool isTheFileRead(const FileReplacement::State& s, const std::wstring& path) {
    Handle file(openAt(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    FileVersion version;
    return file.valid() && versionOf(file.get(), version) && sameVersion(version, s.source.version);
}

// Once the new content has the name: what stood there, now under `backup`, must be the file
// read. Then it goes. If it is not (another program saved the file in that very moment, or
// another run replaced it), it goes back to the name as it was saved, over the new content,
// and the caller may read it again; where it cannot, it stays under `backup`.
bool keepOrPutBack(const FileReplacement::State& s, const std::wstring& backup) {
    if (isTheFileRead(s, backup)) {
        DeleteFileW(backup.c_str());
        return true;
    }
    if (!MoveFileExW(backup.c_str(), s.source.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw ZelkError(Failure::WriteFailed);
    return false;
}

// After ReplaceFileW moved the original to `backup` but could not move the new file to the
// name: the new file goes into place at once, and what stood there is checked as after a
// replace. A name taken meanwhile is not overwritten. Where the new file cannot be moved, the
// original goes back to its name and the new file goes; where neither can, both stay under
// their temporary names, so that no picture is lost.
bool moveAfterFailedReplace(FileReplacement::State& s, const std::wstring& backup) {
    TemporaryFile& temporary = *s.temporary;
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temporary.path().c_str(), s.source.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
            temporary.forget();
            return keepOrPutBack(s, backup);
        }
        const DWORD error = GetLastError();
        // Another program (a virus scanner, an indexer) may hold the new file for a moment.
        if (attempt == 40 || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) break;
        Sleep(50);
    }
    if (!MoveFileExW(backup.c_str(), s.source.path.c_str(), MOVEFILE_WRITE_THROUGH)) temporary.forget();
    throw ZelkError(Failure::WriteFailed);
}

}  // namespace

bool writeAll(HANDLE file, const std::vector<ByteSpan>& pieces, std::uint64_t offset, std::uint64_t& written) {
    return writePieces(pieces, offset, [file](const ByteSpan* batch, std::size_t, std::uint64_t at) {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD done = 0;
        if (!WriteFile(file, batch->data, static_cast<DWORD>(batch->size), &done, &where)) return std::int64_t{-1};
        return static_cast<std::int64_t>(done);
    }, written);
}

FileReplacement::FileReplacement(const SourceFile& source, std::uint64_t headerRoom)
    : state_(std::make_unique<State>(*source.state_)) {
    State& s = *state_;
    if (!source.replaceable()) throw ZelkError(Failure::OutputOpen);
    TemporaryFile& temporary = s.temporary.emplace(s.source.path);
    if (temporary.valid()) {
        s.position = headerRoom;
        return;
    }
    const DWORD error = temporary.error();
    s.temporary.reset();
    if (error == ERROR_WRITE_PROTECT) throw ZelkError(Failure::OutputOpen);
    if (error != ERROR_ACCESS_DENIED) throw ZelkError(Failure::WriteFailed);
    // No file can be made in that folder, but the file itself is writable.
    s.content.start(headerRoom);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::append(const std::vector<ByteSpan>& pieces) {
    State& s = *state_;
    if (!s.temporary) {
        s.content.append(pieces);
        return;
    }
    std::uint64_t written = 0;
    if (!writeAll(s.temporary->handle(), pieces, s.position, written)) throw ZelkError(Failure::WriteFailed);
    for (const ByteSpan& piece : pieces) s.position += piece.size;
}

void FileReplacement::seal(ByteSpan header) {
    State& s = *state_;
    if (!s.temporary) {
        s.content.seal(header);
        return;
    }
    std::uint64_t written = 0;
    if (header.size != 0 && !writeAll(s.temporary->handle(), {header}, 0, written)) throw ZelkError(Failure::WriteFailed);
    copyAttributes(s.source.attributes, s.temporary->handle());
    // On the disk before it takes the original's place: the file system does not order the
    // content's write before the rename, and a power cut could otherwise leave zeros under the
    // name. Done here, ahead of the commit, on whichever thread prepared the file.
    if (!FlushFileBuffers(s.temporary->handle())) throw ZelkError(Failure::WriteFailed);
}

CommitTurn::CommitTurn(const std::wstring& path) noexcept {
    // The folder's path, case folded as Windows compares names, hashed into the mutex's name.
    const std::size_t slash = path.find_last_of(L"\\/");
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < (slash == std::wstring::npos ? 0 : slash); ++i) {
        hash = (hash ^ static_cast<std::uint64_t>(towlower(path[i]))) * 0x100000001B3u;
    }
    wchar_t name[64];
    swprintf(name, std::size(name), L"Local\\zelk-commit-%016llx", static_cast<unsigned long long>(hash));
    mutex_ = CreateMutexW(nullptr, FALSE, name);
    if (mutex_ == nullptr) return;  // no turns to take: the commit goes on without
    const DWORD waited = WaitForSingleObject(mutex_, 60000);
    owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;  // abandoned: its holder ended
    taken_ = owned_ || waited == WAIT_FAILED;
}

CommitTurn::~CommitTurn() {
    if (owned_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
}

bool FileReplacement::commit() {
    State& s = *state_;
    const CommitTurn turn(s.source.path);
    if (!turn.taken()) return false;  // in use elsewhere all along: it may be changing
    if (!s.temporary) return writeOverOriginal(s);
    TemporaryFile& temporary = *s.temporary;
    // From the check to the end of the rename, Ctrl-C waits.
    const std::lock_guard lock(pendingLock);
    // Whatever way this ends but a move into place, the new file goes.
    struct RemoveTemporary {
        TemporaryFile& temporary;
        ~RemoveTemporary() { temporary.removeLocked(); }
    } removeTemporary{temporary};
    if (endingByConsoleEvent) throw ZelkError(Failure::WriteFailed);
    // Right before the replace: is the file at that path still the one read?
    if (!stillTheFileRead(s)) return false;
    if (!temporary.closeForMove()) throw ZelkError(Failure::WriteFailed);
    // ReplaceFileW gives the new file the original's access control list and streams where the
    // file system has them, and moves what stood at the name to a backup name, which is then
    // checked: a save made in the very moment of the replace is not lost.
    const std::wstring backup = freshNameBeside(s.source.path);
    if (ReplaceFileW(s.source.path.c_str(), temporary.path().c_str(), backup.c_str(), 0, nullptr, nullptr)) {
        temporary.forget();
        return keepOrPutBack(s, backup);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) return moveAfterFailedReplace(s, backup);
    if (replaceRefused(error)) throw ZelkError(Failure::WriteFailed);
    // Both files are as they were: where the file system cannot replace, a move over the file,
    // checked only before (the new file then keeps the permissions it inherited from the
    // folder).
    if (!MoveFileExW(temporary.path().c_str(), s.source.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw ZelkError(Failure::WriteFailed);
    temporary.forget();
    return true;
}

}  // namespace zelk::platform
