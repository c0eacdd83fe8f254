#include "picture/carry.h"

#include <gtest/gtest.h>

#include <string>

#include "common/failure.h"
#include "driver/report.h"
#include "picture/packing.h"
#include "picture/thumbnail.h"
#include "support/reference.h"
#include "support/workers.h"
#include "test_pictures.h"

namespace zelk {
namespace {

using test::Bytes;
using test::Chunk;
using test::programMemory;
using test::programWorkers;

const Bytes sixPixels = {1, 2, 3, 4, 5, 6};  // 3 x 2

struct Walked {
    ChunkWalk walk;
    Bytes pixels;
};

Walked walkOf(const Bytes& file) {
    Walked result;
    Palette palette;
    const PixelImage image =
        decodePicture(programWorkers, programMemory, file.data(), file.size(), palette, &result.walk);
    result.pixels.assign(image.pixels.get(), image.pixels.get() + image.pixelCount);
    // Without a walk the picture is the same.
    Palette again;
    const PixelImage plain = decodePicture(programWorkers, programMemory, file.data(), file.size(), again);
    EXPECT_EQ(Bytes(plain.pixels.get(), plain.pixels.get() + plain.pixelCount), result.pixels);
    return result;
}

// A piece as the walk should record it: ID, start, declared length, bytes held, cut, kind.
struct Piece {
    std::string id;
    std::uint64_t start;
    std::uint32_t length;
    std::uint64_t held;
    bool cut = false;
    PieceKind kind = PieceKind::chunk;
};

struct WalkCase {
    const char* name;
    Bytes file;
    std::vector<Piece> pieces;
    std::size_t header, colourMap, body;
};

Bytes head() {
    return test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"CMAP", test::colourMap()}});
}

// The head, then more chunks, the FORM length set to the whole (or to `formLength`).
Bytes withMore(const std::vector<Chunk>& chunks, const Bytes& tail = {}, std::int64_t formLength = -1) {
    Bytes file = head();
    const Bytes more = test::iffFile("PBM ", chunks);
    file.insert(file.end(), more.begin() + 12, more.end());
    file.insert(file.end(), tail.begin(), tail.end());
    const std::uint64_t length = formLength < 0 ? file.size() - 8 : static_cast<std::uint64_t>(formLength);
    for (int i = 0; i < 4; ++i) file[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return file;
}

const Bytes body = test::literalPacked(sixPixels, 3);  // 8 bytes

TEST(ChunkWalk, RecordsEveryPieceInFileOrder) {
    const std::vector<WalkCase> cases = {
        {"three_chunks", test::pbmFile(3, 2, body), {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8}}, 0, 1, 2},
        // Chunks passed on the way, odd lengths with their pad bytes, and a length the reader
        // takes as no data at all.
        {"passed_on_the_way",
         test::iffFile("PBM ", {{"ANNO", {1, 2, 3}}, {"BMHD", test::bitmapHeader(3, 2)}, {"NEGA", {}, 0xFFFFFFFE},
                                {"CMAP", test::colourMap()}, {"TINY", {9}}, {"BODY", body}}),
         {{"ANNO", 12, 3, 3}, {"BMHD", 24, 20, 20}, {"NEGA", 52, 0xFFFFFFFE, 802, true},
          {"CMAP", 60, 768, 768}, {"TINY", 836, 1, 1}, {"BODY", 846, 8, 8}}, 1, 3, 5},
        // After the BODY: chunks to the end, the last cut short in its data.
        {"after_the_body", withMore({{"BODY", body}, {"CRNG", {1, 2, 3}}, {"ANNO", {1, 2}, 10, false}}),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8}, {"CRNG", 832, 3, 3},
          {"ANNO", 844, 10, 2, true}}, 0, 1, 2},
        // A chunk whose length field the file cuts.
        {"length_cut", withMore({{"BODY", body}}, {'A', 'N', 'N', 'O', 0, 0}),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8}, {"ANNO", 832, 0, 0, true}}, 0, 1, 2},
        // Bytes that start no chunk: one piece to the end.
        {"padding", withMore({{"BODY", body}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8},
          {std::string(4, '\0'), 832, 0, 10, false, PieceKind::notChunk}}, 0, 1, 2},
        // The FORM ends on a chunk boundary: what follows is no part of the picture.
        {"after_the_form", withMore({{"BODY", body}, {"ANNO", {1, 2}}}, {'A', 'U', 'T', 'H', 0, 0, 0, 0}, 832 - 8),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8},
          {"ANNO", 832, 0, 18, false, PieceKind::afterForm}}, 0, 1, 2},
        // The FORM ends inside a chunk: its length is taken as wrong, and the file's end counts.
        {"form_length_wrong", withMore({{"BODY", body}, {"ANNO", {1, 2}}}, {}, 832 - 8 + 3),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 8, 8}, {"ANNO", 832, 2, 2}}, 0, 1, 2},
        // A BODY longer than the file: nothing after it.
        {"body_cut", withMore({{"BODY", body, 100, false}}),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 100, 8, true}}, 0, 1, 2},
        // An odd BODY whose pad byte the file lacks.
        {"pad_byte_missing", withMore({{"BODY", test::concatForTest(body, {0x80}), -1, false}}),
         {{"BMHD", 12, 20, 20}, {"CMAP", 40, 768, 768}, {"BODY", 816, 9, 9}}, 0, 1, 2},
    };
    for (const WalkCase& c : cases) {
        const Walked walked = walkOf(c.file);
        EXPECT_EQ(walked.pixels, sixPixels) << c.name;
        ASSERT_EQ(walked.walk.pieces.size(), c.pieces.size()) << c.name;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const ChunkRecord& got = walked.walk.pieces[i];
            const Piece& want = c.pieces[i];
            EXPECT_EQ(std::string(got.id.begin(), got.id.end()), want.id) << c.name << " " << i;
            EXPECT_EQ(got.start, want.start) << c.name << " " << i;
            EXPECT_EQ(got.length, want.length) << c.name << " " << i;
            EXPECT_EQ(got.held, want.held) << c.name << " " << i;
            EXPECT_EQ(got.cut, want.cut) << c.name << " " << i;
            EXPECT_EQ(got.kind, want.kind) << c.name << " " << i;
        }
        EXPECT_EQ(walked.walk.header, c.header) << c.name;
        EXPECT_EQ(walked.walk.colourMap, c.colourMap) << c.name;
        EXPECT_EQ(walked.walk.body, c.body) << c.name;
        EXPECT_EQ(walked.walk.width, 3);
        EXPECT_EQ(walked.walk.height, 2);
    }
}

Bytes chunkBytes(const std::string& id, const Bytes& data) {
    Bytes out(id.begin(), id.end());
    test::appendU32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
    return out;
}

CarriedChunks carry(const Bytes& file, const WriteSettings& settings = {}) {
    const Walked walked = walkOf(file);
    return carryChunks(programMemory, file.data(), walked.walk, settings);
}

TEST(CarryChunks, TurnsTheGeometryWithThePixels) {
    Bytes header;
    for (const unsigned value : {3u, 2u}) test::appendU16(header, value);  // w, h
    for (const unsigned value : {7u, 0xFFFEu}) test::appendU16(header, value);  // x 7, y -2
    header.insert(header.end(), {5, 2, 1, 0x80});  // nPlanes, masking, compression, pad1
    test::appendU16(header, 15);
    header.insert(header.end(), {10, 11});  // aspect
    for (const unsigned value : {640u, 400u}) test::appendU16(header, value);
    header.insert(header.end(), {0xAA, 0xBB, 0xCC});  // three bytes past the 20
    const Bytes file = test::iffFile("PBM ", {{"BMHD", header}, {"CMAP", test::colourMap()},
                                              {"GRAB", {0, 160, 0xFF, 0x9C, 9}}, {"BODY", body}});
    const CarriedChunks carried = carry(file);
    Bytes turned = {0, 2, 0, 3, 0xFF, 0xFE, 0, 7, 8, 2, 1, 0, 0, 15, 11, 10, 1, 144, 2, 128, 0xAA, 0xBB, 0xCC};
    Bytes expected = chunkBytes("BMHD", turned);
    const Bytes colours = chunkBytes("CMAP", test::colourMap());
    expected.insert(expected.end(), colours.begin(), colours.end());
    const Bytes grab = chunkBytes("GRAB", {0xFF, 0x9C, 0, 160, 9});
    expected.insert(expected.end(), grab.begin(), grab.end());
    EXPECT_EQ(carried.beforeBody, expected);
    EXPECT_TRUE(carried.afterBody.empty());
    EXPECT_TRUE(carried.leftOut.empty());
    // A mask plane is not in the body we write; a short header takes a plain file's values.
    Bytes masked = test::bitmapHeader(3, 2);
    masked[9] = maskingPlane;
    EXPECT_EQ(carry(test::iffFile("PBM ", {{"BMHD", masked}, {"CMAP", test::colourMap()}, {"BODY", body}})).beforeBody[8 + 9], 0);
    const Bytes shortHeader = {0, 3, 0, 2, 0, 4, 0, 5, 8, 2, 1};  // up to compression
    const CarriedChunks fromShort =
        carry(test::iffFile("PBM ", {{"BMHD", shortHeader}, {"CMAP", test::colourMap()}, {"BODY", body}}));
    EXPECT_EQ(Bytes(fromShort.beforeBody.begin(), fromShort.beforeBody.begin() + 28),
              chunkBytes("BMHD", {0, 2, 0, 3, 0, 5, 0, 4, 8, 2, 1, 0, 0, 255, 1, 1, 0, 2, 0, 3}));
    // A length the reader reads as negative: it takes w and h and no data, and so does this.
    Bytes negative = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'P', 'B', 'M', ' ', 'B', 'M', 'H', 'D', 0xFF, 0xFF, 0xFF, 0xFE,
                      0, 3, 0, 2};
    const Bytes rest = test::iffFile("PBM ", {{"CMAP", test::colourMap()}, {"BODY", body}});
    negative.insert(negative.end(), rest.begin() + 12, rest.end());
    const CarriedChunks fromNegative = carry(negative);
    EXPECT_EQ(Bytes(fromNegative.beforeBody.begin(), fromNegative.beforeBody.begin() + 28),
              chunkBytes("BMHD", {0, 2, 0, 3, 0, 0, 0, 0, 8, 0, 1, 0, 0, 255, 1, 1, 0, 2, 0, 3}));
    EXPECT_EQ(fromNegative.beforeBody.size(), 28u + 776u);
}

TEST(CarryChunks, LeavesOutWhatItCannotCarry) {
    const std::vector<std::pair<Bytes, std::vector<std::pair<std::string, LeftOutReason>>>> cases = {
        {withMore({{"GRAB", {1, 2}}, {"BODY", body}}), {{"GRAB", LeftOutReason::tooShort}}},
        {withMore({{"BODY", body}, {"GRAB", {1, 2}, 4, false}}), {{"GRAB", LeftOutReason::cutShort}}},
        {withMore({{"TINY", {0, 4}}, {"BODY", body}}), {{"TINY", LeftOutReason::tooShort}}},
        {withMore({{"TINY", {0, 4, 0, 4, 0x7F, 1}}, {"BODY", body}}), {{"TINY", LeftOutReason::notWholeThumbnail}}},
        {withMore({{"BMHD", test::bitmapHeader(5, 5)}, {"BODY", body}, {"CMAP", test::colourMap()}, {"BODY", body}}),
         {{"BMHD", LeftOutReason::notUsed}, {"CMAP", LeftOutReason::notUsed}, {"BODY", LeftOutReason::notUsed}}},
        {withMore({{"BODY", body}}, {1, 'x', 'y', 'z', 0, 0, 0, 0}), {{"\x01xyz", LeftOutReason::notAChunk}}},
        {withMore({{"BODY", body}}, {'A', 'N', 'N', 'O', 0, 0, 0, 0}, 832 - 8), {{"ANNO", LeftOutReason::afterForm}}},
        {test::iffFile("PBM ", {{"BMHD", test::bitmapHeader(3, 2)}, {"NEGA", {}, 0xFFFFFFFE}, {"\x01\x02zz", {5}},
                                {"CMAP", test::colourMap()}, {"BODY", body}}),
         {{"NEGA", LeftOutReason::badLength}, {"\x01\x02zz", LeftOutReason::notAChunk}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CarriedChunks carried = carry(cases[i].first);
        ASSERT_EQ(carried.leftOut.size(), cases[i].second.size()) << i;
        for (std::size_t j = 0; j < carried.leftOut.size(); ++j) {
            const ChunkId& id = carried.leftOut[j].id;
            EXPECT_EQ(std::string(id.begin(), id.end()), cases[i].second[j].first) << i;
            EXPECT_EQ(carried.leftOut[j].reason, cases[i].second[j].second) << i;
        }
        // Only the BMHD and CMAP are left to write.
        EXPECT_EQ(carried.beforeBody.size(), 28u + 776u) << i;
        EXPECT_TRUE(carried.afterBody.empty()) << i;
    }
}

std::optional<Bytes> thumbnail(std::uint16_t width, std::uint16_t height, const Bytes& pixels,
                               std::uint8_t compression = compressionByteRun1, const WriteSettings& settings = {}) {
    Bytes data;
    test::appendU16(data, width);
    test::appendU16(data, height);
    data.insert(data.end(), pixels.begin(), pixels.end());
    return transposeThumbnail(programMemory, data.data(), data.size(), compression, settings);
}

TEST(Thumbnail, TransposesByTheBodysRowRules) {
    // 3 x 2, one literal a row: the transposition is 2 x 3, 1 4 / 2 5 / 3 6, each row packed by
    // itself as a body's would be.
    const Bytes transposed = {0, 2, 0, 3, 0x01, 1, 4, 0x01, 2, 5, 0x01, 3, 6};
    EXPECT_EQ(thumbnail(3, 2, test::literalPacked({1, 2, 3, 4, 5, 6}, 3)), transposed);
    EXPECT_EQ(thumbnail(3, 2, {1, 2, 3, 4, 5, 6}, compressionNone), transposed);
    // Padded rows, when the data holds pixels for them; the pad byte is dropped.
    EXPECT_EQ(thumbnail(3, 2, test::literalPacked({1, 2, 3, 0xEE, 4, 5, 6, 0xEE}, 4)), transposed);
    EXPECT_EQ(thumbnail(3, 2, {1, 2, 3, 0xEE, 4, 5, 6, 0xEE}, compressionNone), transposed);
    // A row more than the height, unpadded, holds as many pixels as padded rows: by the BODY's
    // rule it is read as padded rows, 1 2 3 (4) / 5 6 7 (8).
    EXPECT_EQ(thumbnail(3, 2, test::literalPacked({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3)),
              (Bytes{0, 2, 0, 3, 0x01, 1, 5, 0x01, 2, 6, 0x01, 3, 7}));
    // The transposition's odd-width rows laid out as the body's: 1 x 2 padded to 2 pixels a row.
    constexpr WriteSettings padded{.padOddRows = true};
    EXPECT_EQ(thumbnail(2, 1, {0x01, 7, 8}, compressionByteRun1, padded), (Bytes{0, 1, 0, 2, 0xFF, 7, 0xFF, 8}));
    // No pixels: the size fields, swapped, and nothing else.
    EXPECT_EQ(thumbnail(46, 0, {1, 2, 3}), (Bytes{0, 0, 0, 46}));
    EXPECT_EQ(thumbnail(0, 5, {}), (Bytes{0, 5, 0, 0}));
}

TEST(Thumbnail, RefusesDataThatDoesNotHoldIt) {
    EXPECT_FALSE(thumbnail(3, 2, {0x02, 1, 2, 3}));                  // a row short
    EXPECT_FALSE(thumbnail(3, 2, {0x05, 1, 2, 3, 4, 5}));            // a packet cut by the end
    EXPECT_FALSE(thumbnail(3, 2, {1, 2, 3, 4, 5}, compressionNone));  // raw, a pixel short
    // A size that would take 4 G pixels, with a few bytes of data: refused without allocating.
    EXPECT_FALSE(thumbnail(0xFFFF, 0xFFFF, {0x81, 1, 0x81, 2}));
}

TEST(Report, LinesForScripts) {
    EXPECT_EQ(leftOutLine({}), "");
    EXPECT_EQ(leftOutLine({{makeChunkId("TINY"), LeftOutReason::notWholeThumbnail},
                           {makeChunkId("GRAB"), LeftOutReason::cutShort},
                           {{'\0', '\x7F', 'a', '\xC3'}, LeftOutReason::notAChunk}}),
              "Left out:\tTINY (not a whole thumbnail)\tGRAB (cut short)\t??a? (not a chunk)\n");
    EXPECT_EQ(refusalLine("a\tb\nc.lbm", "Not a PBM picture\n"), "a?b?c.lbm\tNot a PBM picture\n");
    EXPECT_EQ(refusalLine("x.lbm", "PBM open failed"), "x.lbm\tPBM open failed\n");

    Bytes header = test::bitmapHeader(3, 2, 1, 22);  // two bytes past the 20
    header[9] = 2;
    const Bytes file = test::iffFile(
        "PBM ", {{"BMHD", header}, {"CMAP", test::colourMap()}, {"CRNG", {1}}, {"CRNG", {2}}, {"GRAB", {1, 2, 3, 4}},
                 {"BODY", body}, {"CRNG", {3}}, {"TINY", {0, 9, 0, 9}}, {"ANNO", {1}, 7, false}});
    const Walked walked = walkOf(file);
    CheckedFile checked;
    checked.walk = &walked.walk;
    checked.lostFields = headerFieldsPlainLoses(file.data(), walked.walk);
    checked.lostHeaderBytes = headerBytesPastFields(walked.walk);
    checked.leftOut = carryChunks(programMemory, file.data(), walked.walk, {}).leftOut;
    EXPECT_EQ(checkLine("p.lbm", checked),
              "p.lbm\t3x2\tunpadded\tBMHD,CMAP,CRNG*2,GRAB,BODY,CRNG,TINY,ANNO(cut)\t"
              "masking=2,transparentColor=0,xAspect=10,yAspect=11,pageWidth=320,pageHeight=200,BMHD+2,"
              "CRNG*2,GRAB,CRNG,TINY,ANNO(cut)\tTINY (not a whole thumbnail),ANNO (cut short)\n");
}

// Whole or written as it is packed, the file is the chunks before, the BODY, the chunks after.
TEST(WritePicture, CarriesTheChunksAroundTheBody) {
    Bytes pixels(131 * 7);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i / 5) % 3);
    const PixelImage image = test::pictureOf(131, 7, pixels);
    const Bytes before = chunkBytes("ANNO", {1, 2, 3});
    const Bytes after = test::concatForTest(chunkBytes("CRNG", {4, 5}), chunkBytes("TEXT", {6}));
    const OuterChunks chunks{{before.data(), before.size()}, {after.data(), after.size()}};
    const EncodedPicture plain = encodeTransposedPicture(programWorkers, programMemory, image, Palette{}, 1);
    Bytes plainFile;
    for (const ByteSpan& piece : plain.pieces) plainFile.insert(plainFile.end(), piece.data, piece.data + piece.size);
    const Bytes plainBody(plainFile.begin() + bodyDataOffset, plainFile.end());

    Bytes expected = {'F', 'O', 'R', 'M'};
    test::appendU32(expected, static_cast<std::uint32_t>(4 + before.size() + 8 + plainBody.size() + after.size()));
    expected.insert(expected.end(), {'P', 'B', 'M', ' '});
    expected.insert(expected.end(), before.begin(), before.end());
    expected.insert(expected.end(), {'B', 'O', 'D', 'Y'});
    test::appendU32(expected, static_cast<std::uint32_t>(plainBody.size()));
    expected.insert(expected.end(), plainBody.begin(), plainBody.end());
    expected.insert(expected.end(), after.begin(), after.end());

    const EncodedPicture whole = encodeTransposedPicture(programWorkers, programMemory, image, chunks, 2);
    Bytes wholeFile;
    for (const ByteSpan& piece : whole.pieces) wholeFile.insert(wholeFile.end(), piece.data, piece.data + piece.size);
    EXPECT_EQ(wholeFile, expected);
    EXPECT_EQ(whole.size, expected.size());
    for (unsigned threads : {1u, 2u}) {
        Bytes streamed, header;
        ASSERT_TRUE(streamTransposedPicture(
            programWorkers, programMemory, image, chunks, [] { return true; },
            [&](const std::vector<ByteSpan>& pieces) {
                for (const ByteSpan& piece : pieces) streamed.insert(streamed.end(), piece.data, piece.data + piece.size);
            },
            header, {threads, 1}));
        EXPECT_EQ(test::concatForTest(header, streamed), expected) << threads;
    }
}

TEST(WritePicture, FileTooLargeForIffLengths) {
    const Bytes before(100, 0);
    const OuterChunks chunks{{before.data(), before.size()}, {nullptr, 40}};
    Bytes header(fileHeaderLength(chunks));
    const std::uint64_t fits = 0xFFFFFFFFu - 4 - 100 - 8 - 40;
    EXPECT_NO_THROW(writeFileHeader(header.data(), chunks, fits));
    try {
        writeFileHeader(header.data(), chunks, fits + 2);
        ADD_FAILURE() << "a FORM length past 32 bits was written";
    } catch (const ZelkError& error) {
        EXPECT_EQ(error.failure(), Failure::WriteFailed);
    }
}

}  // namespace
}  // namespace zelk
