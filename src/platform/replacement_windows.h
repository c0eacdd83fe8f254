// Built and tested on Windows x86-64.
// What the Windows files of the replacement share: its state and the write in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/image.h"
#include "platform/content_in_memory.h"
#include "platform/platform.h"
#include "platform/temporary_names_windows.h"
#include "platform/windows_host.h"

namespace zelk::platform {

struct FileReplacement::State {
    explicit State(const SourceFile::State& from) : source(from) {}
    const SourceFile::State& source;
    std::optional<TemporaryFile> temporary;  // the new content's file, but in memory
    ContentInMemory content;                 // the new content, where no file can be made beside the original
    std::uint64_t position = 0;              // where the next append goes
};

// Writes the pieces in order from `offset` on; `written` counts the bytes that went out
// (replacement_windows.cpp).
bool writeAll(HANDLE file, const std::vector<ByteSpan>& pieces, std::uint64_t offset, std::uint64_t& written);

// Runs of Zelk that commit files in one folder take turns, from the check before a replace to
// the check after it (or to the end of a write in place), so that no two interleave their
// steps (ReplaceFileW is no single step everywhere: wine's is two moves) and the second finds
// the file changed. A mutex named after the folder, in the session's namespace; one held
// elsewhere for over a minute makes the file count as in use (replacement_windows.cpp).
class CommitTurn {
public:
    explicit CommitTurn(const std::wstring& path) noexcept;
    ~CommitTurn();
    CommitTurn(const CommitTurn&) = delete;
    CommitTurn& operator=(const CommitTurn&) = delete;

    bool taken() const noexcept { return taken_; }

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
    bool taken_ = true;
};

// The content in memory written over the original itself; the caller holds the commit's turn.
// False when the file is not the one read (in_place_windows.cpp).
bool writeOverOriginal(FileReplacement::State& s);

}  // namespace zelk::platform
