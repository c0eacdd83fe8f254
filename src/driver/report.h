#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "picture/carry.h"
#include "picture/pbm.h"

// The lines --preserve and --check print: each a fixed layout of tab-separated fields, meant
// for scripts (cut, awk, a spreadsheet).
namespace zelk {

// The fixed text of each reason a piece is left out.
const char* leftOutReasonText(LeftOutReason reason) noexcept;

// A chunk ID as shown: every byte outside printable ASCII as "?".
std::string shownChunkId(const ChunkId& id);

// A name as shown in a line of --check: every control character as "?", so that the line
// stays one line and its tabs stay the field separators.
std::string shownName(std::string_view name);

// The line --preserve prints after a file's Doing: line when something was left out:
// "Left out:", then for each piece, in file order, a tab, its ID, a space and the reason in
// parentheses, then a newline. Empty when nothing was left out.
std::string leftOutLine(const std::vector<LeftOut>& leftOut);

// What --check says of a file a run would transpose, read as `walk` records.
struct CheckedFile {
    const ChunkWalk* walk = nullptr;
    std::vector<HeaderField> lostFields;  // the BMHD fields a plain run does not keep
    std::uint64_t lostHeaderBytes = 0;    // the BMHD bytes past its 20 that a plain run does not keep
    std::vector<LeftOut> leftOut;         // what --preserve would leave out
};

// NAME, WxH, LAYOUT (even, unpadded or padded), CHUNKS (the chunks in file order, a run of one
// ID as ID*N, a chunk the file cuts short as ID(cut)), PLAIN (what a plain run does not keep:
// the BMHD fields as name=value, BMHD+N for N bytes past its 20, then the chunks but the BMHD,
// CMAP and BODY used, as in CHUNKS) and PRESERVE (what --preserve leaves out, as ID (reason)),
// separated by tabs; a list is comma-separated, or "-" when empty. Ends with a newline.
std::string checkLine(std::string_view name, const CheckedFile& file);

// What --check says of a file a run would refuse: NAME, a tab, the run's message without its
// newline, a newline.
std::string refusalLine(std::string_view name, std::string_view message);

}  // namespace zelk
