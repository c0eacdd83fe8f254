/*
 * Reads and writes the framing of IFF chunks: a four-character ID, then a 32-bit big-endian
 * length. findChunk steps over chunks with skipChunk until it meets the wanted ID, recording each
 * one it passes through recordChunk, which reads by absolute offset and does not move the reader.
 * The write helpers each return the pointer past their bytes, so calls can be chained.
 */
#include "picture/chunk.h"

#include <algorithm>

#include "common/failure.h"

namespace zelk {

ChunkId readChunkId(ByteReader& reader) noexcept {
    ChunkId id{};
    for (char& c : id) c = static_cast<char>(reader.readByte());
    return id;
}

bool isChunkId(const ChunkId& id) noexcept {
    for (const char c : id) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Only printable ASCII counts, and the first character may not be a space, so IDs padded
        // with trailing spaces still pass.
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return id[0] != ' ';
}

ChunkRecord recordChunk(const ByteReader& reader, std::uint64_t start) noexcept {
    ChunkRecord record;
    record.start = start;
    for (std::uint64_t i = 0; i < 4; ++i) record.id[i] = static_cast<char>(reader.byteAt(start + i));
    const std::uint64_t dataStart = start + 8;
    if (dataStart > reader.size()) {
        record.cut = true;  // the length field is not all there
        return record;
    }
    for (std::uint64_t i = 4; i < 8; ++i) record.length = (record.length << 8) | reader.byteAt(start + i);
    // held is how much of the data the file holds: a length of 100 with 40 bytes left gives held
    // 40 and cut true.
    record.held = std::min<std::uint64_t>(record.length, reader.size() - dataStart);
    record.cut = record.held < record.length;
    return record;
}

void skipChunk(ByteReader& reader) noexcept {
    std::int64_t length = reader.readU32BE();
    if (length & 1) ++length;  // the pad byte; a negative odd length becomes one nearer zero
    if (length > 0) reader.skip(static_cast<std::uint64_t>(length));
}

void findChunk(ByteReader& reader, const ChunkId& id, std::vector<ChunkRecord>* passed) {
    for (;;) {
        if (reader.atEnd()) throw ZelkError(Failure::ChunkNotFound);
        const std::uint64_t start = reader.position();
        // On a match the reader is left at the length field, just past the ID.
        if (readChunkId(reader) == id) return;
        if (passed != nullptr) passed->push_back(recordChunk(reader, start));
        skipChunk(reader);  // moves at least 4 bytes, so the loop reaches the end
    }
}

std::uint8_t* writeChunkId(std::uint8_t* out, const ChunkId& id) noexcept {
    for (char c : id) *out++ = static_cast<std::uint8_t>(c);
    return out;
}

std::uint8_t* writeU32BE(std::uint8_t* out, std::uint32_t value) noexcept {
    *out++ = static_cast<std::uint8_t>(value >> 24);
    *out++ = static_cast<std::uint8_t>(value >> 16);
    *out++ = static_cast<std::uint8_t>(value >> 8);
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

std::uint8_t* writeU16BE(std::uint8_t* out, std::uint16_t value) noexcept {
    *out++ = static_cast<std::uint8_t>(value >> 8);
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

}  // namespace zelk
