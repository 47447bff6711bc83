/*
 * Exercises CompressedCellTable through its public calls. Tables are built empty or from a payload
 * read off memory, seekable and forward-only streams. Changes made through CachedRow reach the
 * cells only on Flush, or when another row evicts their slot. Short, damaged or too-wide data is
 * refused. In the expected 8-bit cell bytes, a 0x00 followed by n stands for n + 1 zeros and any
 * other byte is a value, so width 4 holding {0, 9, 0, 0} is coded 00 00 09 00 01.
 */
#include "imaging/spectrum/compressed_cell_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/testing/stream_test_support.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/multi_threaded_pool.h"
#include "imaging/thread/thread_pool.h"

namespace {

using namespace Norwel::Imaging::Spectrum;
using Norwel::Imaging::Thread::MultiThreadedPool;
using Norwel::Imaging::Thread::SingleThreadedPool;
using Bytes = std::vector<unsigned char>;

// Cells read from three kinds of stream: bytes in memory, a stream that
// can seek, and one that cannot.
enum class Source { Memory, Seekable, OneWay };

// Gives the table one istream over a private copy of the bytes, read through the buffer the Source
// picks; bytes_ is declared first, so the three buffers built from it see it already filled.
class SourceStream {
public:
    SourceStream(Source source, const std::string& bytes)
        : bytes_(bytes), memory_(bytes_.data(), bytes_.size()), seekable_(bytes_), one_way_(bytes_),
          in_(Buffer(source)) {}
    std::istream& In() { return in_; }
    // Bytes consumed: the copy's size less what the chosen buffer still reports as available, so
    // bytes left after the cells count as not taken.
    std::size_t Taken() { return bytes_.size() - std::size_t(in_.rdbuf()->in_avail()); }

private:
    std::streambuf* Buffer(Source source) {
        if (source == Source::Memory) return &memory_;
        if (source == Source::Seekable) return seekable_.rdbuf();
        return &one_way_;
    }

    std::string bytes_;
    MemoryReadBuffer memory_;
    std::istringstream seekable_;
    Testing::ForwardOnlyBuffer one_way_;
    std::istream in_;
};

// Each stream-reading test runs once per source kind.
constexpr Source kSources[] = {Source::Memory, Source::Seekable, Source::OneWay};

// A cell without data gives an empty vector, the same as a zero-length one.
Bytes CellBytes(const CompressedCellTable& t, int row, int bin) {
    const auto c = t.GetCell(row, bin);
    return c.data ? Bytes(c.data, c.data + c.length) : Bytes{};
}

// Size is {width, height}: 3 rows x 4 bins give 12 cells, none with data; a Flush with nothing
// changed must not allocate the cache.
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

// Width 4, 8-bit: setting value 1 of row 1 bin 2 gives {0, 9, 0, 0}, coded as one zero (00 00),
// the 9, then two zeros (00 01).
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
    // The slot is unchanged since the last Flush, so a second Flush must keep the stored block
    // rather than write a new one.
    t.Flush();
    EXPECT_EQ(t.GetCell(1, 2).data, stored);
    // Loaded again and changed: the old block goes, the new stream comes.
    t.CachedRow(1, 2, 0)[3] = 4;
    t.Flush();
    // Now {0, 9, 0, 4}: one zero, the 9, one zero, the 4.
    EXPECT_EQ(CellBytes(t, 1, 2), (Bytes{0x00, 0x00, 0x09, 0x00, 0x00, 0x04}));
}

TEST(CompressedCellTable, CellsSharingASlotEvictEachOther) {
    SingleThreadedPool pool;
    // Width 2, height 100, one bin; kSlotsPerBin is 40, which is why row 40 is the first row to
    // collide with row 0.
    CompressedCellTable t(pool, {2, 100}, 1, SpectrumEncoding::UInt8);
    t.CachedRow(0, 0, 0)[0] = 5;
    EXPECT_EQ(t.GetCell(0, 0).data, nullptr);
    // Row 40 maps to slot 0 as well: loading it writes row 0 back.
    t.CachedRow(40, 0, 0)[1] = 6;
    // Row 0 held {5, 0}: the value 5, then one zero (00 00).
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x05, 0x00, 0x00}));
    EXPECT_EQ(t.GetCell(40, 0).data, nullptr);
    // Row 39 has its own slot.
    t.CachedRow(39, 0, 0)[0] = 7;
    EXPECT_EQ(t.GetCell(40, 0).data, nullptr);
    t.Flush();
    // Rows 40 and 39 were both still cached, so it is this Flush that writes them.
    EXPECT_EQ(CellBytes(t, 40, 0), (Bytes{0x00, 0x00, 0x06}));
    EXPECT_EQ(CellBytes(t, 39, 0), (Bytes{0x07, 0x00, 0x00}));
    // Row 0 comes back from its stream.
    EXPECT_EQ(t.CachedRow(0, 0, 0)[0], 5);
}

// Caching a row and changing nothing still writes it back: three zeros of width 3 become the
// single run 00 02.
TEST(CompressedCellTable, UnchangedZeroRowIsStoredAsStream) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {3, 1}, 1, SpectrumEncoding::UInt8);
    t.CachedRow(0, 0, 0);
    t.Flush();
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x00, 0x02}));
}

// Width 0 gives a stream of no bytes, which is stored as a null cell of length 0, not as an
// allocated block.
TEST(CompressedCellTable, ZeroWidthStoresEmptyCells) {
    SingleThreadedPool pool;
    CompressedCellTable t(pool, {0, 2}, 2, SpectrumEncoding::Double);
    t.CachedRow(1, 1, 0);
    t.Flush();
    EXPECT_EQ(t.GetCell(1, 1).length, 0);
    EXPECT_EQ(t.GetCell(1, 1).data, nullptr);
}

// Length bytes 02 00 (little-endian 2), then the run; decoding it into the cache must throw.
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
    // The failed load left no slot claimed, so Flush leaves the cell's original bytes in place.
    t.Flush();
    EXPECT_EQ(CellBytes(t, 0, 0), (Bytes{0x00, 0x07}));
}

// Width 4, height 1, two bins, so two cells are needed. The payloads end with no length at all,
// inside the first length, inside the second cell's stream (3 bytes claimed, 2 given), and inside
// the second length.
TEST(CompressedCellTable, ShortStreamRefused) {
    SingleThreadedPool pool;
    for (const Source source : kSources)
        // The last one's first cell takes the bytes the second one's length needs.
        for (const std::string& payload :
             {std::string(""), std::string("\x00", 1), std::string("\x00\x00\x03\x00\x01\x02", 6),
              std::string("\x03\x00\x01\x02\x03\x00", 6)}) {
            SourceStream in(source, payload);
            try {
                CompressedCellTable t(pool, {4, 1}, 2, SpectrumEncoding::UInt8, &in.In());
                ADD_FAILURE() << int(source) << " " << payload.size();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "CompressedSpectrumImage: Could not read all data from file");
            }
        }
}

// A payload of 8-bit rows of mixed density: empty cells, short ones that share
// load blocks, and long ones, over many load blocks.
struct MixedPayload {
    // 6000 values per cell and 12 x 25 = 300 cells; a fully dense 8-bit row codes every value,
    // giving cells of about 6000 bytes, well past 4096.
    static constexpr int kWidth = 6000, kHeight = 12, kBins = 25;
    std::vector<Bytes> rows;   // decoded values per cell
    std::vector<Bytes> cells;  // stream per cell, empty for a cell without data
    std::string bytes;
    std::vector<std::size_t> cell_offsets;  // where each cell's stream begins

    // Fixed seed 11 makes the payload the same on every run. Each cell picks one of five
    // densities; density 0 writes a length of 0 and no stream, while the other densities compress
    // even a row that came out all zero.
    MixedPayload() {
        std::mt19937 rng(11);
        const double densities[] = {0.0, 0.0005, 0.01, 0.3, 1.0};
        Bytes out(ZreCompressBound(kWidth, 1));
        for (int i = 0; i < kHeight * kBins; ++i) {
            const double density = densities[rng() % 5];
            Bytes row(kWidth, 0);
            for (auto& v : row)
                if (std::uniform_real_distribution<>(0, 1)(rng) < density)
                    v = static_cast<unsigned char>(1 + rng() % 255);
            const std::size_t n =
                density == 0.0 ? 0 : ZreCompress(row.data(), 1, kWidth, out.data());
            // Length as two little-endian bytes, then the stream; cell_offsets records where the
            // stream starts, just past its length.
            bytes.push_back(char(n & 0xFF));
            bytes.push_back(char(n >> 8));
            cell_offsets.push_back(bytes.size());
            bytes.append(reinterpret_cast<const char*>(out.data()), n);
            rows.push_back(density == 0.0 ? Bytes(kWidth, 0) : row);
            cells.emplace_back(out.begin(), out.begin() + std::ptrdiff_t(n));
        }
    }
};

class LoadedCells : public testing::TestWithParam<Source> {};

TEST_P(LoadedCells, ShareFewBlocksAndWriteBackKeepsTheRest) {
    const MixedPayload p;
    // Rows are set up on the workers of a pool that has some.
    MultiThreadedPool pool(3);
    SourceStream in(GetParam(), p.bytes + "after");
    auto t = std::make_unique<CompressedCellTable>(
        pool, Norwel::Imaging::size_2d<int>{p.kWidth, p.kHeight}, p.kBins, SpectrumEncoding::UInt8,
        &in.In());
    EXPECT_EQ(in.Taken(), p.bytes.size());  // the bytes after the cells are left
    std::size_t short_cells = 0;
    for (std::size_t i = 0; i < t->CellCount(); ++i) {
        const auto c = t->GetCell(i);
        ASSERT_EQ(c.length, p.cells[i].size()) << i;
        EXPECT_EQ(c.data == nullptr, p.cells[i].empty()) << i;
        if (c.data) {
            EXPECT_TRUE(std::equal(c.data, c.data + c.length, p.cells[i].begin())) << i;
        }
        // Cells of 1 to 4096 bytes count as short, the ones load blocks are expected to share.
        short_cells += c.length != 0 && c.length <= 4096;
    }
    ASSERT_GT(short_cells, 20u);
    // Fewer than one load block per four short cells shows that short cells are packed together
    // rather than given an allocation each.
    EXPECT_LT(t->LoadBlockCount(), short_cells / 4);

    // Change some cells of every kind (the cache maps bins apart for height 12).
    std::vector<Bytes> expected = p.rows;
    // Bins 0, 3, ..., 24 with row = bin % 12 give nine cells, e.g. bin 15 at row 3. Each is
    // checked against its decoded values, then value number bin is raised by one, wrapping at 255
    // alike on both sides.
    for (int bin = 0; bin < p.kBins; bin += 3) {
        const int row = bin % p.kHeight;
        const std::size_t i = t->CellIndex(row, bin);
        unsigned char* values = t->CachedRow(row, bin, 0);
        ASSERT_TRUE(std::equal(values, values + p.kWidth, expected[i].begin())) << i;
        values[bin] = static_cast<unsigned char>(values[bin] + 1);
        ++expected[i][std::size_t(bin)];
    }
    t->Flush();
    // Reading every cell through the cache after Flush checks both the written-back cells and the
    // loaded cells left untouched.
    for (int row = 0; row < p.kHeight; ++row)
        for (int bin = 0; bin < p.kBins; ++bin) {
            const std::size_t i = t->CellIndex(row, bin);
            const unsigned char* values = t->CachedRow(row, bin, 0);
            EXPECT_TRUE(std::equal(values, values + p.kWidth, expected[i].begin())) << i;
        }
    t->Flush();
    // A written-back cell replaced once more frees its own block (ASan checks).
    t->SetCell(0, 0, nullptr, 0);
    EXPECT_EQ(t->GetCell(0, 0).data, nullptr);
    t.reset();
}

TEST_P(LoadedCells, PayloadCutAnywhereIsRefused) {
    const MixedPayload p;
    SingleThreadedPool pool;
    // The cuts are one byte short of the whole payload and, for every 37th cell, one byte before
    // its stream (inside its length) and halfway through a non-empty stream.
    std::vector<std::size_t> cuts{p.bytes.size() - 1};
    for (std::size_t i = 1; i < p.cells.size(); i += 37) {
        cuts.push_back(p.cell_offsets[i] - 1);  // inside a length
        if (!p.cells[i].empty())
            cuts.push_back(p.cell_offsets[i] + p.cells[i].size() / 2);  // inside a stream
    }
    for (const std::size_t cut : cuts) {
        SourceStream in(GetParam(), p.bytes.substr(0, cut));
        try {
            CompressedCellTable t(pool, {p.kWidth, p.kHeight}, p.kBins, SpectrumEncoding::UInt8,
                                  &in.In());
            ADD_FAILURE() << cut;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CompressedSpectrumImage: Could not read all data from file")
                << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FromEverySource, LoadedCells, testing::ValuesIn(kSources));

TEST(CompressedCellTable, HugeClaimOverShortStreamFailsWithoutAllocating) {
    SingleThreadedPool pool;
    for (const Source source : kSources) {
        // The stream holds only one cell, of length 0.
        SourceStream in(source, std::string("\x00\x00", 2));
        // 65535 x 65536 cells claimed: refused after reading what is there.
        EXPECT_THROW(
            CompressedCellTable(pool, {65535, 65535}, 65536, SpectrumEncoding::Double, &in.In()),
            std::runtime_error);
    }
}

TEST(CompressedCellTable, WidthsBeyondTheCellLimitAreReadOnly) {
    SingleThreadedPool pool;
    struct Case {
        SpectrumEncoding enc;
        int widest;
    };
    // Each widest value is the largest width with width x (sample bytes + 0.5) <= 65535, e.g.
    // 43690 x 1.5 = 65535 for UInt8 and 7710 x 8.5 = 65535 for Double; one more is too wide.
    for (auto c : {Case{SpectrumEncoding::UInt8, 43690}, Case{SpectrumEncoding::UInt16, 26214},
                   Case{SpectrumEncoding::UInt32, 14563}, Case{SpectrumEncoding::Float, 14563},
                   Case{SpectrumEncoding::Double, 7710}}) {
        CompressedCellTable ok(pool, {c.widest, 1}, 1, c.enc);
        EXPECT_NO_THROW(ok.CheckWritable(0));
        CompressedCellTable wide(pool, {c.widest + 1, 1}, 1, c.enc);
        EXPECT_THROW(wide.CheckWritable(0), std::runtime_error);
        // CachedRow runs the same check before allocating, so the failed call leaves no cache.
        EXPECT_THROW(wide.CachedRow(0, 0, 0), std::runtime_error);
        EXPECT_FALSE(wide.CacheAllocated());
    }
    CompressedCellTable t(pool, {4, 1}, 1, SpectrumEncoding::UInt8);
    // Row 65535 is past kMaxCachedRow.
    EXPECT_THROW(t.CheckWritable(65535), std::runtime_error);
    // With height 1 and one bin, row 1 and bin 1 are out of range, which throws invalid_argument
    // rather than runtime_error.
    EXPECT_THROW(t.CachedRow(1, 0, 0), std::invalid_argument);
    EXPECT_THROW(t.CachedRow(0, 1, 0), std::invalid_argument);
}

}  // namespace
