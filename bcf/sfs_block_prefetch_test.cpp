// A compressed item read with its blocks inflated on several threads gives
// the bytes and the error of the sequential read, at the same place.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <typeinfo>

#include "bcf/sfs_item_stream.h"
#include "bcf/sfs_reader.h"
#include "bcf/testing/sfs_test_builder.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using Testing::Bytes;

constexpr uint32_t kBlock = 100;

Bytes Counting(size_t size, unsigned step) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * step + i / 256);
    return b;
}

// Good blocks, then what the case appends.
struct Case {
    const char* name;
    void (*damage)(Bytes& item);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void AppendGood(Bytes& item, unsigned blocks) {
    for (unsigned i = 0; i < blocks; ++i)
        Testing::AppendRawBlock(item, Testing::Deflate(Counting(kBlock, 3 + i), false));
}

const Case kCases[] = {
    {"whole", [](Bytes&) {}},
    {"garbage_block",
     [](Bytes& item) {
         Testing::AppendRawBlock(item, Bytes(40, 0xAB));
         AppendGood(item, 9);
     }},
    {"block_larger_than_declared",
     [](Bytes& item) {
         Testing::AppendRawBlock(item, Testing::Deflate(Counting(kBlock + 1, 5), false));
         AppendGood(item, 3);
     }},
    {"truncated_block",
     [](Bytes& item) {
         Bytes cut = Testing::Deflate(Counting(kBlock, 9), false);
         cut.resize(cut.size() - 3);
         Testing::AppendRawBlock(item, cut);
         AppendGood(item, 2);
     }},
    {"empty_block",
     [](Bytes& item) {
         Testing::AppendRawBlock(item, {});
         AppendGood(item, 2);
     }},
    {"block_past_the_item",
     [](Bytes& item) {
         AppendGood(item, 1);
         // The last block claims more bytes than the item holds.
         const size_t header =
             item.size() - Testing::Deflate(Counting(kBlock, 3), false).size() - 16;
         Testing::Put<uint32_t>(item, header, 1u << 20);
     }},
    {"thousands_of_tiny_blocks_then_garbage",
     [](Bytes& item) {
         // More blocks than one batch takes, then a block that fails inside a batch.
         for (int i = 0; i < 5000; ++i)
             Testing::AppendRawBlock(item, Testing::Deflate(Bytes(i % 3, std::uint8_t(i)), false));
         Testing::AppendRawBlock(item, Bytes(40, 0xAB));
         AppendGood(item, 2);
     }},
    {"more_blocks_counted_than_stored",
     [](Bytes& item) { Testing::Put<uint32_t>(item, 12, Testing::Get<uint32_t>(item, 12) + 3); }},
};

// The bytes read in pieces of `piece` until the end, and the error met.
std::string ReadAll(SfsItem& item, unsigned threads, size_t piece) {
    std::string out;
    try {
        Thread::StageThreads stages;
        SfsItemStream s(item, Thread::StageLoan(stages, threads));
        while (!s.AtEnd()) {
            const size_t n = std::min(piece, std::max<size_t>(s.Available(), 1));
            const uint8_t* p = s.ReadBytes(n);
            out.append(reinterpret_cast<const char*>(p), n);
        }
        out += "|end";
    } catch (const std::exception& e) {
        out += std::string("|") + typeid(e).name() + ": " + e.what();
    }
    return out;
}

class SfsBlockPrefetch : public ::testing::TestWithParam<Case> {};

TEST_P(SfsBlockPrefetch, ReadsAsTheSequentialStream) {
    Bytes item = Testing::MakeCompressedItem(Counting(37 * kBlock + 11, 7), kBlock);
    GetParam().damage(item);
    Testing::SfsTestBuilder b(544);
    b.File("x", item);
    SFSreader reader(MakeSfsMemorySource(b.Build()));
    SfsItem& x = reader.GetFile("/x");
    for (const size_t piece : {size_t(1), size_t(77), size_t(1000)}) {
        const std::string expected = ReadAll(x, 1, piece);
        EXPECT_EQ(expected.ends_with("|end"), std::string(GetParam().name) == "whole");
        for (const unsigned threads : {2u, 5u})
            EXPECT_EQ(ReadAll(x, threads, piece), expected)
                << threads << " threads, pieces of " << piece;
    }
    // A stream left before its end stops its threads.
    Thread::StageThreads stages;
    SfsItemStream partial(x, Thread::StageLoan(stages, 4));
    EXPECT_NO_THROW(partial.ReadBytes(10));
}

// Once told the reader needs no more, the stream reads no block more: what
// it holds still reads, a read past that fails and says why.
TEST(SfsBlockPrefetchStop, ReadsNothingMoreOnceStopped) {
    const Bytes data = Counting(40 * kBlock, 11);
    Testing::SfsTestBuilder b(544);
    b.File("x", Testing::MakeCompressedItem(data, kBlock));
    SFSreader reader(MakeSfsMemorySource(b.Build()));
    SfsItem& x = reader.GetFile("/x");
    Thread::StageThreads stages;
    for (const unsigned threads : {1u, 4u}) {
        SfsItemStream s(x, Thread::StageLoan(stages, threads));
        const uint8_t* p = s.ReadBytes(kBlock / 2);
        EXPECT_TRUE(std::equal(p, p + kBlock / 2, data.begin())) << threads;
        s.StopReadingAhead();
        EXPECT_EQ(s.Available(), kBlock / 2) << threads;
        p = s.ReadBytes(kBlock / 2);
        EXPECT_TRUE(std::equal(p, p + kBlock / 2, data.begin() + kBlock / 2)) << threads;
        if (threads == 1) {
            // Without read-ahead there is nothing to stop.
            EXPECT_NO_THROW(s.ReadBytes(kBlock));
            continue;
        }
        try {
            s.ReadBytes(kBlock);
            ADD_FAILURE() << "read on after the stop";
        } catch (const SfsItemStreamException& e) {
            EXPECT_STREQ(e.what(),
                         "SfsItemStream: block 1 of SFS item '/x' was not read: reading stopped");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Items, SfsBlockPrefetch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
