#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/image.h"
#include "picture/byte_reader.h"

// ByteRun1, the run-length packing of IFF BODY chunks. Each packet starts with a control
// byte n read as a signed 8-bit number:
//   0..127    literal: the next n + 1 bytes are pixels
//   -1..-127  repeat: the next byte stands for 1 - n equal pixels (2 to 128)
//   -128      no-op: the next byte is again a control byte
namespace zelk {

inline constexpr std::uint8_t noOpControl = 0x80;      // skipped by readers; pads an odd body
inline constexpr std::size_t longestWrittenLiteral = 127;  // we never write control 0x7F
inline constexpr std::size_t longestRepeat = 128;          // control 0x81

// The packers copy literal packets in 16-byte blocks and may write up to this many bytes
// past what they return, so every output buffer ends with this much room to spare.
inline constexpr std::uint64_t packerSlack = 16;

// The buffer a whole packed body needs: two bytes per pixel (a lone pixel costs a control byte), the
// most it can produce, plus the slack.
inline constexpr std::uint64_t packedBodyBound(std::uint64_t pixelCount) noexcept {
    return 2 * pixelCount + packerSlack;
}

// Packs `length` pixels from `source` into `destination` and returns the bytes written; it
// may write up to packerSlack bytes beyond them.
// `bufferEnd` is the end of the whole pixel buffer: the look-ahead that decides between
// packets reads on past the row into the next row's first pixels, exactly as the format's
// reference packer did, so the bytes we write match it. Bytes past `bufferEnd` count as
// equal to nothing.
std::size_t packRow(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                    std::uint8_t* destination, std::size_t length) noexcept;

// The same packing written as plainly as possible, one decision per pixel. Always built, and
// the tests hold packRow equal to it.
std::size_t packRowPlain(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                         std::uint8_t* destination, std::size_t length) noexcept;

// Packs a row of an odd `width` padded to width + 1 pixels, as paint programs lay out such
// rows: `source` holds the row's pixels, then the pad byte, equal to the row's last pixel, then,
// up to `bufferEnd`, the pixels that follow in the padded picture (the next padded row's first).
// The padded row is packed as packRow packs width + 1 pixels, except where the pad would stand
// alone in a one-pixel packet (the last pixel ending a full repeat or literal packet there):
// the last pixel then leaves that packet and goes with the pad as a repeat of 2, FF c, so that
// the pad always shares its packet with the last pixel. Readers that take exactly `width`
// pixels a row and drop the rest of a packet, and readers that take width + 1, then both read
// the row right. Returns the bytes written; may write up to packerSlack bytes beyond them.
std::size_t packPaddedRow(const std::uint8_t* source, const std::uint8_t* bufferEnd,
                          std::uint8_t* destination, std::size_t width) noexcept;

enum class RunMode : std::uint8_t { Literal, Repeat };

// Unpacker state for one BODY: pixels still owed by the current packet.
struct RunDecoderState {
    std::int32_t remaining = 0;
    RunMode mode = RunMode::Literal;
    std::uint8_t value = 0;  // what a repeat packet repeats
};

// Returns the next pixel, reading only the bytes it needs. Past the end of the data every
// byte reads as 255, so a body cut short goes on as repeats of 255.
std::uint8_t unpackNextPixel(ByteReader& reader, RunDecoderState& state) noexcept;

// Unpacks the next `count` pixels into `destination`: whole runs at a time, with exactly the
// result of `count` calls of unpackNextPixel. The state carries over between calls.
void unpackPixels(ByteReader& reader, RunDecoderState& state, std::uint8_t* destination,
                  std::uint64_t count) noexcept;

// The end of the first packet that brings the pixels unpacked from `data` to at least
// `pixels`: where the next control byte lies and how many pixels come before it. Only the
// control bytes are read. None when the data ends before that.
struct PacketBoundary {
    std::uint64_t offset;
    std::uint64_t pixels;
};
std::optional<PacketBoundary> findPacketBoundary(const std::uint8_t* data, std::uint64_t size,
                                                 std::uint64_t pixels) noexcept;

// Adds up the pixels of every packet whose control byte lies in `data[0..size)`, each packet
// counted whole; stops early once the total reaches `enough`.
std::uint64_t countPackedPixels(const std::uint8_t* data, std::uint64_t size,
                                std::uint64_t enough) noexcept;

}  // namespace zelk
