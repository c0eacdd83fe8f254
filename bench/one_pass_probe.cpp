// Measures one idea against the way zelk works, on one thread, in a fresh process per run:
//   buffer  the whole body unpacked into a pixel buffer (asking for huge pages, as zelk does),
//           then 64 columns at a time transposed and packed;
//   cursor  no pixel buffer: a walk over the body notes where each row starts, then each step
//           of 64 columns unpacks those columns of every row from a cursor kept per row,
//           16 rows at a time, transposes them and packs them.
// Both pack the same rows into a buffer that is reused, so only the getting of the pixels
// differs. Prints the time of each stage in milliseconds.
//
// Usage: zelk_one_pass_probe FILE.lbm buffer|cursor   (a plain well-formed PBM, packed body)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "picture/byte_reader.h"
#include "picture/byterun1.h"
#include "picture/transpose_pixels.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Where one row's pixels are to be had: the next byte of the body and the packet under way.
struct RowCursor {
    const std::uint8_t* at = nullptr;
    std::uint32_t remaining = 0;
    bool repeat = false;
    std::uint8_t value = 0;
};

// Starts the next packet; false past the end of the body.
bool startPacket(RowCursor& cursor, const std::uint8_t* end) {
    if (cursor.at >= end) return false;
    const std::uint8_t control = *cursor.at++;
    if (control < zelk::noOpControl) {
        cursor.repeat = false;
        cursor.remaining = control + 1u;
    } else if (control > zelk::noOpControl) {
        cursor.repeat = true;
        cursor.value = cursor.at < end ? *cursor.at : 255;
        ++cursor.at;
        cursor.remaining = 257u - control;
    }
    return true;
}

void unpackFromCursor(RowCursor& cursor, const std::uint8_t* end, std::uint8_t* out, std::uint32_t count) {
    while (count != 0) {
        if (cursor.remaining == 0) {
            if (!startPacket(cursor, end)) {
                std::memset(out, 255, count);
                return;
            }
            continue;
        }
        const std::uint32_t take = std::min(count, cursor.remaining);
        if (cursor.repeat) {
            std::memset(out, cursor.value, take);
        } else {
            const std::uint32_t have = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                take, static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(end - cursor.at, 0))));
            std::memcpy(out, cursor.at, have);
            std::memset(out + have, 255, take - have);
            cursor.at += take;
        }
        out += take;
        count -= take;
        cursor.remaining -= take;
    }
}

void skipFromCursor(RowCursor& cursor, const std::uint8_t* end, std::uint64_t count) {
    while (count != 0) {
        if (cursor.remaining == 0) {
            if (!startPacket(cursor, end)) return;
            continue;
        }
        const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, cursor.remaining));
        if (!cursor.repeat) cursor.at += take;
        count -= take;
        cursor.remaining -= take;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: zelk_one_pass_probe FILE.lbm buffer|cursor\n", stderr);
        return 2;
    }
    const bool cursorWay = std::string_view(argv[2]) == "cursor";
    const int fd = open(argv[1], O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) return 1;
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const auto* const file =
        static_cast<const std::uint8_t*>(mmap(nullptr, fileSize, PROT_READ, MAP_SHARED, fd, 0));
    if (file == MAP_FAILED) return 1;
    std::uint32_t width = 0, height = 0;
    const std::uint8_t* body = nullptr;
    std::uint64_t bodySize = 0;
    for (std::uint64_t at = 12; at + 8 <= fileSize;) {
        const std::uint64_t length = bigEndian32(file + at + 4);
        if (std::memcmp(file + at, "BMHD", 4) == 0 && at + 12 <= fileSize) {
            width = std::uint32_t{file[at + 8]} << 8 | file[at + 9];
            height = std::uint32_t{file[at + 10]} << 8 | file[at + 11];
        }
        if (std::memcmp(file + at, "BODY", 4) == 0) {
            body = file + at + 8;
            bodySize = std::min(length, fileSize - at - 8);
        }
        at += 8 + length + (length & 1);
    }
    if (body == nullptr || width == 0 || height == 0) return 1;
    const std::uint8_t* const bodyEnd = body + bodySize;
    const std::uint64_t pixelCount = std::uint64_t{width} * height;

    constexpr std::uint32_t step = 64;
    const std::uint64_t stride = ((height + 18u + 63u) / 64u | 1u) * 64u;  // as zelk spaces its scratch rows
    std::vector<std::uint8_t> scratch(step * stride, 0);
    std::vector<std::uint8_t> packed(zelk::packedBodyBound(height));
    std::uint64_t packedBytes = 0;
    double ready = 0, transposing = 0, packing = 0;
    const auto packStep = [&](std::uint32_t rows) {
        const Clock::time_point start = Clock::now();
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* const row = scratch.data() + r * stride;
            packedBytes += zelk::packRow(row, row + height, packed.data(), height);
        }
        packing += millisecondsSince(start);
    };

    const Clock::time_point start = Clock::now();
    if (!cursorWay) {
        constexpr std::uint64_t hugePage = 2u << 20;
        const std::uint64_t size = (pixelCount + 64 + hugePage - 1) / hugePage * hugePage;
        auto* const pixels = static_cast<std::uint8_t*>(std::aligned_alloc(hugePage, size));
        if (pixels == nullptr) return 1;
        madvise(pixels, size, MADV_HUGEPAGE);
        zelk::ByteReader reader(body, bodySize);
        zelk::RunDecoderState state;
        zelk::unpackPixels(reader, state, pixels, pixelCount);
        ready = millisecondsSince(start);
        for (std::uint32_t x = 0; x < width; x += step) {
            const std::uint32_t rows = std::min(step, width - x);
            const Clock::time_point stepStart = Clock::now();
            zelk::transposeColumns(pixels, width, height, x, x + rows, scratch.data(), stride);
            transposing += millisecondsSince(stepStart);
            packStep(rows);
        }
        std::free(pixels);
    } else {
        std::vector<RowCursor> cursors(height);
        RowCursor walk{body};
        for (RowCursor& cursor : cursors) {
            cursor = walk;
            skipFromCursor(walk, bodyEnd, width);
        }
        ready = millisecondsSince(start);
        constexpr std::uint32_t band = 16;
        alignas(64) std::uint8_t tile[band * step];
        for (std::uint32_t x = 0; x < width; x += step) {
            const std::uint32_t rows = std::min(step, width - x);
            const Clock::time_point stepStart = Clock::now();
            for (std::uint32_t y = 0; y < height; y += band) {
                const std::uint32_t tileRows = std::min(band, height - y);
                for (std::uint32_t r = 0; r < tileRows; ++r) unpackFromCursor(cursors[y + r], bodyEnd, tile + r * step, rows);
                zelk::transposeColumns(tile, step, tileRows, 0, rows, scratch.data() + y, stride);
            }
            transposing += millisecondsSince(stepStart);
            packStep(rows);
        }
    }
    std::printf("%s %ux%u: %.1f ms in all; %s %.1f, %s %.1f, packing %.1f (%llu bytes)\n", argv[2], width, height,
                millisecondsSince(start), cursorWay ? "walk" : "unpacking", ready,
                cursorWay ? "unpacking and transposing" : "transposing", transposing, packing,
                static_cast<unsigned long long>(packedBytes));
    return 0;
}
