#include "picture/pbm.h"

#include <gtest/gtest.h>

#include <random>

#include "common/failure.h"
#include "picture/byterun1.h"
#include "picture/transpose_pixels.h"
#include "test_pictures.h"
#include "support/reference.h"
#include "support/workers.h"

namespace zelk {
namespace {

using test::Bytes;
using test::Chunk;
using test::programMemory;
using test::programWorkers;

struct Decoded {
    PixelImage image;
    Palette palette;
    Bytes pixels() const {
        return Bytes(image.pixels.get(), image.pixels.get() + image.pixelCount);
    }
};

Decoded decode(const Bytes& file, Workers& workers = programWorkers) {
    Decoded result;
    result.image = decodePicture(workers, programMemory, file.data(), file.size(), result.palette);
    return result;
}

Failure decodeFailure(const Bytes& file) {
    try {
        decode(file);
    } catch (const ZelkError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "decoding succeeded";
    return Failure::WriteFailed;
}

const Bytes twoByThree = {1, 2, 3, 4, 5, 6};

TEST(ReadPicture, PlainFileGivesPixelsAndColours) {
    const Decoded d = decode(test::pbmFile(3, 2, test::literalPacked(twoByThree, 3)));
    EXPECT_EQ(d.image.width, 3);
    EXPECT_EQ(d.image.height, 2);
    EXPECT_EQ(d.image.pixelCount, 6);
    EXPECT_EQ(d.pixels(), twoByThree);
    EXPECT_EQ(d.palette.red[7], 7);
    EXPECT_EQ(d.palette.green[7], 248);
    EXPECT_EQ(d.palette.blue[7], 7 ^ 0x55);
}

// Chunk layouts that must all read as the same 3 x 2 picture.
TEST(ReadPicture, SkipsOtherChunksAndPadBytes) {
    const Bytes body = test::literalPacked(twoByThree, 3);
    const std::vector<std::vector<Chunk>> layouts = {
        {{"DPPS", {1, 2, 3}}, {"BMHD", test::bitmapHeader(3, 2)}, {"TINY", {9}}, {"CMAP", test::colourMap()},
         {"CRNG", {1, 2, 3, 4, 5}}, {"BODY", body}},
        {{"BMHD", test::bitmapHeader(3, 2, 1, 21)}, {"CMAP", test::colourMap()}, {"BODY", body}},
        {{"BMHD", test::bitmapHeader(3, 2, 1, 40)}, {"CMAP", test::colourMap()}, {"BODY", body}},
        // An empty chunk and a chunk whose length is negative skip nothing beyond the length.
        {{"BMHD", test::bitmapHeader(3, 2)}, {"NULL", {}}, {"NEGA", {}, -2}, {"CMAP", test::colourMap()},
         {"BODY", body}},
        // A BODY length that says less than the data holds does not stop decoding.
        {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap()}, {"BODY", body, 1, false}},
        // Extra data after the last row is never read (one pixel more: too few for padded rows).
        {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap()}, {"BODY", test::concatForTest(body, {0x00, 9})}},
    };
    for (std::size_t i = 0; i < layouts.size(); ++i)
        EXPECT_EQ(decode(test::iffFile("PBM ", layouts[i])).pixels(), twoByThree) << "layout " << i;
}

TEST(ReadPicture, ShortHeaderLengths) {
    // A BMHD of length 3 still gives w and h from four bytes, skips no more and one pad byte:
    // the next chunk ID starts five bytes after the header's start.
    Bytes file = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'P', 'B', 'M', ' ', 'B', 'M', 'H', 'D', 0, 0, 0, 3, 0, 3, 0, 2, 0xAA};
    const Bytes rest = test::iffFile("PBM ", {{"CMAP", test::colourMap()}, {"BODY", test::literalPacked(twoByThree, 3)}});
    file.insert(file.end(), rest.begin() + 12, rest.end());
    EXPECT_EQ(decode(file).pixels(), twoByThree);
}

TEST(ReadPicture, RawBodies) {
    EXPECT_EQ(decode(test::pbmFile(3, 2, twoByThree, 0)).pixels(), twoByThree);
    // Cut short: the missing pixels read as 255.
    EXPECT_EQ(decode(test::pbmFile(3, 2, {1, 2, 3, 4}, 0)).pixels(), (Bytes{1, 2, 3, 4, 255, 255}));
    // A header too short to hold the compression byte means ByteRun1.
    const Bytes shortHeader = test::iffFile(
        "PBM ", {{"BMHD", test::bitmapHeader(3, 2, 0, 10)}, {"CMAP", test::colourMap()},
                 {"BODY", test::literalPacked(twoByThree, 3)}});
    EXPECT_EQ(decode(shortHeader).pixels(), twoByThree);
}

TEST(ReadPicture, PackedBodyCutShortEndsIn255) {
    const Bytes body = {0xFE, 7, 0x02, 1};  // three 7s, then a literal of 3 with one pixel left
    EXPECT_EQ(decode(test::pbmFile(3, 2, body)).pixels(), (Bytes{7, 7, 7, 1, 255, 255}));
}

// Odd widths: paint programs pad rows to an even length; files we write do not.
// Large pictures are unpacked in two parts at once; the pixels are those of one pass, where
// packets cross rows, no-ops lie anywhere and the body ends early, before or after the split,
// and where the workers could not start the second part or run only one task at a time.
TEST(ReadPicture, LargeBodiesUnpackAsInOnePass) {
    constexpr std::uint16_t side = 4096;
    constexpr std::size_t pixels = std::size_t{side} * side;
    std::mt19937 random(11);
    Bytes body;
    for (std::size_t made = 0; made < pixels;) {
        const unsigned kind = random() % 16;
        if (kind == 0) {
            body.push_back(noOpControl);
        } else if (kind < 8) {
            const std::size_t count = 1 + random() % 128;
            body.push_back(static_cast<std::uint8_t>(count - 1));
            for (std::size_t i = 0; i < count; ++i) body.push_back(static_cast<std::uint8_t>(random()));
            made += count;
        } else {
            const std::size_t count = 2 + random() % 127;
            body.push_back(static_cast<std::uint8_t>(257 - count));
            body.push_back(static_cast<std::uint8_t>(random()));
            made += count;
        }
    }
    for (const std::size_t kept : {body.size(), body.size() * 3 / 10, body.size() * 7 / 10}) {
        const Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(kept));
        Bytes expected(pixels);
        ByteReader reader(cut.data(), cut.size());
        RunDecoderState state;
        unpackPixels(reader, state, expected.data(), pixels);
        const Bytes file = test::pbmFile(side, side, cut);
        for (const auto& [concurrency, startable] : {std::pair{2u, 1u}, std::pair{2u, 0u}, std::pair{1u, 0u}}) {
            test::TestWorkers workers(concurrency, startable);
            ASSERT_EQ(decode(file, workers).pixels(), expected) << kept << " " << concurrency << " " << startable;
        }
    }
}

TEST(ReadPicture, OddWidthRows) {
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3
    const Bytes paddedRows = {1, 2, 3, 0xAB, 4, 5, 6, 0xAB, 7, 8, 9, 0xAB};
    for (const std::uint8_t compression : {std::uint8_t{0}, std::uint8_t{1}}) {
        const auto body = [&](const Bytes& rows, std::size_t rowLength) {
            return compression == 0 ? rows : test::literalPacked(rows, rowLength);
        };
        EXPECT_EQ(decode(test::pbmFile(3, 3, body(paddedRows, 4), compression)).pixels(), pixels);
        EXPECT_EQ(decode(test::pbmFile(3, 3, body(pixels, 3), compression)).pixels(), pixels);
        // Padded rows in a BODY whose length field counts too few pixels read unpadded.
        const Bytes file = test::iffFile(
            "PBM ", {{"BMHD", test::bitmapHeader(3, 3, compression)}, {"CMAP", test::colourMap()},
                     {"BODY", body(paddedRows, 4), 4, false}});
        EXPECT_EQ(decode(file).pixels(), (Bytes{1, 2, 3, 0xAB, 4, 5, 6, 0xAB, 7})) << int(compression);
    }
    // One packet holding a padded row and more: counted whole, the rows are padded.
    EXPECT_EQ(decode(test::pbmFile(1, 2, {0xFD, 5})).pixels(), (Bytes{5, 5}));
    // Even widths are never padded, however much the body holds.
    EXPECT_EQ(decode(test::pbmFile(2, 1, {0xFD, 5})).pixels(), (Bytes{5, 5}));
}

TEST(ReadPicture, EmptyPictureNeedsOnlyABody) {
    const Decoded d = decode(test::pbmFile(0, 5, {}));
    EXPECT_EQ(d.image.pixelCount, 0);
    EXPECT_EQ(d.image.height, 5);
    EXPECT_EQ(decodeFailure(test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(7, 0)}, {"CMAP", test::colourMap()}})),
              Failure::ChunkNotFound);
}

struct BadFile {
    const char* name;
    Bytes file;
    Failure failure;
};

class BadFiles : public testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, AreRefused) { EXPECT_EQ(decodeFailure(GetParam().file), GetParam().failure); }

Bytes withCompression(std::uint8_t compression) {
    return test::pbmFile(3, 2, twoByThree, compression);
}

INSTANTIATE_TEST_SUITE_P(
    ReadPicture, BadFiles,
    testing::Values(
        BadFile{"empty_file", {}, Failure::NotPbm},
        BadFile{"planar_ilbm",
                test::iffFile("ILBM", {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap()},
                                       {"BODY", twoByThree}}),
                Failure::NotPbm},
        BadFile{"only_form_header", {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'P', 'B', 'M', ' '}, Failure::ChunkNotFound},
        BadFile{"palette_only", test::iffFile("PBM ", {{"CMAP", test::colourMap()}, {"CMAP", test::colourMap()}}),
                Failure::ChunkNotFound},
        BadFile{"no_colour_map", test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"BODY", twoByThree}}),
                Failure::ChunkNotFound},
        BadFile{"no_body", test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap()}}),
                Failure::ChunkNotFound},
        BadFile{"huge_chunk_length",
                test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"JUNK", {1, 2}, 0x7FFFFFFF},
                                       {"CMAP", test::colourMap()}}),
                Failure::ChunkNotFound},
        BadFile{"colour_map_of_96",
                test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap(96)},
                                       {"BODY", twoByThree}}),
                Failure::ColourMapSize},
        BadFile{"compression_2", withCompression(2), Failure::UnknownCompression},
        BadFile{"compression_255", withCompression(255), Failure::UnknownCompression},
        // The compression byte is checked before the search for CMAP.
        BadFile{"compression_before_cmap", test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2, 2)}}),
                Failure::UnknownCompression},
        // A header cut by the end of the file reads 255 for the compression byte.
        BadFile{"header_cut_short",
                {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'P', 'B', 'M', ' ', 'B', 'M', 'H', 'D', 0, 0, 0, 20, 0, 3, 0, 2},
                Failure::UnknownCompression}),
    [](const testing::TestParamInfo<BadFile>& param) { return std::string(param.param.name); });

constexpr WriteSettings padded{.padOddRows = true};

Bytes encode(const PixelImage& image, const Palette& palette, unsigned threads = 1, const WriteSettings& settings = {}) {
    const EncodedPicture encoded = encodePicture(image, palette, threads, settings);
    Bytes file;
    for (const ByteSpan& piece : encoded.pieces) file.insert(file.end(), piece.data, piece.data + piece.size);
    EXPECT_EQ(file.size(), encoded.size);
    return file;
}

TEST(WritePicture, LaysOutTheFixedHeader) {
    Palette palette;
    for (std::size_t i = 0; i < 256; ++i) {
        palette.red[i] = static_cast<std::uint8_t>(i);
        palette.green[i] = static_cast<std::uint8_t>(i + 1);
        palette.blue[i] = static_cast<std::uint8_t>(i + 2);
    }
    const Bytes file = encode(test::pictureOf(200, 320, Bytes(64000, 3)), palette);
    const Bytes start = {'F', 'O', 'R', 'M'};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), file.begin()));
    const Bytes header = {'P', 'B', 'M', ' ', 'B', 'M', 'H', 'D', 0, 0, 0, 20,
                          0, 200, 1, 64,  // w 200, h 320
                          0, 0, 0, 0,     // x, y
                          8, 0, 1, 0,     // nPlanes, masking, compression, pad1
                          0, 255, 1, 1,   // transparentColor, xAspect, yAspect
                          0, 200, 1, 64,  // pageWidth, pageHeight
                          'C', 'M', 'A', 'P', 0, 0, 3, 0};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin() + 8));
    EXPECT_EQ(file[48], 0);
    EXPECT_EQ(file[49], 1);
    EXPECT_EQ(file[50], 2);
    EXPECT_EQ(file[48 + 3 * 255 + 2], 1);  // blue of 255, wrapped
    const Bytes body = {'B', 'O', 'D', 'Y'};
    EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin() + 816));
    // 320 rows of 200 threes: a repeat of 128 and one of 72 each.
    const std::uint64_t bodyLength = 320 * 4;
    EXPECT_EQ(file.size(), 824 + bodyLength);
    const Bytes lengths = {0, 0, 0x08, 0x30, 0, 0, 0x05, 0x00};  // 816 + 1280 and 1280
    EXPECT_TRUE(std::equal(lengths.begin(), lengths.begin() + 4, file.begin() + 4));
    EXPECT_TRUE(std::equal(lengths.begin() + 4, lengths.end(), file.begin() + 820));
}

TEST(WritePicture, OddBodyGetsANoOpByte) {
    const Bytes file = encode(test::pictureOf(3, 1, {1, 2, 2}), Palette{});
    // 03 would be a 4-pixel literal; here: literal 1 2 2 = 02 01 02 02, even, no pad.
    EXPECT_EQ(file.size(), 828u);
    const Bytes oddFile = encode(test::pictureOf(2, 1, {1, 2}), Palette{});
    EXPECT_EQ(oddFile.size(), 828u);
    EXPECT_EQ(oddFile[827], 0x80);
    EXPECT_EQ(oddFile[823], 4);  // the BODY length counts the pad byte
    EXPECT_EQ(oddFile[7], static_cast<std::uint8_t>((816 + 4) & 0xFF));
}

// Bands of rows packed at the same time give the very bytes of one pass, the look-ahead
// across band edges and the evening no-op byte included.
TEST(WritePicture, BandsMatchOnePass) {
    for (const auto& [width, height] : {std::pair{5, 7}, std::pair{2, 9}, std::pair{131, 40}, std::pair{1, 3}}) {
        Bytes pixels(static_cast<std::size_t>(width * height));
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * i / 7) % 4);
        const PixelImage image = test::pictureOf(width, height, pixels);
        for (const WriteSettings& settings : {WriteSettings{}, padded}) {
            const Bytes onePass = encode(image, Palette{}, 1, settings);
            for (unsigned threads : {2u, 3u, 8u, 50u})
                EXPECT_EQ(encode(image, Palette{}, threads, settings), onePass) << width << "x" << height << " " << threads;
        }
    }
}

// Padded rows: the pad byte repeats each row's last pixel and counts in the body, rows of
// even width are as without padding, and the no-op byte still evens the body.
TEST(WritePicture, PaddedRowsOfOddWidths) {
    const auto body = [](const Bytes& file) { return Bytes(file.begin() + 824, file.end()); };
    EXPECT_EQ(body(encode(test::pictureOf(3, 2, {1, 2, 3, 4, 4, 5}), Palette{}, 1, padded)),
              (Bytes{0x03, 1, 2, 3, 3, 0xFF, 4, 0xFF, 5, 0x80}));
    EXPECT_EQ(body(encode(test::pictureOf(1, 3, {7, 8, 8}), Palette{}, 1, padded)), (Bytes{0xFF, 7, 0xFF, 8, 0xFF, 8}));
    const PixelImage even = test::pictureOf(4, 2, {5, 5, 5, 5, 1, 2, 3, 4});
    EXPECT_EQ(encode(even, Palette{}, 1, padded), encode(even, Palette{}));
    const Bytes file = encode(test::pictureOf(3, 1, {1, 2, 3}), Palette{}, 1, padded);
    EXPECT_EQ(file.size(), 824u + 6);  // 03 01 02 03 03 and the no-op
    EXPECT_EQ(file[823], 6);
    EXPECT_EQ(file[21], 3);  // the width stays 3
}

Bytes encodeTransposed(const PixelImage& image, unsigned threads, const WriteSettings& settings = {}) {
    const EncodedPicture encoded =
        encodeTransposedPicture(programWorkers, programMemory, image, Palette{}, threads, settings);
    Bytes file;
    for (const ByteSpan& piece : encoded.pieces) file.insert(file.end(), piece.data, piece.data + piece.size);
    return file;
}

// Packing straight from the columns gives the file of the transposed picture, whatever the
// bands and the steps of columns, the look-ahead across them included.
TEST(WritePicture, TransposingPackerMatchesTransposeThenPack) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{1, 9}, std::pair{9, 1}, std::pair{2, 3},
                                        std::pair{70, 33}, std::pair{200, 65}, std::pair{130, 20000}}) {
        Bytes pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(((i / 3) ^ (i / static_cast<std::size_t>(width) / 2)) % 3);
        const PixelImage image = test::pictureOf(width, height, pixels);
        Bytes transposed(pixels.size());
        transposePixelsPlain(pixels.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                             transposed.data());
        for (const WriteSettings& settings : {WriteSettings{}, padded}) {
            const Bytes expected = encode(test::pictureOf(height, width, transposed), Palette{}, 1, settings);
            for (unsigned threads : {1u, 2u, 3u})
                ASSERT_EQ(encodeTransposed(image, threads, settings), expected)
                    << width << "x" << height << " " << threads << " " << settings.padOddRows;
        }
    }
    try {
        encodeTransposedPicture(programWorkers, programMemory, test::pictureOf(0, 4, {}), Palette{});
        ADD_FAILURE() << "a picture of no pixels was transposed";
    } catch (const ZelkError& error) {
        EXPECT_EQ(error.failure(), Failure::TransposeMemory);
    }
}

Bytes streamTransposed(Workers& workers, const PixelImage& image, const Palette& palette, const StreamShape& shape,
                       const WriteSettings& settings) {
    Bytes body;
    Bytes header;
    const PlainChunks plain(static_cast<std::uint32_t>(image.height), static_cast<std::uint32_t>(image.width), palette);
    const bool streamed = streamTransposedPicture(
        workers, programMemory, image, plain.outer(), [] { return true; },
        [&](const std::vector<ByteSpan>& pieces) {
            for (const ByteSpan& piece : pieces) body.insert(body.end(), piece.data, piece.data + piece.size);
        },
        header, shape, settings);
    EXPECT_TRUE(streamed);
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Written piece by piece as it is packed, the file is the one laid out whole, whatever the
// number of packers and the size of the pieces (one packing step each at the smallest).
TEST(WritePicture, StreamedFileMatchesTheWholeOne) {
    Palette palette;
    palette.blue[200] = 9;
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{9, 1}, std::pair{1, 9}, std::pair{131, 7},
                                        std::pair{200, 65}, std::pair{1000, 333}, std::pair{130, 20000}}) {
        Bytes pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(((i / 5) ^ (i / static_cast<std::size_t>(width) / 3)) % 4);
        const PixelImage image = test::pictureOf(width, height, pixels);
        for (const WriteSettings& settings : {WriteSettings{}, padded}) {
            const EncodedPicture whole =
                encodeTransposedPicture(programWorkers, programMemory, image, palette, 1, settings);
            Bytes expected;
            for (const ByteSpan& piece : whole.pieces) expected.insert(expected.end(), piece.data, piece.data + piece.size);
            for (unsigned threads : {1u, 2u, 3u})
                for (std::uint64_t piecePixels : {std::uint64_t{1}, std::uint64_t{100000}, StreamShape{}.piecePixels})
                    ASSERT_EQ(streamTransposed(programWorkers, image, palette, {threads, piecePixels}, settings),
                              expected)
                        << width << "x" << height << " " << threads << " " << piecePixels << " " << settings.padOddRows;
        }
    }
}

// Packing bands at once and packing while writing give the same bytes whatever the workers
// start of the tasks they are asked for: all, some or none (the calling thread then does the
// rest), and where they run one task at a time.
TEST(WritePicture, SameBytesWhateverTheWorkersStart) {
    Bytes pixels(200 * 65);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(((i / 5) ^ (i / 400)) % 4);
    const PixelImage image = test::pictureOf(200, 65, pixels);
    for (const WriteSettings& settings : {WriteSettings{}, padded}) {
        const Bytes expected = encodeTransposed(image, 1, settings);
        for (const auto& [concurrency, startable] :
             {std::pair{4u, 4u}, std::pair{4u, 1u}, std::pair{4u, 0u}, std::pair{1u, 0u}}) {
            test::TestWorkers workers(concurrency, startable);
            for (const unsigned tasks : {0u, 3u}) {
                Bytes whole;
                for (const ByteSpan& piece :
                     encodeTransposedPicture(workers, programMemory, image, Palette{}, tasks, settings).pieces)
                    whole.insert(whole.end(), piece.data, piece.data + piece.size);
                EXPECT_EQ(whole, expected) << concurrency << " " << startable << " " << tasks;
                EXPECT_EQ(streamTransposed(workers, image, Palette{}, {tasks, 1}, settings), expected)
                    << concurrency << " " << startable << " " << tasks;
            }
        }
    }
}

TEST(WritePicture, StreamingStopsWhereItIsTold) {
    Bytes pixels(300 * 200, 7);
    const PixelImage image = test::pictureOf(300, 200, pixels);
    const PlainChunks plain(200, 300, Palette{});
    Bytes header;
    int writes = 0;
    const auto count = [&](const std::vector<ByteSpan>&) { ++writes; };
    EXPECT_FALSE(streamTransposedPicture(programWorkers, programMemory, image, plain.outer(), [] { return false; },
                                         count, header));
    EXPECT_EQ(writes, 0);

    // A failed write ends the streaming with that failure; the packers still at work are stopped.
    for (unsigned threads : {1u, 2u}) {
        writes = 0;
        try {
            streamTransposedPicture(
                programWorkers, programMemory, image, plain.outer(), [] { return true; },
                [&](const std::vector<ByteSpan>&) {
                    if (++writes == 2) throw ZelkError(Failure::WriteFailed);
                },
                header, {threads, 1});
            ADD_FAILURE() << "the failed write went unnoticed";
        } catch (const ZelkError& error) {
            EXPECT_EQ(error.failure(), Failure::WriteFailed);
        }
        EXPECT_EQ(writes, 2);
    }
    try {
        streamTransposedPicture(programWorkers, programMemory, test::pictureOf(0, 4, {}), plain.outer(),
                                [] { return true; }, count, header);
        ADD_FAILURE() << "a picture of no pixels was transposed";
    } catch (const ZelkError& error) {
        EXPECT_EQ(error.failure(), Failure::TransposeMemory);
    }
}

TEST(WritePicture, ReadsBackExactly) {
    // Odd widths included: rows without a pad byte must not be taken as padded, and padded
    // rows must be.
    for (std::int32_t width : {1, 3, 5, 64, 127, 129, 131}) {
        for (std::int32_t height : {1, 2, 7}) {
            Bytes pixels(static_cast<std::size_t>(width * height));
            for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) / 5 % 3);
            Palette palette;
            palette.green[5] = 77;
            for (const WriteSettings& settings : {WriteSettings{}, padded}) {
                const Decoded d = decode(encode(test::pictureOf(width, height, pixels), palette, 1, settings));
                EXPECT_EQ(d.pixels(), pixels) << width << "x" << height << " " << settings.padOddRows;
                EXPECT_EQ(d.image.width, width);
                EXPECT_EQ(d.palette.green[5], 77);
            }
        }
    }
}

}  // namespace
}  // namespace zelk
