#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/image.h"

// The IFF PBM picture file: a FORM of type "PBM " holding a BMHD (bitmap header), a CMAP
// (256 RGB colours) and a BODY (the pixels, one byte each, ByteRun1-packed or raw).
//
// What we write, offsets in bytes; B is the packed body's length, always even:
//   0 "FORM", 4 816 + B, 8 "PBM ", 12 "BMHD", 16 20, 20 the header below,
//   40 "CMAP", 44 768, 48 the colours as red, green, blue triples,
//   816 "BODY", 820 B, 824 the packed rows.
// No chunk we write has an odd length, so no pad byte follows any. Each row is packed by
// itself, as exactly w pixels, or, where WriteSettings asks for padded rows and w is odd, as
// w + 1 pixels whose last repeats the one before.
namespace zelk {

// The data of a BMHD chunk, in file order.
struct BitMapHeader {
    std::uint16_t w;
    std::uint16_t h;
    std::int16_t x;
    std::int16_t y;
    std::uint8_t nPlanes;
    std::uint8_t masking;
    std::uint8_t compression;
    std::uint8_t pad1;
    std::uint16_t transparentColor;
    std::uint8_t xAspect;
    std::uint8_t yAspect;
    std::int16_t pageWidth;
    std::int16_t pageHeight;
};

inline constexpr std::uint8_t compressionNone = 0;
inline constexpr std::uint8_t compressionByteRun1 = 1;

// Every file we write carries this header; only the four sizes change with the picture.
inline constexpr BitMapHeader headerTemplate{
    .w = 0, .h = 0, .x = 0, .y = 0, .nPlanes = 8, .masking = 0,
    .compression = compressionByteRun1, .pad1 = 0, .transparentColor = 255,
    .xAspect = 1, .yAspect = 1, .pageWidth = 0, .pageHeight = 0};

inline constexpr std::uint32_t bmhdLength = 20;       // BMHD data as we write it
inline constexpr std::uint32_t cmapLength = 768;      // 256 entries of red, green, blue
inline constexpr std::uint64_t bmhdCompressionOffset = 10;  // where compression sits in BMHD data
inline constexpr std::uint64_t formLengthOverhead = 816;  // form type + BMHD + CMAP + BODY header
inline constexpr std::uint64_t bodyDataOffset = 824;      // file offset of the packed rows
inline constexpr std::uint64_t largestFormLength = 0xFFFFFFFF;  // a 32-bit length field

// How the files we write lay out their rows.
struct WriteSettings {
    // Rows of an odd-width picture padded to an even number of bytes, as paint programs store
    // and expect them; the pad byte repeats the row's last pixel and shares its packet. Off,
    // rows are exactly w bytes, the layout every earlier output has.
    bool padOddRows = false;
};

// Reads a PBM file held in memory: fills `palette` and returns the picture. Fails with
// NotPbm, ChunkNotFound, UnknownCompression, ColourMapSize or PictureMemory. Rows of an
// odd-width picture are read with the pad byte paint programs add when the body holds
// enough pixels for it.
PixelImage decodePicture(const std::uint8_t* data, std::uint64_t size, Palette& palette);

// The pixel count (w x h) that the BMHD of a PBM file held in memory declares, found without
// decoding anything; 0 when the file has none. Tells how much memory a picture will take
// before it is read.
std::uint64_t declaredPixelCount(const std::uint8_t* data, std::uint64_t size) noexcept;

// Writes the first bodyDataOffset bytes of the file we write for a picture of `width` x
// `height` pixels whose packed body is `bodyLength` bytes: FORM, BMHD, CMAP and the BODY's
// header, as laid out above.
void writeFileHeader(std::uint8_t* file, std::uint32_t width, std::uint32_t height, const Palette& palette,
                     std::uint64_t bodyLength) noexcept;

}  // namespace zelk
