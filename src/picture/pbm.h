#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/image.h"
#include "common/workers.h"
#include "picture/chunk.h"

// The IFF PBM picture file: a FORM of type "PBM " holding a BMHD (bitmap header), a CMAP
// (256 RGB colours) and a BODY (the pixels, one byte each, ByteRun1-packed or raw).
//
// What we write, offsets in bytes; B is the packed body's length, always even:
//   0 "FORM", 4 816 + B, 8 "PBM ", 12 "BMHD", 16 20, 20 the header below,
//   40 "CMAP", 44 768, 48 the colours as red, green, blue triples,
//   816 "BODY", 820 B, 824 the packed rows.
// No chunk of that layout has an odd length, so no pad byte follows any. Each row is packed by
// itself, as exactly w pixels, or, where WriteSettings asks for padded rows and w is odd, as
// w + 1 pixels whose last repeats the one before.
// Where WriteSettings asks to preserve what the file carried, the BMHD and CMAP give way to the
// chunks the file held before its BODY (each with its pad byte), and the chunks it held after
// the BODY follow the packed rows: the same layout with other runs of chunks around the BODY.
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
inline constexpr std::uint64_t bodyDataOffset = 824;      // file offset of the packed rows
inline constexpr std::uint64_t largestFormLength = 0xFFFFFFFF;  // a 32-bit length field
inline constexpr std::uint64_t chunkHeaderLength = 8;     // a chunk's ID and length field
inline constexpr std::uint64_t formHeaderLength = 12;     // "FORM", its length, the form type
// Our BMHD and CMAP chunks, all that comes between the form type and the BODY in a plain file.
inline constexpr std::uint64_t fixedChunksLength = 2 * chunkHeaderLength + bmhdLength + cmapLength;
static_assert(formHeaderLength + fixedChunksLength + chunkHeaderLength == bodyDataOffset);

// How the files we write lay out their rows.
struct WriteSettings {
    // Rows of an odd-width picture padded to an even number of bytes, as paint programs store
    // and expect them; the pad byte repeats the row's last pixel and shares its packet. Off,
    // rows are exactly w bytes, the layout every earlier output has.
    bool padOddRows = false;
    // Every chunk the file carried kept, in its own order around the BODY, each with a
    // geometry transposed with the pixels (see carry.h). Off, the BMHD and CMAP alone, as
    // every earlier output has them.
    bool preserve = false;
};

// The reader's walk through a file, as decodePicture records it when asked: every chunk it
// passed on its way to the BMHD, CMAP and BODY it used, those three, and after the BODY (from
// the end of its declared length and pad byte) the chunks up to the end. That end is the
// FORM's end where the chunks after the BODY end exactly on it (the FORM length is then taken
// as right, and any bytes after it as no part of the picture), else the end of the file (a
// FORM length that falls inside a chunk, or before the BODY ends, cannot be right). Real files
// end their FORM at the end of the file, where both agree. After the BODY, bytes that do not
// start with a chunk ID end the walk, as one piece to the end of the file: padding, not chunks.
struct ChunkWalk {
    std::vector<ChunkRecord> pieces;  // in file order
    std::size_t header = 0;           // which pieces are the BMHD, CMAP and BODY used
    std::size_t colourMap = 0;
    std::size_t body = 0;
    std::uint16_t width = 0;          // the picture as the reader took it
    std::uint16_t height = 0;
    std::uint8_t compression = compressionByteRun1;
    bool paddedRows = false;          // odd-width rows read with a pad byte each
};

// Reads a PBM file held in memory: fills `palette` and returns the picture, its pixels in a
// buffer from `memory`. Fails with NotPbm, ChunkNotFound, UnknownCompression, ColourMapSize
// or PictureMemory. Rows of an odd-width picture are read with the pad byte paint programs
// add when the body holds enough pixels for it. A large packed body is unpacked in two parts
// at once where `workers` run two tasks at a time. With a `walk`, also records the walk
// through the file's chunks; without, nothing is recorded.
PixelImage decodePicture(Workers& workers, ByteAllocator& memory, const std::uint8_t* data, std::uint64_t size,
                         Palette& palette, ChunkWalk* walk = nullptr);

// Reads `height` rows of `width` pixels into `out`, as a BODY (or a thumbnail, which is packed
// as its BODY is) holds them: raw or ByteRun1 by `compression`, each row followed by a pad
// byte, dropped, where `padded`. Past the reader's end, pixels read as the reader gives them.
void readRows(ByteReader& reader, std::uint8_t compression, bool padded, std::uint8_t* out, std::uint64_t width,
              std::uint64_t height);

// The pixel count (w x h) that the BMHD of a PBM file held in memory declares, found without
// decoding anything; 0 when the file has none. Tells how much memory a picture will take
// before it is read.
std::uint64_t declaredPixelCount(const std::uint8_t* data, std::uint64_t size) noexcept;

// Writes the 20 bytes of a BMHD's data; returns the position after them.
std::uint8_t* writeHeader(std::uint8_t* out, const BitMapHeader& header) noexcept;

// The chunks a file we write holds around its BODY, each whole with its pad byte: those
// between the form type and the BODY, and those after the BODY. The body itself is always of
// even length, so what follows it needs no pad byte.
struct OuterChunks {
    ByteSpan beforeBody{nullptr, 0};
    ByteSpan afterBody{nullptr, 0};
};

// The chunks of a plain file we write for a picture of `width` x `height` pixels: our BMHD and
// the CMAP, nothing after the BODY.
struct PlainChunks {
    std::array<std::uint8_t, fixedChunksLength> beforeBody{};
    PlainChunks(std::uint32_t width, std::uint32_t height, const Palette& palette) noexcept;
    OuterChunks outer() const noexcept { return {{beforeBody.data(), beforeBody.size()}, {nullptr, 0}}; }
};

// The bytes of a file we write before its packed rows: FORM, its length, the form type, the
// chunks before the BODY, and the BODY's ID and length. bodyDataOffset for a plain file.
inline std::uint64_t fileHeaderLength(const OuterChunks& chunks) noexcept {
    return formHeaderLength + chunks.beforeBody.size + chunkHeaderLength;
}

// Writes the fileHeaderLength(chunks) bytes before the packed rows of the file we write with
// these chunks around a packed body of `bodyLength` bytes. Fails with WriteFailed when the
// file is too large for IFF's 32-bit lengths.
void writeFileHeader(std::uint8_t* file, const OuterChunks& chunks, std::uint64_t bodyLength);

}  // namespace zelk
