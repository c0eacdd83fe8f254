#include "picture/byterun1.h"

#include <gtest/gtest.h>

#include <random>

#include "test_pictures.h"
#include "support/reference.h"

namespace zelk {
namespace {

using test::Bytes;

Bytes repeated(std::size_t count, std::uint8_t value) { return Bytes(count, value); }
Bytes counting(std::size_t count) {
    Bytes row(count);
    for (std::size_t i = 0; i < count; ++i) row[i] = static_cast<std::uint8_t>(i);
    return row;
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Packs `row` lying in a buffer that continues with `following`, with both packers.
std::pair<Bytes, Bytes> packBoth(const Bytes& row, const Bytes& following) {
    const Bytes buffer = concat(row, following);
    Bytes fast(packedBodyBound(row.size())), plain(packedBodyBound(row.size()));
    fast.resize(packRow(buffer.data(), buffer.data() + buffer.size(), fast.data(), row.size()));
    plain.resize(packRowPlain(buffer.data(), buffer.data() + buffer.size(), plain.data(), row.size()));
    return {fast, plain};
}

struct WorkedRow {
    const char* name;
    Bytes row;
    Bytes packed;
};

class WorkedRows : public testing::TestWithParam<WorkedRow> {};

// The rows are followed by bytes equal to none of their pixels, and alternatively by the end
// of the buffer: both must give the same packing.
TEST_P(WorkedRows, PackAsTheFormatDefines) {
    const WorkedRow& c = GetParam();
    for (const Bytes& following : {Bytes{}, Bytes{0xC8, 0xC9, 0xCA}}) {
        const auto [fast, plain] = packBoth(c.row, following);
        EXPECT_EQ(fast, c.packed);
        EXPECT_EQ(plain, c.packed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, WorkedRows,
    testing::Values(
        WorkedRow{"run_of_four", {5, 5, 5, 5}, {0xFD, 5}},
        WorkedRow{"three_distinct", {1, 2, 3}, {0x02, 1, 2, 3}},
        WorkedRow{"equal_pair_stays_literal", {1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},
        WorkedRow{"triple_ends_literal", {1, 2, 2, 2, 3}, {0x00, 1, 0xFE, 2, 0x00, 3}},
        WorkedRow{"triple_at_end", {1, 2, 3, 3, 3}, {0x01, 1, 2, 0xFE, 3}},
        WorkedRow{"pair", {4, 4}, {0xFF, 4}},
        WorkedRow{"single", {9}, {0x00, 9}},
        WorkedRow{"run_of_128", repeated(128, 7), {0x81, 7}},
        WorkedRow{"run_of_129", repeated(129, 7), {0x81, 7, 0x00, 7}},
        WorkedRow{"run_of_130", repeated(130, 7), {0x81, 7, 0xFF, 7}},
        WorkedRow{"literal_127", counting(127), concat({0x7E}, counting(127))},
        WorkedRow{"literal_128", counting(128), concat(concat({0x7E}, counting(127)), {0x00, 127})}),
    [](const testing::TestParamInfo<WorkedRow>& param) { return std::string(param.param.name); });

// The look-ahead reads the next row's first pixels: they decide where a literal ends and
// whether a row's last pixel starts a repeat packet of one.
TEST(Codec, NextRowChangesThePacking) {
    const Bytes row = {1, 2, 3, 4};
    for (const auto& [following, expected] :
         std::vector<std::pair<Bytes, Bytes>>{{{4, 4}, {0x02, 1, 2, 3, 0x00, 4}},
                                              {{5, 5}, {0x03, 1, 2, 3, 4}},
                                              {{4}, {0x03, 1, 2, 3, 4}}}) {
        const auto [fast, plain] = packBoth(row, following);
        EXPECT_EQ(fast, expected);
        EXPECT_EQ(plain, expected);
    }
    // A run that reaches the row's end with its value continuing: the row takes only its own.
    const auto [fast, plain] = packBoth({9, 9, 9}, {9, 9});
    EXPECT_EQ(fast, (Bytes{0xFE, 9}));
    EXPECT_EQ(plain, fast);
}

// Packs an odd-width `row` padded with its last pixel, in a buffer that continues with
// `following` (the next padded row's first pixels).
Bytes packPadded(const Bytes& row, const Bytes& following) {
    Bytes buffer = concat(row, {row.back()});
    buffer = concat(buffer, following);
    Bytes packed(packedBodyBound(row.size() + 1));
    packed.resize(packPaddedRow(buffer.data(), buffer.data() + buffer.size(), packed.data(), row.size()));
    return packed;
}

// The pixel count of each packet of a packed row.
std::vector<std::size_t> packetSizes(const Bytes& packed) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < packed.size(); at += packed[at] < 0x80 ? packed[at] + 2u : 2u)
        sizes.push_back(packed[at] < 0x80 ? packed[at] + 1u : 257u - packed[at]);
    return sizes;
}

class PaddedRows : public testing::TestWithParam<WorkedRow> {};

// Odd-width rows padded with their last pixel: packed as one pixel more, but the pad never
// stands alone in a packet.
TEST_P(PaddedRows, PadSharesThePacketOfTheLastPixel) {
    const WorkedRow& c = GetParam();
    for (const Bytes& following : {Bytes{}, Bytes{0xC8, 0xC9}}) EXPECT_EQ(packPadded(c.row, following), c.packed);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, PaddedRows,
    testing::Values(
        PaddedRows::ParamType{"single", {9}, {0xFF, 9}},
        PaddedRows::ParamType{"three_distinct", {1, 2, 3}, {0x03, 1, 2, 3, 3}},
        PaddedRows::ParamType{"run_of_three", {4, 4, 4}, {0xFD, 4}},
        PaddedRows::ParamType{"pair_at_end", {1, 2, 2}, {0x00, 1, 0xFE, 2}},
        // The literal reaches 127 pixels at the last one: it gives that pixel to the pad.
        PaddedRows::ParamType{"ends_in_literal_of_127", counting(127),
                              concat(concat({0x7D}, counting(126)), {0xFF, 126})},
        PaddedRows::ParamType{"ends_in_literal_of_127_after_a_run", concat(repeated(128, 9), counting(127)),
                              concat(concat({0x81, 9, 0x7D}, counting(126)), {0xFF, 126})},
        // The repeat reaches 128 pixels at the last one: 127 of them, then the last with the pad.
        PaddedRows::ParamType{"ends_in_repeat_of_128", concat({1}, repeated(128, 7)), {0x00, 1, 0x82, 7, 0xFF, 7}},
        PaddedRows::ParamType{"repeat_of_127_takes_the_pad", repeated(127, 7), {0x81, 7}},
        PaddedRows::ParamType{"repeat_of_129", repeated(129, 7), {0x81, 7, 0xFF, 7}},
        PaddedRows::ParamType{"repeat_of_255", repeated(255, 7), {0x81, 7, 0x81, 7}},
        PaddedRows::ParamType{"literal_of_129", counting(129), concat(concat({0x7E}, counting(127)), {0x02, 127, 128, 128})}),
    [](const testing::TestParamInfo<WorkedRow>& param) { return std::string(param.param.name); });

// The next padded row's first pixels take part in the look-ahead, as between unpadded rows.
TEST(Codec, NextRowChangesThePaddedPacking) {
    EXPECT_EQ(packPadded({1, 2, 3}, {3, 3}), (Bytes{0x01, 1, 2, 0xFF, 3}));
    EXPECT_EQ(packPadded({1, 2, 3}, {3, 4}), (Bytes{0x01, 1, 2, 0xFF, 3}));
    EXPECT_EQ(packPadded({1, 2, 3}, {4, 3}), (Bytes{0x03, 1, 2, 3, 3}));
}

// On random rows: the packing is that of the w + 1 padded pixels wherever the pad shares a
// packet there; otherwise only the last pixel moved from a full packet to the pad's, and the
// row unpacks to its pixels and the pad.
TEST(Codec, PaddedRowsOnRandomInput) {
    std::mt19937 random(99);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t width = 1 + 2 * (random() % 200);
        // Long runs, short runs, and all 256 values one at a time (long literals).
        const bool distinct = round % 4 == 1;
        const unsigned symbols = distinct ? 256u : static_cast<unsigned>(1 + random() % (round % 2 == 0 ? 2 : 5));
        const std::size_t longestRun = distinct ? 1 : round % 4 == 0 ? 260 : 5;
        Bytes row(width);
        for (std::size_t i = 0; i < width;) {
            const std::uint8_t value = static_cast<std::uint8_t>(random() % symbols);
            for (std::size_t n = 1 + random() % longestRun; n > 0 && i < width; --n) row[i++] = value;
        }
        Bytes following(random() % 3);
        for (auto& b : following) b = static_cast<std::uint8_t>(random() % symbols);
        const Bytes padded = packPadded(row, following);
        const auto [plain, plainAgain] = packBoth(concat(row, {row.back()}), following);
        ASSERT_EQ(plain, plainAgain);
        const std::vector<std::size_t> sizes = packetSizes(padded);
        std::vector<std::size_t> expected = packetSizes(plain);
        if (expected.back() == 1) {
            // The pad alone: the packet before it was full and gives up the last pixel.
            ASSERT_TRUE(expected[expected.size() - 2] == 127 || expected[expected.size() - 2] == 128) << "round " << round;
            --expected[expected.size() - 2];
            expected.back() = 2;
        } else {
            ASSERT_EQ(padded, plain) << "round " << round;
        }
        ASSERT_EQ(sizes, expected) << "round " << round;
        ByteReader reader(padded.data(), padded.size());
        RunDecoderState state;
        Bytes pixels(width + 1);
        for (auto& p : pixels) p = unpackNextPixel(reader, state);
        ASSERT_EQ(pixels, concat(row, {row.back()})) << "round " << round;
        ASSERT_TRUE(reader.atEnd()) << "round " << round;
    }
}

TEST(Codec, FastPackerMatchesPlainOnRandomRows) {
    std::mt19937 random(1234);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t length = 1 + random() % 300;
        const std::size_t following = random() % 4;
        const unsigned symbols = 1 + static_cast<unsigned>(random() % (round % 3 == 0 ? 2 : 6));
        Bytes buffer(length + following);
        // Runs of random lengths make every packet boundary likely.
        for (std::size_t i = 0; i < buffer.size();) {
            const std::uint8_t value = static_cast<std::uint8_t>(random() % symbols);
            for (std::size_t n = 1 + random() % 5; n > 0 && i < buffer.size(); --n) buffer[i++] = value;
        }
        const Bytes row(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        const Bytes tail(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.end());
        const auto [fast, plain] = packBoth(row, tail);
        ASSERT_EQ(fast, plain) << "round " << round;
    }
}

Bytes packImage(const PixelImage& image) {
    Bytes packed(packedBodyBound(static_cast<std::uint64_t>(image.pixelCount)));
    packed.resize(packBody(image, packed.data()));
    return packed;
}

Bytes unpack(const Bytes& packed, std::size_t count) {
    ByteReader reader(packed.data(), packed.size());
    RunDecoderState state;
    Bytes pixels(count);
    for (auto& p : pixels) p = unpackNextPixel(reader, state);
    return pixels;
}

TEST(Codec, BodyShapes) {
    // Width 1: every row is 00 and its pixel, and the body needs no pad byte.
    EXPECT_EQ(packImage(test::pictureOf(1, 3, {7, 7, 7})), (Bytes{0x00, 7, 0x00, 7, 0x00, 7}));
    EXPECT_EQ(packImage(test::pictureOf(3, 1, {1, 2, 3})), (Bytes{0x02, 1, 2, 3}));
    EXPECT_EQ(packImage(test::pictureOf(1, 1, {9})), (Bytes{0x00, 9}));
    // An odd total gets one no-op byte.
    EXPECT_EQ(packImage(test::pictureOf(2, 1, {1, 2})), (Bytes{0x01, 1, 2, 0x80}));
    EXPECT_EQ(packImage(test::pictureOf(4, 2, {5, 5, 5, 5, 1, 2, 3, 4})), (Bytes{0xFD, 5, 0x03, 1, 2, 3, 4, 0x80}));
}

TEST(Codec, RoundTripsRandomPictures) {
    std::mt19937 random(99);
    for (int round = 0; round < 300; ++round) {
        const std::int32_t width = 1 + static_cast<std::int32_t>(random() % 70);
        const std::int32_t height = 1 + static_cast<std::int32_t>(random() % 20);
        const unsigned symbols = 1 + random() % 4;
        Bytes pixels(static_cast<std::size_t>(width * height));
        for (auto& p : pixels) p = static_cast<std::uint8_t>(random() % symbols);
        const PixelImage image = test::pictureOf(width, height, pixels);
        const Bytes packed = packImage(image);
        ASSERT_EQ(packed.size() % 2, 0u);
        ASSERT_LE(packed.size(), 2 * pixels.size());
        // The pad byte, when there is one, is never read: decoding stops at the last pixel.
        ByteReader reader(packed.data(), packed.size());
        RunDecoderState state;
        Bytes decoded(pixels.size());
        unpackPixels(reader, state, decoded.data(), decoded.size());
        ASSERT_EQ(decoded, pixels);
        EXPECT_GE(reader.position() + 1, packed.size());
        EXPECT_EQ(countPackedPixels(packed.data(), packed.size(), UINT64_MAX), pixels.size());
    }
}

struct DecodeCase {
    const char* name;
    Bytes packed;
    std::size_t count;
    Bytes pixels;
};

class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesThePixels) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(unpack(c.packed, c.count), c.pixels);
    // Whole runs at a time, asked for in pieces of every size, give the same.
    for (std::size_t piece = 1; piece <= c.count; ++piece) {
        ByteReader reader(c.packed.data(), c.packed.size());
        RunDecoderState state;
        Bytes pixels(c.count);
        for (std::size_t at = 0; at < c.count; at += piece)
            unpackPixels(reader, state, pixels.data() + at, std::min(piece, c.count - at));
        ASSERT_EQ(pixels, c.pixels) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codec, Decoding,
    testing::Values(
        DecodeCase{"no_op_skipped", {0x80, 0x80, 0x01, 1, 2, 0x80, 0xFF, 3}, 4, {1, 2, 3, 3}},
        DecodeCase{"repeat_of_128", {0x81, 6}, 128, repeated(128, 6)},
        DecodeCase{"literal_of_128", concat({0x7F}, counting(128)), 128, counting(128)},
        DecodeCase{"repeat_spans_rows", {0xFB, 4, 0x00, 1}, 7, {4, 4, 4, 4, 4, 4, 1}},
        DecodeCase{"cut_in_repeat_keeps_value", {0xFB, 4}, 8, {4, 4, 4, 4, 4, 4, 255, 255}},
        DecodeCase{"cut_in_literal_gives_255", {0x04, 1, 2}, 6, {1, 2, 255, 255, 255, 255}},
        DecodeCase{"cut_before_value", {0x00, 3, 0xFD}, 4, {3, 255, 255, 255}},
        DecodeCase{"empty_body", {}, 3, {255, 255, 255}},
        DecodeCase{"no_op_at_end", {0x00, 8, 0x80}, 3, {8, 255, 255}}),
    [](const testing::TestParamInfo<DecodeCase>& param) { return std::string(param.param.name); });

TEST(Codec, WholeRunDecoderMatchesPixelDecoderOnRandomStreams) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes stream(random() % 64);
        for (auto& b : stream) b = static_cast<std::uint8_t>(random());
        const std::size_t count = random() % 400;
        const Bytes expected = unpack(stream, count);
        ByteReader reader(stream.data(), stream.size());
        RunDecoderState state;
        Bytes pixels(count);
        for (std::size_t at = 0; at < count;) {
            const std::size_t piece = std::min<std::size_t>(1 + random() % 50, count - at);
            unpackPixels(reader, state, pixels.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(pixels, expected) << "round " << round;
    }
}

// Long streams go through the decoder's 16-byte blocks, which may write past a packet and read
// past its pixels: packets of every length (no-ops too), cut anywhere, asked for in pieces
// of every size, still give exactly what one pixel at a time gives.
TEST(Codec, BlockDecoderMatchesPixelDecoderOnLongStreams) {
    std::mt19937 random(13);
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const std::size_t packets = random() % 60;
        for (std::size_t i = 0; i < packets; ++i) {
            const std::uint8_t control = static_cast<std::uint8_t>(random());
            stream.push_back(control);
            const std::size_t data = control < 0x80 ? control + 1u : control > 0x80 ? 1u : 0u;
            for (std::size_t k = 0; k < data; ++k) stream.push_back(static_cast<std::uint8_t>(random()));
        }
        stream.resize(stream.size() - std::min<std::size_t>(stream.size(), random() % 3 == 0 ? random() % 100 : 0));
        const std::size_t count = random() % 5000;
        const Bytes expected = unpack(stream, count);
        for (const std::size_t most : {std::size_t{1} << 20, std::size_t{150}, std::size_t{40}}) {
            ByteReader reader(stream.data(), stream.size());
            RunDecoderState state;
            Bytes pixels(count + 32, 0xA5);
            for (std::size_t at = 0; at < count;) {
                const std::size_t piece = std::min<std::size_t>(1 + random() % most, count - at);
                unpackPixels(reader, state, pixels.data() + at, piece);
                at += piece;
            }
            // Nothing is written past the pixels asked for.
            ASSERT_EQ(Bytes(pixels.begin() + static_cast<std::ptrdiff_t>(count), pixels.end()), Bytes(32, 0xA5));
            pixels.resize(count);
            ASSERT_EQ(pixels, expected) << "round " << round << " pieces up to " << most;
        }
    }
}

TEST(Codec, CountsPacketsWhole) {
    // A literal of 5 whose data is cut still counts 5; a no-op counts nothing.
    const Bytes packed = {0x80, 0xFD, 1, 0x04, 1, 2};
    EXPECT_EQ(countPackedPixels(packed.data(), packed.size(), UINT64_MAX), 9u);
    EXPECT_EQ(countPackedPixels(packed.data(), 2, UINT64_MAX), 4u);
    EXPECT_EQ(countPackedPixels(packed.data(), packed.size(), 3), 4u);  // stops once it has enough
}

TEST(Codec, FindsThePacketBoundaryPastAPixelCount) {
    const Bytes packed = {0x80, 0xFD, 1, 0x04, 1, 2, 3, 4, 5, 0x80, 0x00, 9};
    const auto at = [&](std::uint64_t pixels, std::uint64_t size) { return findPacketBoundary(packed.data(), size, pixels); };
    ASSERT_TRUE(at(1, packed.size()));
    EXPECT_EQ(at(1, packed.size())->offset, 3u);  // after the no-op and the repeat of 4
    EXPECT_EQ(at(1, packed.size())->pixels, 4u);
    EXPECT_EQ(at(4, packed.size())->offset, 3u);
    EXPECT_EQ(at(5, packed.size())->offset, 9u);  // the literal counts whole
    EXPECT_EQ(at(5, packed.size())->pixels, 9u);
    EXPECT_EQ(at(10, packed.size())->offset, 12u);  // the no-op before the last packet is walked over
    EXPECT_FALSE(at(11, packed.size()));            // the data ends first
    EXPECT_FALSE(at(5, 7));                         // the literal's data is cut short
    EXPECT_EQ(at(0, packed.size())->offset, 0u);
}

}  // namespace
}  // namespace zelk
