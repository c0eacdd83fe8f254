#pragma once

#include <cstdint>
#include <vector>

#include "picture/chunk.h"
#include "picture/pbm.h"

// Carrying what a PBM file holds besides its pixels through the transposition, which maps
// (x, y) to (y, x). Every chunk the reader's walk met is kept, in the file's own order, before
// or after the BODY as it stood:
//   BMHD  w and h are the transposed size; x and y, xAspect and yAspect, pageWidth and
//         pageHeight are swapped; masking and transparentColor are kept, but for a masking of
//         1 (a mask plane, which the body we write never holds), which becomes 0; nPlanes is 8,
//         compression 1 and pad1 0, as the body is written; bytes past the 20 of a longer BMHD
//         are kept. A field a short BMHD does not hold is written as a plain file has it.
//   CMAP  as read, byte for byte.
//   GRAB  the brush's handle (x, y) becomes (y, x); bytes past the 4 are kept.
//   TINY  the thumbnail, transposed (thumbnail.h).
//   any other chunk (CRNG, CCRT, DRNG, DPPS, CAMG, text chunks, chunks we do not know): byte
//         for byte.
// Each with a pad byte of 0 after odd-length data. What cannot be carried is left out, with a
// reason; nothing is ever taken from bytes the file does not hold.
namespace zelk {

inline constexpr ChunkId grabId = makeChunkId("GRAB");  // a brush's handle: x and y, 16 bits each
inline constexpr std::uint64_t grabLength = 4;
inline constexpr std::uint8_t maskingPlane = 1;  // BMHD masking: a mask plane after each row's planes

enum class LeftOutReason : std::uint8_t {
    notUsed,            // a BMHD, CMAP or BODY other than the ones the reader used
    cutShort,           // the file ends inside the chunk
    tooShort,           // a GRAB or TINY shorter than the 4 bytes of its fields
    notWholeThumbnail,  // a TINY whose data does not hold its whole picture
    notAChunk,          // no chunk ID where a chunk starts: the chunk, or after the BODY the rest of the file
    afterForm,          // the bytes after the FORM's end
    badLength,          // a length of 2^31 or more, which the reader took as no data at all
};

struct LeftOut {
    ChunkId id;  // the piece's first four bytes
    LeftOutReason reason;
};

// What a file written with --preserve holds around its BODY, and what it leaves out.
struct CarriedChunks {
    std::vector<std::uint8_t> beforeBody;
    std::vector<std::uint8_t> afterBody;
    std::vector<LeftOut> leftOut;  // in file order
    OuterChunks outer() const noexcept {
        return {{beforeBody.data(), beforeBody.size()}, {afterBody.data(), afterBody.size()}};
    }
};

// The chunks that the file `data`, walked as `walk` records, carries into the file of its
// transposition, with the thumbnail's rows laid out as `settings` says for the BODY and
// transposed in buffers from `memory` (PackMemory when one cannot be had).
CarriedChunks carryChunks(ByteAllocator& memory, const std::uint8_t* data, const ChunkWalk& walk,
                          const WriteSettings& settings);

// A BMHD field by its IFF name, with the file's value.
struct HeaderField {
    const char* name;
    std::int32_t value;
};

// The fields of the file's BMHD whose value in a plain file differs from what --preserve
// writes for them, in file order, with the file's values: x and y when not 0, masking when
// neither 0 nor 1, transparentColor when not 255, each aspect when not 1, pageWidth and
// pageHeight when they are not the picture's width and height.
std::vector<HeaderField> headerFieldsPlainLoses(const std::uint8_t* data, const ChunkWalk& walk);

// The bytes of the file's BMHD that the reader took as its data: none for a length of 2^31 or
// more, which it reads as negative.
inline std::uint64_t headerBytesHeld(const ChunkWalk& walk) noexcept {
    const ChunkRecord& header = walk.pieces[walk.header];
    return header.length > largestChunkLength ? 0 : header.held;
}

// The bytes of the file's BMHD past the 20 of its fields, which a plain file does not keep.
inline std::uint64_t headerBytesPastFields(const ChunkWalk& walk) noexcept {
    const std::uint64_t held = headerBytesHeld(walk);
    return held > bmhdLength ? held - bmhdLength : 0;
}

}  // namespace zelk
