#include "picture/byterun1.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/tuning.h"
#include "common/vector_kernels.h"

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

// The same in whole 16-byte blocks, which beats a call per packet: it may write up to 15
// bytes past the packet (packers leave that slack) and reads past it only where `readable`
// says the pixel buffer goes on.
std::uint8_t* emitLiteralInBlocks(std::uint8_t* out, const std::uint8_t* pixels, std::size_t count,
                                  std::size_t readable) noexcept {
    if (count + 15 > readable) return emitLiteral(out, pixels, count);
    *out++ = static_cast<std::uint8_t>(count - 1);
    for (std::size_t i = 0; i < count; i += 16) std::memcpy(out + i, pixels + i, 16);
    return out + count;
}

// The scans below read whole 16-byte blocks where the vector kernels are built; `readable` is
// how many bytes from `p` lie in the pixel buffer, and a block is only loaded when all of it
// does. The plain build reads byte by byte and needs no such bound.

// Length of the run of bytes equal to p[0], at most `limit` (>= 1).
std::size_t runLength(const std::uint8_t* p, std::size_t limit, [[maybe_unused]] std::size_t readable) noexcept {
    std::size_t n = 1;
#if ZELK_SSE2
    const __m128i value = _mm_set1_epi8(static_cast<char>(p[0]));
    while (n < limit && n + 16 <= readable) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, value))) & 0xFFFFu;
        if (differ != 0) return std::min(limit, n + static_cast<std::size_t>(std::countr_zero(differ)));
        n += 16;
    }
    if (n >= limit) return limit;
#endif
    while (n < limit && p[n] == p[0]) ++n;
    return n;
}

// The first m in [from, limit) where p[m], p[m+1] and p[m+2] are equal, else limit. The caller
// guarantees p[m+2] is readable for every m below limit.
std::size_t findTriple(const std::uint8_t* p, std::size_t from, std::size_t limit,
                       [[maybe_unused]] std::size_t readable) noexcept {
    std::size_t m = from;
#if ZELK_SSE2
    while (m < limit && m + 18 <= readable) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m + 2));
        const unsigned triples = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c))));
        if (triples != 0) return std::min(limit, m + static_cast<std::size_t>(std::countr_zero(triples)));
        m += 16;
    }
    if (m >= limit) return limit;
#endif
    while (m < limit && !(p[m] == p[m + 1] && p[m + 1] == p[m + 2])) ++m;
    return m;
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
    // Every row but the picture's last has at least two bytes after it in the buffer, so the
    // look-ahead needs no checks there; the last row takes the plain path.
    const std::size_t bytesFromSource = static_cast<std::size_t>(bufferEnd - source);
    if (bytesFromSource < length + 2) return packRowPlain(source, bufferEnd, destination, length);

    std::uint8_t* out = destination;
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t* p = source + pos;
        const std::size_t readable = bytesFromSource - pos;
        if (p[1] == p[0]) {
            const std::size_t n = runLength(p, std::min(length - pos, longestRepeat), readable);
            *out++ = repeatControl(n);
            *out++ = p[0];
            pos += n;
        } else {
            const std::size_t m = findTriple(p, 1, std::min(length - pos, longestWrittenLiteral), readable);
            out = emitLiteralInBlocks(out, p, m, readable);
            pos += m;
        }
    }
    return static_cast<std::size_t>(out - destination);
}

std::size_t packPaddedRow(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                          std::uint8_t* destination, std::size_t width) noexcept {
    const std::size_t length = packRow(source, bufferEnd, destination, width + 1);
    // The pad can only end up alone when the packet holding the last pixel reached its limit
    // right there: a repeat ends early only where the pixels differ, and a literal stops
    // before the last pixel when it equals the pad and the pixel after it. Find the last two
    // packets.
    std::size_t previous = 0;
    std::size_t last = 0;
    for (std::size_t at = 0; at < length;) {
        previous = last;
        last = at;
        at += destination[at] < noOpControl ? destination[at] + std::size_t{2} : std::size_t{2};
    }
    if (last == 0 || destination[last] != 0x00) return length;  // the pad shares its packet
    if (destination[previous] >= noOpControl) {
        // A full repeat of the last pixel: one fewer, and the pad's packet a repeat of 2.
        destination[previous] = repeatControl(longestRepeat - 1);
        destination[last] = repeatControl(2);
        return length;
    }
    // A full literal: it gives up its last pixel, which goes with the pad as FF c where that
    // pixel lay.
    const std::uint8_t lastPixel = source[width - 1];
    destination[previous] = static_cast<std::uint8_t>(longestWrittenLiteral - 2);
    std::uint8_t* const out = destination + previous + longestWrittenLiteral;
    out[0] = repeatControl(2);
    out[1] = lastPixel;
    return previous + longestWrittenLiteral + 2;
}

namespace {

// Reads one control byte and starts its packet; a no-op leaves `remaining` at 0.
void startPacket(ByteReader& reader, RunDecoderState& state) noexcept {
    const std::uint8_t control = reader.readByte();
    if (control == noOpControl) return;
    if (control < noOpControl) {
        state.mode = RunMode::Literal;
        state.remaining = control + 1;
    } else {
        state.value = reader.readByte();
        state.mode = RunMode::Repeat;
        state.remaining = 257 - control;
    }
}

}  // namespace

std::uint8_t unpackNextPixel(ByteReader& reader, RunDecoderState& state) noexcept {
    while (state.remaining == 0) startPacket(reader, state);
    --state.remaining;
    return state.mode == RunMode::Literal ? reader.readByte() : state.value;
}

namespace {

#if ZELK_SSE2
// Unpacks whole packets from `in` (at least `available` bytes) in 16-byte blocks instead of a
// memset or memcpy call per packet (packets of natural pictures average a few dozen pixels).
// The blocks of a packet may write up to 15 bytes past it and read up to 15 past its pixels,
// but never more than 128 and 129 bytes from its start, so this goes on while that much room
// is left in the `count` pixels asked for and in the data; later packets overwrite those
// bytes. Returns the bytes of `in` used; `destination` and `count` move on by the pixels
// written. The general path takes over for the last packets.
std::uint64_t unpackInBlocks(const std::uint8_t* in, std::uint64_t available, std::uint8_t*& destination,
                             std::uint64_t& count) noexcept {
    constexpr std::uint64_t mostWritten = longestRepeat;  // 16-byte blocks of at most 128 pixels
    constexpr std::uint64_t mostRead = 1 + longestRepeat;  // the control byte and those blocks
    std::uint64_t used = 0;
    std::uint8_t* out = destination;
    std::uint8_t* const end = destination + count;
    while (static_cast<std::uint64_t>(end - out) >= mostWritten && available - used >= mostRead) {
        const std::uint8_t control = in[used];
        if (control < noOpControl) {
            const std::size_t n = control + std::size_t{1};
            const std::uint8_t* const pixels = in + used + 1;
            for (std::size_t i = 0; i < n; i += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i)));
            out += n;
            used += n + 1;
        } else if (control > noOpControl) {
            const std::size_t n = 257u - control;
            const __m128i value = _mm_set1_epi8(static_cast<char>(in[used + 1]));
            for (std::size_t i = 0; i < n; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), value);
            out += n;
            used += 2;
        } else {
            used += 1;
        }
    }
    count -= static_cast<std::uint64_t>(out - destination);
    destination = out;
    return used;
}
#endif

}  // namespace

void unpackPixels(ByteReader& reader, RunDecoderState& state, std::uint8_t* destination,
                  std::uint64_t count) noexcept {
    while (count != 0) {
        if (state.remaining == 0) {
#if ZELK_SSE2
            const std::uint64_t used = unpackInBlocks(reader.current(), reader.available(), destination, count);
            reader.skip(used);
            if (count == 0) return;
#endif
            if (reader.atEnd()) {
                // Past the end every control reads as a repeat of 255 with the value 255.
                std::memset(destination, ByteReader::pastEndByte, static_cast<std::size_t>(count));
                return;
            }
            startPacket(reader, state);
            continue;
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

namespace {

// Walks whole packets from the start of `data` while a control byte lies in it and fewer than
// `enough` pixels are counted: where the walk stopped and the pixels before that point.
PacketBoundary walkPackets(const std::uint8_t* data, std::uint64_t size, std::uint64_t enough) noexcept {
    std::uint64_t total = 0;
    std::uint64_t pos = 0;
    while (pos < size && total < enough) {
#if ZELK_SSE2
        // A hint only, never read: it may lie past the body, so it is made as an address.
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(data + pos) + tuning::packetWalkPrefetchBytes;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
#endif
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
    return {pos, total};
}

}  // namespace

std::optional<PacketBoundary> findPacketBoundary(const std::uint8_t* data, std::uint64_t size,
                                                 std::uint64_t pixels) noexcept {
    const PacketBoundary end = walkPackets(data, size, pixels);
    if (end.pixels < pixels || end.offset > size) return std::nullopt;  // the data ends first
    return end;
}

std::uint64_t countPackedPixels(const std::uint8_t* data, std::uint64_t size,
                                std::uint64_t enough) noexcept {
    return walkPackets(data, size, enough).pixels;
}

}  // namespace zelk
