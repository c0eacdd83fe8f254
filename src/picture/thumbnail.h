#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "picture/chunk.h"
#include "picture/pbm.h"

// TINY, the thumbnail Deluxe Paint keeps beside a picture: its width and height, 16 bits each,
// then its pixels, one byte each, packed as the BODY is (ByteRun1 or raw, by the BMHD's
// compression). Deluxe Paint packs each row by itself and often adds a row more than the
// height asks for; only the rows the size asks for are read.
namespace zelk {

inline constexpr ChunkId tinyId = makeChunkId("TINY");
inline constexpr std::uint64_t thumbnailSizeLength = 4;  // the width and height before the pixels

// The data of the TINY chunk for the transposition of the thumbnail whose chunk data is
// data[0..size), at least thumbnailSizeLength bytes: the size fields swapped, then the
// transposed pixels packed as ByteRun1 with the rows laid out as `settings` lays out the
// BODY's. The pixels are read by the BODY's row rules: rows of exactly w bytes, or, for an odd
// w, padded to w + 1 when the data holds pixels for that. A thumbnail of no pixels keeps its
// size fields, swapped, and nothing else. None when the data does not hold every packet of the
// whole thumbnail: nothing is read past `size`, and what is allocated is bounded by it (a packed
// byte gives at most 64 pixels). Its buffers come from `memory`; fails with PackMemory when
// one cannot be had.
std::optional<std::vector<std::uint8_t>> transposeThumbnail(ByteAllocator& memory, const std::uint8_t* data,
                                                            std::uint64_t size, std::uint8_t compression,
                                                            const WriteSettings& settings);

}  // namespace zelk
