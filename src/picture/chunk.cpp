#include "picture/chunk.h"

#include "common/failure.h"

namespace zelk {

ChunkId readChunkId(ByteReader& reader) noexcept {
    ChunkId id{};
    for (char& c : id) c = static_cast<char>(reader.readByte());
    return id;
}

void skipChunk(ByteReader& reader) noexcept {
    std::int64_t length = reader.readU32BE();
    if (length & 1) ++length;  // the pad byte; a negative odd length becomes one nearer zero
    if (length > 0) reader.skip(static_cast<std::uint64_t>(length));
}

void findChunk(ByteReader& reader, const ChunkId& id) {
    for (;;) {
        if (reader.atEnd()) throw ZelkError(Failure::ChunkNotFound);
        if (readChunkId(reader) == id) return;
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
