#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zelk {

// Reads a picture file held in memory. Every byte past the end reads as 255, the value an
// exhausted stream gave the original reader; nothing else in the program knows where the
// file ends. The position may run past the end (a chunk may claim to be longer than the
// file); it is 64-bit, so no length in a file can make it wrap.
class ByteReader {
public:
    static constexpr std::uint8_t pastEndByte = 0xFF;

    ByteReader(const std::uint8_t* data, std::uint64_t size) noexcept : data_(data), size_(size) {}

    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() const noexcept { return size_; }
    bool atEnd() const noexcept { return position_ >= size_; }
    // Bytes that really lie in the file from the position on.
    std::uint64_t available() const noexcept { return atEnd() ? 0 : size_ - position_; }
    // The file's bytes from the position on; only `available()` of them may be read.
    const std::uint8_t* current() const noexcept { return data_ + std::min(position_, size_); }

    std::uint8_t readByte() noexcept {
        const std::uint8_t value = position_ < size_ ? data_[position_] : pastEndByte;
        ++position_;
        return value;
    }

    std::uint16_t readU16BE() noexcept {
        const unsigned high = readByte();
        return static_cast<std::uint16_t>((high << 8) | readByte());
    }

    // Most significant byte first; the result is used as a signed number, as IFF lengths are.
    std::int32_t readU32BE() noexcept {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | readByte();
        return static_cast<std::int32_t>(value);
    }

    // Copies `count` bytes to `destination`, with 255 for those past the end.
    void readBytes(std::uint8_t* destination, std::uint64_t count) noexcept {
        const std::uint64_t real = std::min(count, available());
        if (real != 0) std::memcpy(destination, data_ + position_, static_cast<std::size_t>(real));
        if (real < count) std::memset(destination + real, pastEndByte, static_cast<std::size_t>(count - real));
        position_ += count;
    }

    void skip(std::uint64_t count) noexcept { position_ += count; }

    // The byte at an absolute position, without moving; 255 past the end.
    std::uint8_t byteAt(std::uint64_t position) const noexcept {
        return position < size_ ? data_[position] : pastEndByte;
    }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

}  // namespace zelk
