// The same job done the classic way, for comparison only: every byte read with getc and
// written with putc, one pixel per call of the unpacker, a column-by-column transposition.
// It takes plain well-formed PBMs (no checks, no padded rows) and rewrites them in place
// with the very bytes zelk writes, so the two can be timed on the same files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "picture/byterun1.h"

namespace {

// Builds the value big-endian, first byte highest. At end of file getc gives EOF, which the cast
// turns into 0xFF.
std::uint32_t readU32(std::FILE* f) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(std::getc(f));
    return v;
}

std::uint16_t readU16(std::FILE* f) {
    const unsigned high = static_cast<std::uint8_t>(std::getc(f));
    return static_cast<std::uint16_t>((high << 8) | static_cast<std::uint8_t>(std::getc(f)));
}

// Skips whole chunks until one with the given id, leaving the stream at that chunk's length. Odd
// lengths get one pad byte skipped too. End of file exits with status 1.
void findChunk(std::FILE* f, const char* id) {
    char got[4];
    for (;;) {
        for (char& c : got) c = static_cast<char>(std::getc(f));
        if (std::feof(f)) std::exit(1);
        if (std::memcmp(got, id, 4) == 0) return;
        std::uint32_t length = readU32(f);
        for (length += length & 1; length > 0; --length) std::getc(f);
    }
}

void putU32(std::FILE* f, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) std::putc(static_cast<int>((v >> shift) & 0xFF), f);
}

void putU16(std::FILE* f, std::uint32_t v) {
    std::putc(static_cast<int>((v >> 8) & 0xFF), f);
    std::putc(static_cast<int>(v & 0xFF), f);
}

void transposeFile(const char* name) {
    std::FILE* in = std::fopen(name, "rb");
    if (!in) std::exit(1);
    // Skips "FORM", the form length and "PBM ".
    for (int i = 0; i < 12; ++i) std::getc(in);
    findChunk(in, "BMHD");
    const std::uint32_t headerLength = readU32(in);
    const std::uint32_t w = readU16(in), h = readU16(in);
    // The width and height took 4 header bytes; the rest of the header and its pad byte are
    // skipped.
    for (std::uint32_t i = 4; i < headerLength + (headerLength & 1); ++i) std::getc(in);
    findChunk(in, "CMAP");
    // The CMAP length is ignored; exactly 768 palette bytes are read.
    readU32(in);
    std::uint8_t colours[768];
    for (std::uint8_t& c : colours) c = static_cast<std::uint8_t>(std::getc(in));
    findChunk(in, "BODY");
    readU32(in);
    const std::size_t count = std::size_t{w} * h;
    std::vector<std::uint8_t> pixels(count);
    // Packet state lives outside the pixel loop, so a packet may run across row ends.
    int remaining = 0, repeat = 0, value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        while (remaining == 0) {
            const int control = std::getc(in);
            // Control 0x80 is a no-op: it sets no count, so the while loop reads another control.
            if (control == 0x80) continue;
            if (control < 0x80) {
                remaining = control + 1;
                repeat = 0;
            } else {
                value = std::getc(in);
                // Control c repeats one byte 257 - c times: 0xFF gives 2, 0x81 gives 128. Controls
                // below 0x80 give c + 1 literal bytes.
                remaining = 257 - control;
                repeat = 1;
            }
        }
        --remaining;
        pixels[i] = static_cast<std::uint8_t>(repeat ? value : std::getc(in));
    }
    std::fclose(in);

    std::vector<std::uint8_t> transposed(count);
    std::size_t at = 0;
    // Output row x is input column x read top to bottom, so the new picture is h wide and w high.
    for (std::size_t x = 0; x < w; ++x)
        for (std::size_t y = 0; y < h; ++y) transposed[at++] = pixels[y * w + x];
    // Frees the source pixels before the packed body is allocated.
    pixels = std::vector<std::uint8_t>();

    std::vector<std::uint8_t> body(2 * count + 1);
    std::size_t length = 0;
    for (std::size_t row = 0; row < w; ++row)
        length += zelk::packRowPlain(transposed.data() + row * h, transposed.data() + count, body.data() + length, h);
    // An odd body gets a no-op control to make its length even.
    if (length & 1) body[length++] = 0x80;

    std::FILE* out = std::fopen(name, "wb");
    if (!out) std::exit(1);
    std::fputs("FORM", out);
    // 816 is "PBM " (4) plus BMHD (8 + 20) plus CMAP (8 + 768) plus the BODY chunk head (8).
    putU32(out, static_cast<std::uint32_t>(816 + length));
    std::fputs("PBM BMHD", out);
    putU32(out, 20);
    // Width and height are swapped; x and y are 0.
    for (std::uint32_t v : {h, w, 0u, 0u}) putU16(out, v);
    // 8 planes, no masking, compression 1, one pad byte.
    for (int v : {8, 0, 1, 0}) std::putc(v, out);
    putU16(out, 255);
    std::putc(1, out);
    std::putc(1, out);
    putU16(out, h);
    putU16(out, w);
    std::fputs("CMAP", out);
    putU32(out, 768);
    for (std::uint8_t c : colours) std::putc(c, out);
    std::fputs("BODY", out);
    putU32(out, static_cast<std::uint32_t>(length));
    for (std::size_t i = 0; i < length; ++i) std::putc(body[i], out);
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    // Files are rewritten in order; any failure ends the whole run with status 1.
    for (int i = 1; i < argc; ++i) transposeFile(argv[i]);
    return 0;
}
