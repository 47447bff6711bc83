#include "imaging/spectrum/compressed_cell_table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "imaging/thread/thread_pool.h"

namespace {

using namespace Norwel::Imaging::Spectrum;
using Norwel::Imaging::Thread::SingleThreadedPool;
using Bytes = std::vector<unsigned char>;

Bytes CellBytes(const CompressedCellTable& t, int row, int bin) {
    const auto c = t.GetCell(row, bin);
    return c.data ? Bytes(c.data, c.data + c.length) : Bytes{};
}

TEST(CompressedCellTable, NewTableIsZeroAndFlushChangesNothing) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {5, 3}, 4, SpectrumEncoding::UInt16);
    ASSERT_EQ(t.CellCount(), 12u);
    for (std::size_t i = 0; i < t.CellCount(); ++i) {
        EXPECT_EQ(t.GetCell(i).data, nullptr);
        EXPECT_EQ(t.GetCell(i).length, 0);
    }
    t.Flush();
    EXPECT_FALSE(t.CacheAllocated());
    EXPECT_EQ(t.GetCell(2, 3).data, nullptr);
}

TEST(CompressedCellTable, ChangeIsWrittenBackOnFlushOnce) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {4, 2}, 3, SpectrumEncoding::UInt8);
    unsigned char* row = t.CachedRow(1, 2, 0);
    EXPECT_TRUE(t.CacheAllocated());
    row[1] = 9;
    EXPECT_EQ(t.GetCell(1, 2).data, nullptr);  // still only in the cache
    t.Flush();
    EXPECT_EQ(CellBytes(t, 1, 2), (Bytes{0x00, 0x00, 0x09, 0x00, 0x01}));
    const unsigned char* stored = t.GetCell(1, 2).data;
    t.Flush();
    EXPECT_EQ(t.GetCell(1, 2).data, stored);
    // Loaded again and changed: the old block goes, the new stream comes.
    t.CachedRow(1, 2, 0)[3] = 4;
    t.Flush();
    EXPECT_EQ(CellBytes(t, 1, 2), (Bytes{0x00, 0x00, 0x09, 0x00, 0x00, 0x04}));
}

TEST(CompressedCellTable, CellsSharingASlotEvictEachOther) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {2, 100}, 1, SpectrumEncoding::UInt8);
    t.CachedRow(0, 0, 0)[0] = 5;
    EXPECT_EQ(t.GetCell(0, 0).data, nullptr);
    // Row 40 maps to slot 0 as well: loading it writes row 0 back.
    t.CachedRow(40, 0, 0)[1] = 6;
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x05, 0x00, 0x00}));
    EXPECT_EQ(t.GetCell(40, 0).data, nullptr);
    // Row 39 has its own slot.
    t.CachedRow(39, 0, 0)[0] = 7;
    EXPECT_EQ(t.GetCell(40, 0).data, nullptr);
    t.Flush();
    EXPECT_EQ(CellBytes(t, 40, 0), (Bytes{0x00, 0x00, 0x06}));
    EXPECT_EQ(CellBytes(t, 39, 0), (Bytes{0x07, 0x00, 0x00}));
    // Row 0 comes back from its stream.
    EXPECT_EQ(t.CachedRow(0, 0, 0)[0], 5);
}

TEST(CompressedCellTable, UnchangedZeroRowIsStoredAsStream) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {3, 1}, 1, SpectrumEncoding::UInt8);
    t.CachedRow(0, 0, 0);
    t.Flush();
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x00, 0x02}));
}

TEST(CompressedCellTable, ZeroWidthStoresEmptyCells) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {0, 2}, 2, SpectrumEncoding::Double);
    t.CachedRow(1, 1, 0);
    t.Flush();
    EXPECT_EQ(t.GetCell(1, 1).length, 0);
    EXPECT_EQ(t.GetCell(1, 1).data, nullptr);
}

TEST(CompressedCellTable, DamagedCellFailsAndLeavesSlotFree) {
    SingleThreadedPool pool;
    const std::string payload("\x02\x00\x00\x07", 4);  // one cell: a run of 8 for width 3
    std::istringstream in(payload);
    CompressedCellTable t(pool, {3, 1}, 1, SpectrumEncoding::UInt8, &in);
    try {
        t.CachedRow(0, 0, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ZreDecompress(): decompressed 8 instead of 3 symbols\n");
    }
    t.Flush();
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x00, 0x07}));
}

TEST(CompressedCellTable, ShortStreamRefused) {
    SingleThreadedPool pool;
    for (const std::string& payload : {std::string(""), std::string("\x00", 1),
                                      std::string("\x00\x00\x03\x00\x01\x02", 6)}) {
        std::istringstream in(payload);
        try {
            CompressedCellTable t(pool, {4, 1}, 2, SpectrumEncoding::UInt8, &in);
            ADD_FAILURE() << payload.size();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CompressedSpectrumImage: Could not read all data from file");
        }
    }
}

TEST(CompressedCellTable, HugeClaimOverShortStreamFailsWithoutAllocating) {
    SingleThreadedPool pool;
    std::istringstream in(std::string("\x00\x00", 2));
    // 65535 x 65536 cells claimed: refused after reading what is there.
    EXPECT_THROW(CompressedCellTable(pool, {65535, 65535}, 65536, SpectrumEncoding::Double, &in),
                 std::runtime_error);
}

TEST(CompressedCellTable, WidthsBeyondTheCellLimitAreReadOnly) {
    SingleThreadedPool pool;
    struct Case { SpectrumEncoding enc; int widest; };
    for (auto c : {Case{SpectrumEncoding::UInt8, 43690}, Case{SpectrumEncoding::UInt16, 26214},
                   Case{SpectrumEncoding::UInt32, 14563}, Case{SpectrumEncoding::Float, 14563},
                   Case{SpectrumEncoding::Double, 7710}}) {
        CompressedCellTable ok(pool, {c.widest, 1}, 1, c.enc);
        EXPECT_NO_THROW(ok.CheckWritable(0));
        CompressedCellTable wide(pool, {c.widest + 1, 1}, 1, c.enc);
        EXPECT_THROW(wide.CheckWritable(0), std::runtime_error);
        EXPECT_THROW(wide.CachedRow(0, 0, 0), std::runtime_error);
        EXPECT_FALSE(wide.CacheAllocated());
    }
    CompressedCellTable t(pool, {4, 1}, 1, SpectrumEncoding::UInt8);
    EXPECT_THROW(t.CheckWritable(65535), std::runtime_error);
    EXPECT_THROW(t.CachedRow(1, 0, 0), std::invalid_argument);
    EXPECT_THROW(t.CachedRow(0, 1, 0), std::invalid_argument);
}

} // namespace
