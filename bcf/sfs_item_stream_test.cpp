#include "bcf/sfs_item_stream.h"

#include "bcf/sfs_reader.h"
#include "bcf/testing/sfs_test_builder.h"

#include <gtest/gtest.h>

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

namespace {

struct Container {
    std::unique_ptr<SFSreader> reader;
    SfsItem* item;
};

// One item "/x" of these bytes, plain in chunks of 544 bytes (payload 512) or
// zlib-compressed in blocks of blockSize bytes.
Container Make(const Bytes& data, bool zlib, uint32_t blockSize = 100) {
    SfsTestBuilder b(544);
    b.File("x", zlib ? MakeCompressedItem(data, blockSize) : data).Reversed();
    Container c;
    c.reader = std::make_unique<SFSreader>(MakeSfsMemorySource(b.Build()));
    c.item = &c.reader->GetFile("/x");
    return c;
}

Bytes Counting(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    return b;
}

// An item stored plain in a compressed container reads as empty; the text
// says how many bytes it holds, not only the 0 it read.
TEST(SfsItemStreamText, PlainItemInACompressedFileNamesItsSize) {
    SfsTestBuilder b(544);
    b.File("a", MakeCompressedItem(Counting(300), 100)).File("b", Counting(1234));
    SFSreader reader(MakeSfsMemorySource(b.Build()));
    SfsItemStream s(reader.GetFile("/b"));
    try {
        s.ReadU32();
        FAIL();
    } catch (const SfsItemStreamException& e) {
        EXPECT_STREQ(e.what(),
                     "SfsItemStream: reading 4 bytes at offset 0 runs past the end of SFS item "
                     "'/b' (0 bytes: its 1234 bytes are stored plain in a compressed file)");
    }
}

class SfsItemStreamModes : public testing::TestWithParam<bool> {};

// A field whose bytes straddle two chunks or two blocks comes out in order.
TEST_P(SfsItemStreamModes, FieldsStraddlePieces) {
    const bool zlib = GetParam();
    const size_t boundary = zlib ? 100 : 512;
    Bytes data = Counting(3 * boundary);
    Put<uint32_t>(data, boundary - 2, 0xDEADBEEF);
    Put<uint16_t>(data, 2 * boundary - 1, 0xCAFE);
    auto c = Make(data, zlib);
    SfsItemStream s(*c.item);
    s.Skip(boundary - 2);
    EXPECT_EQ(s.ReadU32(), 0xDEADBEEFu);
    s.Skip(boundary - 3);
    EXPECT_EQ(s.ReadU16(), 0xCAFE);
    const uint8_t* rest = s.ReadBytes(boundary - 1);
    EXPECT_EQ(Bytes(rest, rest + boundary - 1), Bytes(data.begin() + 2 * boundary + 1, data.end()));
    EXPECT_TRUE(s.AtEnd());
}

// Past the end is an error, never a repeat of the last piece.
TEST_P(SfsItemStreamModes, ReadingPastTheEndFails) {
    const bool zlib = GetParam();
    const Bytes data = Counting(1030);
    auto c = Make(data, zlib);
    {
        SfsItemStream s(*c.item);
        const uint8_t* all = s.ReadBytes(1028);
        EXPECT_EQ(Bytes(all, all + 1028), Bytes(data.begin(), data.end() - 2));
        EXPECT_FALSE(s.AtEnd());
        try {
            s.ReadU32();
            FAIL();
        } catch (const SfsItemStreamException& e) {
            EXPECT_STREQ(e.what(), "SfsItemStream: reading 4 bytes at offset 1028 runs past the "
                                   "end of SFS item '/x' (1030 bytes)");
        }
    }
    {
        SfsItemStream s(*c.item);  // a new stream starts again at the beginning
        EXPECT_EQ(s.ReadU16(), Get<uint16_t>(data, 0));
        s.Skip(1026);
        EXPECT_EQ(s.ReadU16(), Get<uint16_t>(data, 1028));
        EXPECT_TRUE(s.AtEnd());
        EXPECT_THROW(s.Skip(1), SfsItemStreamException);
    }
    {
        SfsItemStream s(*c.item);
        EXPECT_THROW(s.Skip(5000), SfsItemStreamException);
    }
}

INSTANTIATE_TEST_SUITE_P(Stream, SfsItemStreamModes, testing::Bool(),
                         [](const auto& info) { return info.param ? "zlib" : "plain"; });

TEST(SfsItemStream, BuffersOnlyWhatIsNotConsumed) {
    const Bytes data = Counting(200'000);
    auto c = Make(data, true, 4096);
    SfsItemStream s(*c.item);
    EXPECT_EQ(s.Available(), 4096u);  // one refill at construction
    size_t read = 0;
    uint64_t sum = 0;
    while (!s.AtEnd()) {
        sum += *s.ReadBytes(1);
        ++read;
        EXPECT_LE(s.Available(), 4096u);
    }
    EXPECT_EQ(read, data.size());
    uint64_t expected = 0;
    for (uint8_t b : data) {
        expected += b;
    }
    EXPECT_EQ(sum, expected);
}

// Chunks that follow each other in the file are read together, and one
// that does not breaks the run: every layout gives the item's bytes.
TEST(SfsItemStream, PlainChunksInEveryLayout) {
    const Bytes data = Counting(600 * 512 + 77);  // more chunks than one read takes
    for (const int layout : {0, 1, 2}) {
        SCOPED_TRACE(layout);
        SfsTestBuilder b(544);
        b.File("before", Counting(5000));
        b.File("x", data);
        if (layout == 1) b.Reversed();
        if (layout == 2) b.Split();
        b.File("after", Counting(3000));
        SFSreader reader(MakeSfsMemorySource(b.Build()));
        SfsItemStream s(reader.GetFile("/x"));
        Bytes back;
        while (!s.AtEnd()) {
            const size_t n = std::min<size_t>(1000, std::max<size_t>(s.Available(), 1));
            const uint8_t* p = s.ReadBytes(n);
            back.insert(back.end(), p, p + n);
        }
        EXPECT_EQ(back, data);
        EXPECT_EQ(reader.GetFile("/x").ReadAll(true), std::string(data.begin(), data.end()));
    }
}

TEST(SfsItemStream, AnItemWithoutBlocksIsEmpty) {
    SfsTestBuilder b;
    b.File("a", MakeCompressedItem(Counting(10), 100)).File("b", Counting(300));
    SFSreader reader(MakeSfsMemorySource(b.Build()));
    SfsItemStream s(reader.GetFile("/b"));
    EXPECT_TRUE(s.AtEnd());
    EXPECT_THROW(s.ReadU16(), SfsItemStreamException);
}

}  // namespace
