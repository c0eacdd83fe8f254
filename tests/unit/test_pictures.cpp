/*
 * Builds big-endian byte sequences for IFF test inputs. Header fields and lengths are written most
 * significant byte first, and chunks are joined into a FORM whose length covers the form type and
 * every chunk. pbmFile wraps a BMHD, CMAP and BODY into one file. pictureOf copies pixels into
 * memory from programMemory, and literalPacked makes run packets that are all literal.
 */
#include "test_pictures.h"

#include <algorithm>

#include "support/workers.h"

namespace zelk::test {

// Only the low 16 bits are written, high byte first; for example, 0x1234 gives 0x12 then 0x34.
void appendU16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendU32(Bytes& out, std::uint32_t value) {
    appendU16(out, value >> 16);
    appendU16(out, value & 0xFFFF);
}

Bytes bitmapHeader(std::uint16_t w, std::uint16_t h, std::uint8_t compression, std::size_t length) {
    Bytes header;
    appendU16(header, w);
    appendU16(header, h);
    appendU16(header, 0);  // x
    appendU16(header, 0);  // y
    header.push_back(8);   // nPlanes
    header.push_back(0);   // masking
    header.push_back(compression);
    header.push_back(0);   // pad1
    appendU16(header, 0);  // transparentColor
    header.push_back(10);  // xAspect
    header.push_back(11);  // yAspect
    appendU16(header, 320);
    appendU16(header, 200);
    // A length under 20 cuts the header short, and any extra bytes are filled with 0xEE, so header
    // lengths that are too short or too long can be tested.
    header.resize(length, 0xEE);
    return header;
}

Bytes colourMap(std::size_t entries) {
    Bytes map;
    for (std::size_t i = 0; i < entries; ++i) {
        map.push_back(static_cast<std::uint8_t>(i));
        map.push_back(static_cast<std::uint8_t>(255 - i));
        map.push_back(static_cast<std::uint8_t>(i ^ 0x55));
    }
    return map;
}

Bytes iffFile(const std::string& formType, const std::vector<Chunk>& chunks) {
    Bytes body(formType.begin(), formType.end());
    for (const Chunk& chunk : chunks) {
        body.insert(body.end(), chunk.id.begin(), chunk.id.end());
        // A negative length writes the real data size; any other value is written as given, so a
        // chunk can claim a length its data lacks.
        appendU32(body, static_cast<std::uint32_t>(chunk.length < 0 ? static_cast<std::int64_t>(chunk.data.size())
                                                                     : chunk.length));
        body.insert(body.end(), chunk.data.begin(), chunk.data.end());
        // The pad byte is left out of the chunk's length field but still counts toward the FORM
        // length.
        if (chunk.pad && (chunk.data.size() & 1)) body.push_back(0);
    }
    Bytes file = {'F', 'O', 'R', 'M'};
    // The FORM length excludes the 8 bytes of "FORM" and the length field itself.
    appendU32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Bytes pbmFile(std::uint16_t w, std::uint16_t h, const Bytes& body, std::uint8_t compression) {
    return iffFile("PBM ", {{"BMHD", bitmapHeader(w, h, compression)}, {"CMAP", colourMap()}, {"BODY", body}});
}

Bytes concatForTest(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

PixelImage pictureOf(std::int32_t width, std::int32_t height, const Bytes& pixels) {
    PixelImage image;
    image.width = width;
    image.height = height;
    // The product is taken in 64 bits so a large width times height cannot overflow, and it is set
    // even when no pixels are allocated.
    image.pixelCount = std::int64_t{width} * height;
    if (!pixels.empty()) {
        image.pixels = programMemory.allocate(pixels.size());
        std::copy(pixels.begin(), pixels.end(), image.pixels.get());
    }
    return image;
}

Bytes literalPacked(const Bytes& pixels, std::size_t rowLength) {
    Bytes packed;
    for (std::size_t row = 0; row < pixels.size(); row += rowLength) {
        for (std::size_t pos = row; pos < row + rowLength;) {
            // Expects pixels.size() to be a whole number of rows. A packet never crosses a row and
            // holds at most 128 bytes under control byte n-1; a 300-pixel row gives controls 127,
            // 127, 43.
            const std::size_t n = std::min<std::size_t>(128, row + rowLength - pos);
            packed.push_back(static_cast<std::uint8_t>(n - 1));
            packed.insert(packed.end(), pixels.begin() + static_cast<std::ptrdiff_t>(pos),
                          pixels.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
        }
    }
    return packed;
}

}  // namespace zelk::test
