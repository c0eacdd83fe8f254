/*
 * Formats the tab-separated lines of --check and --preserve. Names and chunk IDs are first made
 * printable, so a field never holds a tab or a newline. Lists collapse to "-" when they are empty.
 * chunkList folds consecutive chunks of the walk that share an ID into one ID*N item, and
 * checkLine uses it both for every chunk and for the ones a plain run drops.
 */
#include "driver/report.h"

namespace zelk {
namespace {

// Joins the items with commas; "-" when there are none.
std::string listed(const std::vector<std::string>& items) {
    if (items.empty()) return "-";
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// The chunks of the walk that `keep` keeps, in file order: a run of one ID as ID*N, a chunk
// cut short as ID(cut). Pieces that are no chunk are not listed here.
template <class Keep>
std::vector<std::string> chunkList(const ChunkWalk& walk, const Keep& keep) {
    std::vector<std::string> items;
    const ChunkRecord* runStart = nullptr;
    std::size_t runLength = 0;
    // Emits the pending run; it does nothing before the first kept chunk has been seen.
    const auto flush = [&] {
        if (runStart == nullptr) return;
        std::string item = shownChunkId(runStart->id);
        if (runLength > 1) item += '*' + std::to_string(runLength);
        if (runStart->cut) item += "(cut)";
        items.push_back(std::move(item));
    };
    for (std::size_t i = 0; i < walk.pieces.size(); ++i) {
        const ChunkRecord& piece = walk.pieces[i];
        // Skipped pieces do not end a run: two equal chunks with a non-chunk or filtered-out piece
        // between them still count as one run.
        if (piece.kind != PieceKind::chunk || !keep(i)) continue;
        // A cut chunk never joins a run. For example, CRNG, CRNG, CRNG(cut) gives
        // "CRNG*2,CRNG(cut)": the third chunk flushes the run of two and then stands alone.
        if (runStart != nullptr && runStart->id == piece.id && !runStart->cut && !piece.cut) {
            ++runLength;
            continue;
        }
        flush();
        runStart = &piece;
        runLength = 1;
    }
    flush();
    return items;
}

}  // namespace

const char* leftOutReasonText(LeftOutReason reason) noexcept {
    switch (reason) {
        case LeftOutReason::notUsed: return "not used";
        case LeftOutReason::cutShort: return "cut short";
        case LeftOutReason::tooShort: return "too short";
        case LeftOutReason::notWholeThumbnail: return "not a whole thumbnail";
        case LeftOutReason::notAChunk: return "not a chunk";
        case LeftOutReason::afterForm: return "after the FORM";
        case LeftOutReason::badLength: return "bad length";
    }
    // Reached only for a value outside the listed cases of the enum.
    return "not a chunk";
}

std::string shownChunkId(const ChunkId& id) {
    std::string shown;
    for (const char c : id) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Only 0x20 through 0x7E are kept, so a tab, a newline or any byte from 0x80 up becomes
        // "?".
        shown.push_back(byte >= 0x20 && byte <= 0x7E ? c : '?');
    }
    return shown;
}

std::string shownName(std::string_view name) {
    std::string shown;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Unlike chunk IDs, bytes from 0x80 up are kept, so multibyte names keep their bytes. Only
        // the bytes below 0x20 and 0x7F are replaced.
        shown.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    return shown;
}

std::string leftOutLine(const std::vector<LeftOut>& leftOut) {
    if (leftOut.empty()) return {};
    std::string line = "Left out:";
    for (const LeftOut& piece : leftOut)
        line += '\t' + shownChunkId(piece.id) + " (" + leftOutReasonText(piece.reason) + ')';
    return line + '\n';
}

std::string checkLine(std::string_view name, const CheckedFile& file) {
    const ChunkWalk& walk = *file.walk;
    // Width parity decides the layout, and paddedRows decides only for an odd width. For example,
    // a width of 320 is "even", and a width of 321 is "padded" when paddedRows is set, else
    // "unpadded".
    const char* const layout = (walk.width & 1) == 0 ? "even" : walk.paddedRows ? "padded" : "unpadded";
    std::vector<std::string> plain;
    for (const HeaderField& field : file.lostFields) plain.push_back(std::string(field.name) + '=' + std::to_string(field.value));
    if (file.lostHeaderBytes != 0) plain.push_back("BMHD+" + std::to_string(file.lostHeaderBytes));
    // PLAIN lists every chunk except the three the walk marks as used: the header, the colour map
    // and the body.
    for (std::string& chunk :
         chunkList(walk, [&](std::size_t i) { return i != walk.header && i != walk.colourMap && i != walk.body; }))
        plain.push_back(std::move(chunk));
    std::vector<std::string> preserve;
    for (const LeftOut& piece : file.leftOut)
        preserve.push_back(shownChunkId(piece.id) + " (" + leftOutReasonText(piece.reason) + ')');
    // The CHUNKS field lists every chunk of the walk, the used ones included.
    return shownName(name) + '\t' + std::to_string(walk.width) + 'x' + std::to_string(walk.height) + '\t' + layout +
           '\t' + listed(chunkList(walk, [](std::size_t) { return true; })) + '\t' + listed(plain) + '\t' +
           listed(preserve) + '\n';
}

std::string refusalLine(std::string_view name, std::string_view message) {
    // Removes at most one trailing newline, so the line ends with exactly one.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return shownName(name) + '\t' + std::string(message) + '\n';
}

}  // namespace zelk
