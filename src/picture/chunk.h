#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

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
// IFF lengths are signed: a length field above this the reader takes as negative, as no data.
inline constexpr std::uint32_t largestChunkLength = 0x7FFFFFFF;

ChunkId readChunkId(ByteReader& reader) noexcept;

// Is this a chunk ID as IFF defines them: four printable ASCII characters, the first not a space?
bool isChunkId(const ChunkId& id) noexcept;

// What a piece of a file is, as the reader's walk met it.
enum class PieceKind : std::uint8_t {
    chunk,      // an ID, a length and the data (the walk before the BODY takes everything as one)
    notChunk,   // after the BODY, bytes that do not start with a chunk ID: from there to the end
    afterForm,  // bytes past the FORM's end, where the chunks after the BODY end exactly on it
};

// One piece of a file as the reader walked it. Only what the file holds is ever taken from
// it: `held` says how much of the data that is.
struct ChunkRecord {
    ChunkId id{};              // the first four bytes; a byte past the end of the file reads as 255
    std::uint64_t start = 0;   // file offset of the ID
    std::uint32_t length = 0;  // the length field as declared, unsigned; 0 when the file ends inside it
    std::uint64_t held = 0;    // data bytes the file holds (of a piece that is no chunk: all of it)
    bool cut = false;          // the file ends inside the chunk, in its length field or its data
    PieceKind kind = PieceKind::chunk;
};

// The record of the chunk whose ID starts at `start`.
ChunkRecord recordChunk(const ByteReader& reader, std::uint64_t start) noexcept;

// Reads a chunk length and skips the data and its pad byte (an odd length is followed by one).
// Negative lengths skip nothing.
void skipChunk(ByteReader& reader) noexcept;

// Moves forward until the chunk `id` and leaves the reader at its length field. Chunks of other
// types are skipped, and recorded in `passed` when it is given. Fails with ChunkNotFound when a
// chunk ID would start at or past the end of the file, so a search in a short or damaged file
// always ends.
void findChunk(ByteReader& reader, const ChunkId& id, std::vector<ChunkRecord>* passed = nullptr);

// Big-endian writers over memory; each returns the position after what it wrote.
std::uint8_t* writeChunkId(std::uint8_t* out, const ChunkId& id) noexcept;
std::uint8_t* writeU32BE(std::uint8_t* out, std::uint32_t value) noexcept;
std::uint8_t* writeU16BE(std::uint8_t* out, std::uint16_t value) noexcept;

}  // namespace zelk
