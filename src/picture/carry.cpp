/*
 * Builds the chunks that go around the BODY of the transposed file and lists what cannot go.
 * carryChunks walks the pieces the reader recorded, in file order, and sorts each into the bytes
 * before or after the BODY by its index against walk.body. The BMHD in use is rebuilt by passing
 * heldHeader through transposedHeader, GRAB and TINY are turned, and every other kept chunk is
 * copied as it is through appendChunk. headerFieldsPlainLoses reads the same heldHeader to list
 * what a plain file would drop.
 */
#include "picture/carry.h"

#include <utility>

#include "picture/thumbnail.h"

namespace zelk {
namespace {

// Big-endian, as IFF stores its numbers: p[0] is the high byte.
std::uint16_t u16At(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The file's BMHD, each field it does not hold taken as a plain file has it for the picture
// read, so that where this differs from a plain file the file said so.
BitMapHeader heldHeader(const std::uint8_t* data, const ChunkWalk& walk) noexcept {
    // p points at the BMHD's data, past its ID and length. held bounds every read below and is 0
    // for a length the reader took as negative, so such a BMHD yields the template with the
    // picture's size.
    const std::uint8_t* const p = data + walk.pieces[walk.header].start + chunkHeaderLength;
    const std::uint64_t held = headerBytesHeld(walk);
    const auto has = [&](std::uint64_t offset, std::uint64_t count) { return offset + count <= held; };
    BitMapHeader header = headerTemplate;
    // w, h and the default page come from the walk, not from bytes 0..3; a BMHD holding only 10
    // bytes, for example, gives the file's x, y, nPlanes and masking and the template's other
    // fields.
    header.w = walk.width;
    header.h = walk.height;
    header.pageWidth = static_cast<std::int16_t>(walk.width);
    header.pageHeight = static_cast<std::int16_t>(walk.height);
    if (has(4, 2)) header.x = static_cast<std::int16_t>(u16At(p + 4));
    if (has(6, 2)) header.y = static_cast<std::int16_t>(u16At(p + 6));
    if (has(8, 1)) header.nPlanes = p[8];
    if (has(9, 1)) header.masking = p[9];
    if (has(10, 1)) header.compression = p[10];
    if (has(11, 1)) header.pad1 = p[11];
    if (has(12, 2)) header.transparentColor = u16At(p + 12);
    if (has(14, 1)) header.xAspect = p[14];
    if (has(15, 1)) header.yAspect = p[15];
    if (has(16, 2)) header.pageWidth = static_cast<std::int16_t>(u16At(p + 16));
    if (has(18, 2)) header.pageHeight = static_cast<std::int16_t>(u16At(p + 18));
    return header;
}

// The BMHD of the transposition: everything with a direction turns with the axes.
BitMapHeader transposedHeader(const BitMapHeader& in) noexcept {
    BitMapHeader out = in;
    out.w = in.h;
    out.h = in.w;
    out.x = in.y;
    out.y = in.x;
    // nPlanes, compression and pad1 describe the body being written, not the file's;
    // transparentColor stays as copied above.
    out.nPlanes = headerTemplate.nPlanes;
    out.masking = in.masking == maskingPlane ? headerTemplate.masking : in.masking;
    out.compression = compressionByteRun1;
    out.pad1 = 0;
    out.xAspect = in.yAspect;
    out.yAspect = in.xAspect;
    out.pageWidth = in.pageHeight;
    out.pageHeight = in.pageWidth;
    return out;
}

// Appends a whole chunk: ID, length, data and, after odd-length data, a pad byte of 0.
void appendChunk(std::vector<std::uint8_t>& out, const ChunkId& id, const std::uint8_t* data, std::uint64_t length) {
    std::uint8_t header[chunkHeaderLength];
    // writeChunkId returns the pointer past the ID, where the length goes; the pad byte is not
    // counted in that length.
    writeU32BE(writeChunkId(header, id), static_cast<std::uint32_t>(length));
    out.insert(out.end(), header, header + chunkHeaderLength);
    out.insert(out.end(), data, data + length);
    if (length & 1) out.push_back(0);
}

}  // namespace

CarriedChunks carryChunks(ByteAllocator& memory, const std::uint8_t* data, const ChunkWalk& walk,
                          const WriteSettings& settings) {
    CarriedChunks carried;
    for (std::size_t i = 0; i < walk.pieces.size(); ++i) {
        if (i == walk.body) continue;  // written anew from the pixels
        const ChunkRecord& piece = walk.pieces[i];
        // Pieces before the BODY's index go to beforeBody and the rest to afterBody, which keeps
        // the file's order around the BODY.
        std::vector<std::uint8_t>& out = i < walk.body ? carried.beforeBody : carried.afterBody;
        const std::uint8_t* const chunkData = data + piece.start + chunkHeaderLength;
        const auto leaveOut = [&](LeftOutReason reason) { carried.leftOut.push_back({piece.id, reason}); };
        // The BMHD and CMAP in use are matched by index before any check below, so they are
        // carried even when cut short; the checks sort only the other pieces, first by where and
        // what they are, then by ID.
        if (i == walk.header) {
            const std::uint64_t extra = headerBytesPastFields(walk);
            std::vector<std::uint8_t> header(bmhdLength + extra);
            writeHeader(header.data(), transposedHeader(heldHeader(data, walk)));
            // extra comes from the held bytes, so a cut BMHD carries only the bytes the file holds
            // past its fields.
            std::copy(chunkData + bmhdLength, chunkData + bmhdLength + extra, header.begin() + bmhdLength);
            appendChunk(out, bmhdId, header.data(), header.size());
        } else if (i == walk.colourMap) {
            // held rather than length: a cut CMAP is carried with only the bytes the file holds.
            appendChunk(out, cmapId, chunkData, piece.held);
        } else if (piece.kind == PieceKind::afterForm) {
            leaveOut(LeftOutReason::afterForm);
        } else if (piece.kind == PieceKind::notChunk || !isChunkId(piece.id)) {
            leaveOut(LeftOutReason::notAChunk);
        } else if (piece.length > largestChunkLength) {
            leaveOut(LeftOutReason::badLength);
        } else if (piece.cut) {
            leaveOut(LeftOutReason::cutShort);
        } else if (piece.id == bmhdId || piece.id == cmapId || piece.id == bodyId) {
            leaveOut(LeftOutReason::notUsed);
        } else if (piece.id == grabId) {
            if (piece.length < grabLength) {
                leaveOut(LeftOutReason::tooShort);
                continue;
            }
            std::vector<std::uint8_t> grab(chunkData, chunkData + piece.length);
            // Swaps bytes 0..1 with 2..3, the 16-bit x and y; bytes past the fourth stay in place.
            std::swap_ranges(grab.begin(), grab.begin() + 2, grab.begin() + 2);
            appendChunk(out, grabId, grab.data(), grab.size());
        } else if (piece.id == tinyId) {
            if (piece.length < thumbnailSizeLength) {
                leaveOut(LeftOutReason::tooShort);
                continue;
            }
            const std::optional<std::vector<std::uint8_t>> thumbnail =
                transposeThumbnail(memory, chunkData, piece.length, walk.compression, settings);
            // An empty result means the TINY's data does not hold its whole picture, so the chunk
            // is listed, not written.
            if (!thumbnail) {
                leaveOut(LeftOutReason::notWholeThumbnail);
                continue;
            }
            appendChunk(out, tinyId, thumbnail->data(), thumbnail->size());
        } else {
            appendChunk(out, piece.id, chunkData, piece.length);
        }
    }
    return carried;
}

std::vector<HeaderField> headerFieldsPlainLoses(const std::uint8_t* data, const ChunkWalk& walk) {
    // A plain file writes x and y 0, masking 0, transparentColor 255, aspect 1:1 and the
    // picture's size as the page; --preserve writes the file's values, turned with the axes,
    // and a masking of 1 as 0 too.
    const BitMapHeader in = heldHeader(data, walk);
    std::vector<HeaderField> fields;
    const auto differs = [&](const char* name, std::int32_t value, bool lost) {
        if (lost) fields.push_back({name, value});
    };
    differs("x", in.x, in.x != 0);
    differs("y", in.y, in.y != 0);
    // A masking of 1 is not listed, since transposedHeader also turns it into the template's
    // masking.
    differs("masking", in.masking, in.masking != 0 && in.masking != maskingPlane);
    differs("transparentColor", in.transparentColor, in.transparentColor != headerTemplate.transparentColor);
    differs("xAspect", in.xAspect, in.xAspect != headerTemplate.xAspect);
    differs("yAspect", in.yAspect, in.yAspect != headerTemplate.yAspect);
    // Compared as unsigned 16 bits, so a page width stored as a negative int16, such as -1 read as
    // 65535, is checked against the picture's width correctly.
    differs("pageWidth", in.pageWidth, static_cast<std::uint16_t>(in.pageWidth) != walk.width);
    differs("pageHeight", in.pageHeight, static_cast<std::uint16_t>(in.pageHeight) != walk.height);
    return fields;
}

}  // namespace zelk
