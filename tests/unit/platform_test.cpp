#include "platform/platform.h"

#include "common/failure.h"
#include "platform/digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zelk::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class HostFiles : public testing::Test {
protected:
    void SetUp() override {
        prepareProcess();
        char scratch[] = "/tmp/zelk-platform-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string put(const std::string& name, const Bytes& data) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return path;
    }
    static Bytes get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.push_back(entry.path().filename());
        return out;
    }

    std::string dir_;
};

Bytes pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 >> 7 | 1);
    return data;
}

// Large files are mapped. Cut short by someone else while mapped, they read as zeros past the
// cut instead of ending the process, and say so.
TEST_F(HostFiles, MappedFileCutShortIsNoticed) {
    const Bytes data = pattern(24u << 20);
    const std::string path = put("big.lbm", data);
    {
        const FileBytes file = SourceFile(path).read();
        ASSERT_EQ(file.size(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), file.data()));
        EXPECT_TRUE(file.intact());
    }
    const SourceFile source(path);
    const FileBytes file = source.read();
    ASSERT_EQ(truncate(path.c_str(), 1u << 20), 0);
    std::uint64_t nonZeroPastCut = 0;
    for (std::uint64_t i = 1u << 20; i < file.size(); ++i) nonZeroPastCut += file.data()[i] != 0;
    EXPECT_EQ(nonZeroPastCut, 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + (1u << 20), file.data()));
    EXPECT_FALSE(file.intact());
    EXPECT_FALSE(source.unchanged());
}

TEST_F(HostFiles, SmallFilesAreReadWhole) {
    const Bytes data = pattern(5000);
    const SourceFile source(put("small.lbm", data));
    const FileBytes file = source.read();
    EXPECT_EQ(Bytes(file.data(), file.data() + file.size()), data);
    EXPECT_TRUE(file.intact());
    EXPECT_TRUE(source.unchanged());
}

// A small file is read, not mapped: cut short after it was opened, the read fails instead of
// taking what is left as the whole file.
TEST_F(HostFiles, SmallFileCutShortAfterOpeningFailsToRead) {
    const std::string path = put("small.lbm", pattern(5000));
    const SourceFile source(path);
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    try {
        (void)source.read();
        ADD_FAILURE() << "a short read passed";
    } catch (const ZelkError& error) {
        EXPECT_EQ(error.failure(), Failure::InputOpen);
    }
}

// Content appended after the header's room, with the header put in last, replaces the file
// whole and keeps its permission bits; a replacement dropped before then changes nothing.
TEST_F(HostFiles, ReplacementWritesInOrderThenHeader) {
    const std::string path = put("picture.lbm", pattern(100));
    chmod(path.c_str(), 0640);
    const Bytes first = pattern(10000), second = {1, 2, 3}, header = {'H', 'E', 'A', 'D'};
    {
        const SourceFile source(path);
        FileReplacement replacement(source, header.size());
        replacement.append({{first.data(), first.size()}});
        replacement.append({{second.data(), second.size()}, {first.data(), 7}});
        EXPECT_EQ(get(path), pattern(100));  // untouched until the commit
        replacement.seal({header.data(), header.size()});
        EXPECT_EQ(get(path), pattern(100));
        EXPECT_EQ(names(), std::vector<std::string>{"picture.lbm"});  // no name until the commit
        EXPECT_TRUE(replacement.commit());
    }
    Bytes expected = header;
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), first.begin(), first.begin() + 7);
    EXPECT_EQ(get(path), expected);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"picture.lbm"});

    {
        const SourceFile source(path);
        FileReplacement dropped(source, 0);
        dropped.append({{second.data(), second.size()}});
    }
    EXPECT_EQ(get(path), expected);
    EXPECT_EQ(names(), std::vector<std::string>{"picture.lbm"});
}

// The commit replaces only the file that was read: one changed, replaced or removed since is
// left as it is, and no name is left behind.
TEST_F(HostFiles, CommitRefusesAFileChangedSinceItWasRead) {
    const Bytes newer = pattern(300), content = {7, 7, 7};
    const auto changes = {
        +[](const std::string& path, const Bytes& data) {  // saved again, same size
            std::ofstream(path, std::ios::binary | std::ios::in).write(reinterpret_cast<const char*>(data.data()), 10);
        },
        +[](const std::string& path, const Bytes& data) {  // another file renamed over it
            std::ofstream(path + ".new", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                                  static_cast<std::streamsize>(data.size()));
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        },
    };
    for (const auto change : changes) {
        const std::string path = put("picture.lbm", pattern(300));
        const SourceFile source(path);
        FileReplacement replacement(source, 0);
        replacement.append({{content.data(), content.size()}});
        replacement.seal({});
        change(path, newer);
        const Bytes before = get(path);
        EXPECT_FALSE(replacement.commit());
        EXPECT_EQ(get(path), before);
        EXPECT_EQ(names(), std::vector<std::string>{"picture.lbm"});
    }
    const std::string path = put("gone.lbm", pattern(300));
    const SourceFile source(path);
    FileReplacement replacement(source, 0);
    replacement.seal({});
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_THROW(replacement.commit(), ZelkError);
    EXPECT_EQ(names(), std::vector<std::string>{"picture.lbm"});  // not made again
}

// The file that came out of a commit is read again in pieces of whatever size the host
// gives: its digest must not depend on them.
TEST(Digest, SameValueHoweverTheBytesAreSplit) {
    Bytes bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Digest whole;
    whole.add(bytes.data(), bytes.size());
    const std::size_t pieces[] = {1, 3, 7, 8, 13, 64, 999};
    for (const std::size_t piece : pieces) {
        Digest split;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            split.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(split.value(), whole.value()) << piece;
    }
    Digest other;
    bytes[500] ^= 1;
    other.add(bytes.data(), bytes.size());
    EXPECT_NE(other.value(), whole.value());
}

}  // namespace
}  // namespace zelk::platform
