// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
// The one loop that writes a list of pieces through a host's write call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/image.h"

namespace zelk::platform {

// At most this many pieces go to the host's write call at once.
inline constexpr std::size_t piecesPerWrite = 64;

// Writes `pieces` in order from `offset` on through `writeSome(batch, count, offset)`, which
// writes some of the `count` spans of `batch` (at least their first byte; a host that writes
// one span a call writes of the first only) from `offset` on and returns how many bytes, or 0
// or less when the write failed (an interrupted call it tries again itself). Pieces of more
// than 1 GiB go in parts: Linux moves at most about 2 GiB in one call, and Windows takes a
// 32-bit length. `written` counts the bytes that went out. False when a write failed.
template <class WriteSome>
bool writePieces(std::span<const ByteSpan> pieces, std::uint64_t offset, const WriteSome& writeSome,
                 std::uint64_t& written) {
    constexpr std::uint64_t largestPart = 1u << 30;
    ByteSpan batch[piecesPerWrite];
    std::size_t count = 0;
    const auto flush = [&] {
        std::size_t first = 0;
        while (first < count) {
            const std::int64_t done = writeSome(batch + first, count - first, offset);
            if (done <= 0) return false;
            offset += static_cast<std::uint64_t>(done);
            written += static_cast<std::uint64_t>(done);
            // Step past what was written; a short write leaves the rest of a piece to go.
            auto left = static_cast<std::uint64_t>(done);
            while (first < count && left >= batch[first].size) left -= batch[first++].size;
            if (left != 0) {
                batch[first].data += left;
                batch[first].size -= left;
            }
        }
        count = 0;
        return true;
    };
    for (const ByteSpan& piece : pieces) {
        for (std::uint64_t at = 0; at < piece.size; at += largestPart) {
            batch[count++] = {piece.data + at, std::min(piece.size - at, largestPart)};
            if (count == piecesPerWrite && !flush()) return false;
        }
    }
    return flush();
}

}  // namespace zelk::platform
