#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "picture/byte_reader.h"

namespace zelk {

// An IFF chunk ID: four ASCII characters.
using ChunkId = std::array<char, 4>;

constexpr ChunkId makeChunkId(std::string_view text) noexcept {
    return {text[0], text[1], text[2], text[3]};
}

inline constexpr ChunkId formId = makeChunkId("FORM");      // the one chunk that holds a file
inline constexpr ChunkId pbmFormType = makeChunkId("PBM ");  // chunky 8-bit pixels, trailing space
inline constexpr ChunkId bmhdId = makeChunkId("BMHD");      // bitmap header
inline constexpr ChunkId cmapId = makeChunkId("CMAP");      // colour map
inline constexpr ChunkId bodyId = makeChunkId("BODY");      // pixel data

ChunkId readChunkId(ByteReader& reader) noexcept;

// Reads a chunk length and skips the data and its pad byte (an odd length is followed by one).
// Negative lengths skip nothing.
void skipChunk(ByteReader& reader) noexcept;

// Moves forward until the chunk `id` and leaves the reader at its length field. Chunks of other
// types are skipped. Fails with ChunkNotFound when a chunk ID would start at or past the end of
// the file, so a search in a short or damaged file always ends.
void findChunk(ByteReader& reader, const ChunkId& id);

// Big-endian writers over memory; each returns the position after what it wrote.
std::uint8_t* writeChunkId(std::uint8_t* out, const ChunkId& id) noexcept;
std::uint8_t* writeU32BE(std::uint8_t* out, std::uint32_t value) noexcept;
std::uint8_t* writeU16BE(std::uint8_t* out, std::uint16_t value) noexcept;

}  // namespace zelk
