#pragma once

#include <cstdint>

// Every number that trades speed against memory or work, in one place, each with what chose
// it. None of them changes what Zelk writes: only how fast, and how much it holds at once.
namespace zelk::tuning {

// Reading a file: files this large are mapped rather than read, so their bytes stay where they
// lie in the page cache instead of being copied into fresh memory. Not measured at other
// sizes: below it a read is one system call and the copy is small.
inline constexpr std::uint64_t smallestMappedFile = 8u << 20;

// Unpacking: packed pictures this large are unpacked by two threads at once. Not measured at
// other sizes.
inline constexpr std::uint64_t pixelsWorthSplitting = 16u << 20;

// Packing: below this many pixels a second packing (or transposing) thread costs more than it
// saves. Not measured.
inline constexpr std::uint64_t pixelsPerPackingThread = 4u << 20;

// Packing: the transposing packer transposes this many columns at a time, a whole 64-byte cache
// line of every source row, so each line is fetched once. Up to 4 MiB of transposed rows (for
// 65535-pixel columns), written and then read again in order.
inline constexpr std::uint32_t columnsPerStep = 64;

// Transposing a step of columns: the lines of the rows this far below the 16 being transposed
// are asked for ahead, on rows at least `narrowestRowPrefetched` bytes long. A step of 64
// columns down the natural 16384 x 16384 picture on one core took 98 ms without, 86 / 83 / 81 /
// 100 ms asking 32 / 64 / 128 / 256 rows ahead; at 8192 x 8192 9.6 ms without and 10.4-11 ms
// with (all noise at that size); transposing and packing the whole picture on both cores
// (zelk_codec_bench) went from 124-137 to 112-114 ms at 16384 and from 29 to 26 ms at 8192.
inline constexpr std::uint32_t transposePrefetchRows = 64;
inline constexpr std::uint32_t narrowestRowPrefetched = 8192;

// The walks over a body's control bytes (to the packet that starts its second half, and over
// an odd-width body to tell padded rows): the bytes this far ahead are asked for on every
// step. A walk reads one byte per packet and each read decides where the next is, so without
// it every new cache line and page of the file is a miss waited for in full. Per run of zelk on a fresh copy (perf samples, 5 runs twice):
// noise 8192 x 8192 8.6-9.5 ms without, 4.8-5.1 ms at 2048 bytes (6.9 at 512, 5.9 at 8192);
// natural 8192 x 8192 5.8-5.9 against 4.5-4.6 ms, 16384 x 16384 25.5-28.8 against 22-24 ms.
inline constexpr std::uint32_t packetWalkPrefetchBytes = 2048;

// Writing: pictures this large are written as they are packed, in pieces of about
// `piecePixels`, so that the packed picture is never held whole and the file system gets the
// first pieces while the rest is being packed. Smallest streamed size not measured. Pieces of
// 4 Mi pixels needed pool buffers of 8 MiB, laid out for huge pages, so each piece written
// touched 2 MiB pages of fresh memory: 80 and 88 MiB of AnonHugePages at 8192 x 8192 (natural,
// noise), 64 MiB (the pixels alone) with pieces of 1 Mi or 512 Ki pixels, whose buffers are
// below the huge-page size and stay warm in the cache. bench/profile on the noise picture, 5
// runs each, 4 times over: 0.112-0.124 s of CPU per run (1 Mi) against 0.119-0.299 s (4 Mi),
// the write into the page cache 9 ms against 30-100 ms; 512 Ki pixels 0.117-0.125 s. At
// 16384 x 16384 a piece is one step of 64 columns, 1 Mi pixels, whatever this says.
inline constexpr std::int64_t smallestStreamedPicture = 16 << 20;
inline constexpr std::uint64_t piecePixels = 1u << 20;

// Writing: complete pages of new content are handed to the disk in steps of this size, so that
// the rename has little left to write out (before, the rename over an 8192 x 8192 picture took
// about 18 ms on ext4). Not measured at other sizes.
inline constexpr std::uint64_t earlyWritebackStep = 8u << 20;

// Batches: only files this small are prepared ahead of their turn; larger ones are done at
// their turn with every core. Not measured.
inline constexpr std::uint64_t largestFileReadAhead = 1u << 20;
// Batches: how many files, counting the one whose turn it is, may be prepared at once per
// helper. With 2 a helper waited for nearly every commit (the batch in tmpfs, 2 cores: 3, 4
// and 6 take 0.82-0.85 of its time, 8 no less; see docs/performance.md).
inline constexpr unsigned filesAheadPerHelper = 4;
// How many helpers a batch has at most. Not measured.
inline constexpr unsigned mostBatchHelpers = 8;
// Batches: at most this many declared pixels (width x height) are being prepared ahead of their
// turn at once, whatever the files declare, so that a batch holds about what one large file
// would. A bound Zelk promises, not a measurement.
inline constexpr std::uint64_t pixelsPreparedAhead = 32u << 20;

}  // namespace zelk::tuning
