#pragma once

// Builds IFF files in memory for the tests: chunk by chunk, so each case shows its layout.
#include <cstdint>
#include <string>
#include <vector>

#include "common/image.h"

namespace zelk::test {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::string id;              // four characters
    Bytes data;
    std::int64_t length = -1;    // the length field; -1 means data.size()
    bool pad = true;             // add the pad byte after odd-length data
};

void appendU16(Bytes& out, std::uint32_t value);
void appendU32(Bytes& out, std::uint32_t value);

// BMHD data of `length` bytes (20 normally) for a w x h picture with the given compression.
Bytes bitmapHeader(std::uint16_t w, std::uint16_t h, std::uint8_t compression = 1,
                   std::size_t length = 20);
// CMAP data of `entries` colours; colour i is (i, 255 - i, i ^ 0x55).
Bytes colourMap(std::size_t entries = 256);
// FORM, its length, the form type, then the chunks.
Bytes iffFile(const std::string& formType, const std::vector<Chunk>& chunks);
// A PBM of the three chunks with the given BODY data.
Bytes pbmFile(std::uint16_t w, std::uint16_t h, const Bytes& body, std::uint8_t compression = 1);
Bytes concatForTest(Bytes a, const Bytes& b);
// A picture in memory holding `pixels` (none when it is empty).
PixelImage pictureOf(std::int32_t width, std::int32_t height, const Bytes& pixels);
// Literal-packs rows as control/pixel packets of at most 128 pixels each, row by row.
Bytes literalPacked(const Bytes& pixels, std::size_t rowLength);

}  // namespace zelk::test
