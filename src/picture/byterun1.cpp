#include "picture/byterun1.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelk {
namespace {

// Control byte of a repeat packet of `count` pixels (2..128), or 0x00 for the one-pixel
// packet that a row's last pixel gets: 1 - count in two's complement.
std::uint8_t repeatControl(std::size_t count) noexcept {
    return static_cast<std::uint8_t>(1 - static_cast<int>(count));
}

std::uint8_t* emitLiteral(std::uint8_t* out, const std::uint8_t* pixels, std::size_t count) noexcept {
    *out++ = static_cast<std::uint8_t>(count - 1);
    std::memcpy(out, pixels, count);
    return out + count;
}

// Length of the run of bytes equal to `value` from `p`, at most `limit`.
std::size_t runLength(const std::uint8_t* p, std::uint8_t value, std::size_t limit) noexcept {
    std::size_t n = 1;
    // Compare eight bytes at a time: one XOR finds the first byte that differs.
    const std::uint64_t pattern = 0x0101010101010101ULL * value;
    while (n + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, p + n, 8);
        const std::uint64_t diff = word ^ pattern;
        if (diff != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<std::size_t>(__builtin_ctzll(diff) / 8);
            else
                return n + static_cast<std::size_t>(__builtin_clzll(diff) / 8);
        }
        n += 8;
    }
    while (n < limit && p[n] == value) ++n;
    return n;
}

}  // namespace

std::size_t packRowPlain(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                         std::uint8_t* destination, std::size_t length) noexcept {
    // byteAt(i) is the buffer byte at source + i, or nothing past the buffer's end.
    const auto has = [&](std::size_t i) { return source + i < bufferEnd; };
    const auto tripleAt = [&](std::size_t i) {
        return has(i + 2) && source[i] == source[i + 1] && source[i + 1] == source[i + 2];
    };
    std::uint8_t* out = destination;
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t c = source[pos];
        if (has(pos + 1) && source[pos + 1] == c) {
            // Repeat packet; it never takes more than the row has left.
            const std::size_t limit = std::min(length - pos, longestRepeat);
            std::size_t n = 1;
            while (n < limit && source[pos + n] == c) ++n;
            *out++ = repeatControl(n);
            *out++ = c;
            pos += n;
        } else {
            // Literal packet: ends at the row's end, at 127 pixels, or where three equal bytes start.
            std::size_t m = 1;
            while (pos + m < length && m < longestWrittenLiteral && !tripleAt(pos + m)) ++m;
            out = emitLiteral(out, source + pos, m);
            pos += m;
        }
    }
    return static_cast<std::size_t>(out - destination);
}

std::size_t packRow(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                    std::uint8_t* destination, std::size_t length) noexcept {
    // Every row but the picture's last has at least two bytes after it, so only the last
    // row's tail needs bounds checks. `safe` is how many positions can be tested for a
    // triple (three bytes from there) without reaching past the buffer.
    const std::size_t bytesFromSource = static_cast<std::size_t>(bufferEnd - source);
    if (bytesFromSource < length + 2) return packRowPlain(source, bufferEnd, destination, length);

    std::uint8_t* out = destination;
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t c = source[pos];
        if (source[pos + 1] == c) {
            const std::size_t n = runLength(source + pos, c, std::min(length - pos, longestRepeat));
            *out++ = repeatControl(n);
            *out++ = c;
            pos += n;
        } else {
            const std::size_t limit = std::min(length - pos, longestWrittenLiteral);
            const std::uint8_t* p = source + pos;
            std::size_t m = 1;
            // A triple at m needs p[m] == p[m+1] == p[m+2]; test the cheap pair first.
            while (m < limit && !(p[m] == p[m + 1] && p[m + 1] == p[m + 2])) ++m;
            out = emitLiteral(out, p, m);
            pos += m;
        }
    }
    return static_cast<std::size_t>(out - destination);
}

std::uint64_t packBody(const PixelImage& image, std::uint8_t* destination) noexcept {
    if (image.pixelCount <= 0) return 0;
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::uint8_t* pixels = image.pixels.get();
    const std::uint8_t* end = pixels + image.pixelCount;
    std::uint64_t total = 0;
    for (std::int64_t row = 0; row < image.height; ++row)
        total += packRow(pixels + row * image.width, end, destination + total, width);
    if (total & 1) destination[total++] = noOpControl;
    return total;
}

std::uint8_t unpackNextPixel(ByteReader& reader, RunDecoderState& state) noexcept {
    while (state.remaining == 0) {
        const std::uint8_t control = reader.readByte();
        if (control == noOpControl) continue;
        if (control < noOpControl) {
            state.mode = RunMode::Literal;
            state.remaining = control + 1;
        } else {
            state.value = reader.readByte();
            state.mode = RunMode::Repeat;
            state.remaining = 257 - control;
        }
    }
    --state.remaining;
    return state.mode == RunMode::Literal ? reader.readByte() : state.value;
}

void unpackPixels(ByteReader& reader, RunDecoderState& state, std::uint8_t* destination,
                  std::uint64_t count) noexcept {
    while (count != 0) {
        if (state.remaining == 0) {
            if (reader.atEnd()) {
                // Past the end every control reads as a repeat of 255 with the value 255.
                std::memset(destination, ByteReader::pastEndByte, static_cast<std::size_t>(count));
                return;
            }
            const std::uint8_t control = reader.readByte();
            if (control == noOpControl) continue;
            if (control < noOpControl) {
                state.mode = RunMode::Literal;
                state.remaining = control + 1;
            } else {
                state.value = reader.readByte();
                state.mode = RunMode::Repeat;
                state.remaining = 257 - control;
            }
        }
        const std::uint64_t take = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(state.remaining));
        if (state.mode == RunMode::Literal)
            reader.readBytes(destination, take);
        else
            std::memset(destination, state.value, static_cast<std::size_t>(take));
        destination += take;
        count -= take;
        state.remaining -= static_cast<std::int32_t>(take);
    }
}

std::uint64_t countPackedPixels(const std::uint8_t* data, std::uint64_t size,
                                std::uint64_t enough) noexcept {
    std::uint64_t total = 0;
    std::uint64_t pos = 0;
    while (pos < size && total < enough) {
        const std::uint8_t control = data[pos];
        if (control < noOpControl) {
            total += control + 1u;
            pos += control + 2u;
        } else if (control > noOpControl) {
            total += 257u - control;
            pos += 2;
        } else {
            pos += 1;
        }
    }
    return total;
}

}  // namespace zelk
