// The compact store against a dense reference: random blocks written and
// read back by region, bin range and byte range, for every element width and
// a table of shapes.

#include "platform/norwel_spectrum/compact_spectrum_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace NorwelSpectrumServer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A dense image of raw element bytes, pixel after pixel.
struct Dense {
    std::size_t element;
    std::uint32_t bins, width, height;
    Bytes values;

    Dense(std::size_t e, std::uint32_t b, std::uint32_t w, std::uint32_t h)
        : element(e), bins(b), width(w), height(h), values(std::size_t(b) * w * h * e) {}

    std::uint8_t* At(std::uint32_t x, std::uint32_t y, std::uint32_t bin) {
        return values.data() + ((std::size_t(y) * width + x) * bins + bin) * element;
    }
    Bytes Read(const ValueRegion& r) {
        Bytes out;
        for (std::uint32_t y = r.top; y < r.bottom; ++y)
            for (std::uint32_t x = r.left; x < r.right; ++x)
                out.insert(out.end(), At(x, y, r.begin),
                           At(x, y, r.begin) + (r.end - r.begin) * element);
        return out;
    }
    void Write(const ValueRegion& r, const Bytes& in) {
        const std::uint8_t* p = in.data();
        const std::size_t n = (r.end - r.begin) * element;
        for (std::uint32_t y = r.top; y < r.bottom; ++y)
            for (std::uint32_t x = r.left; x < r.right; ++x, p += n)
                std::memcpy(At(x, y, r.begin), p, n);
    }
};

struct Shape {
    const char* name;
    std::uint32_t bins, width, height;
    double nonZero;  // share of non-zero values written
    std::size_t maxSparseBandBytes = kMaxSparseBandBytes;
};

const Shape kShapes[] = {
    {"OnePixelOneBin", 1, 1, 1, 0.5},  {"OnePixelManyBins", 4096, 1, 1, 0.05},
    {"FullWidthRow", 64, 300, 1, 0.1}, {"NarrowRowsShareBands", 5, 3, 40, 0.3},
    {"SquareMap", 96, 17, 13, 0.04},   {"NoNonZeroValue", 50, 9, 7, 0.0},
    {"DenseValues", 8, 6, 5, 1.0},     {"DenseOnlyBands", 40, 10, 6, 0.2, 64},
};

ValueRegion RandomRegion(std::mt19937& random, const Shape& s) {
    auto span = [&](std::uint32_t size, std::uint32_t& lo, std::uint32_t& hi) {
        lo = std::uniform_int_distribution<std::uint32_t>(0, size - 1)(random);
        hi = std::uniform_int_distribution<std::uint32_t>(lo + 1, size)(random);
    };
    ValueRegion r;
    span(s.width, r.left, r.right);
    span(s.height, r.top, r.bottom);
    span(s.bins, r.begin, r.end);
    return r;
}

// Values of the element width with the given share of non-zero ones; wide
// elements also get bit patterns a float comparison would mistake for zero
// or for each other (-0.0, NaN).
Bytes RandomValues(std::mt19937& random, std::size_t count, std::size_t element, double nonZero) {
    Bytes out(count * element, 0);
    std::bernoulli_distribution hit(nonZero);
    for (std::size_t i = 0; i < count; ++i) {
        if (!hit(random)) continue;
        std::uint64_t v = random() % 5 == 0 ? random() : 1 + random() % 200;
        if (element == 4 && random() % 7 == 0) {
            const float f = random() % 2 ? -0.0f : std::numeric_limits<float>::quiet_NaN();
            std::memcpy(&v, &f, 4);
        }
        if (element == 8 && random() % 7 == 0) {
            const double d = -0.0;
            std::memcpy(&v, &d, 8);
        }
        if (v == 0) v = 1;
        std::memcpy(out.data() + i * element, &v, element);
    }
    return out;
}

class StoreTest : public ::testing::TestWithParam<std::tuple<Shape, std::size_t>> {};

TEST_P(StoreTest, RandomBlocksReadBackAsTheDenseReference) {
    const auto& [shape, element] = GetParam();
    CompactSpectrumStore store(element, shape.bins, shape.width, shape.height,
                               shape.maxSparseBandBytes);
    Dense dense(element, shape.bins, shape.width, shape.height);
    std::mt19937 random(shape.bins * 31 + shape.width * 7 + unsigned(element));
    const ValueRegion all{0, 0, shape.width, shape.height, 0, shape.bins};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const ValueRegion w = RandomRegion(random, shape);
        // Every fifth block is all zeros, overwriting what was there.
        const double share = round % 5 == 4 ? 0.0 : shape.nonZero;
        const Bytes block = RandomValues(
            random, std::size_t(w.right - w.left) * (w.bottom - w.top) * (w.end - w.begin), element,
            share);
        store.Write(w, block.data());
        dense.Write(w, block);

        const ValueRegion r = RandomRegion(random, shape);
        for (const bool zeroed : {false, true}) {
            Bytes got(dense.Read(r).size(), zeroed ? 0 : 0xAB);
            store.Read(r, got.data(), zeroed);
            ASSERT_EQ(got, dense.Read(r)) << "zeroed " << zeroed;
        }
        // Any byte range, element boundaries or not.
        const std::size_t total = dense.values.size();
        const std::size_t at = random() % total;
        const std::size_t n = 1 + random() % (total - at);
        Bytes bytes(n, 0xCD);
        store.ReadBytes(at, bytes.data(), n);
        ASSERT_EQ(0, std::memcmp(bytes.data(), dense.values.data() + at, n)) << at << "+" << n;
    }
    Bytes whole(dense.values.size(), 0xEE);
    store.ReadBytes(0, whole.data(), whole.size());
    EXPECT_EQ(whole, dense.values);
    Bytes region(dense.values.size());
    store.Read(all, region.data(), false);
    EXPECT_EQ(region, dense.values);
}

// Memory follows the values: zeros written over everything leave nothing
// held, except in bands too large for runs, which stay dense.
TEST_P(StoreTest, ZerosOverEverythingLeaveNothingHeld) {
    const auto& [shape, element] = GetParam();
    CompactSpectrumStore store(element, shape.bins, shape.width, shape.height,
                               shape.maxSparseBandBytes);
    const std::uint64_t empty = store.HeldBytes();
    const ValueRegion all{0, 0, shape.width, shape.height, 0, shape.bins};
    std::mt19937 random(3);
    store.Write(all,
                RandomValues(random, std::size_t(store.Bytes() / element), element, 1.0).data());
    const std::uint64_t full = store.HeldBytes();
    EXPECT_GT(full, empty);
    EXPECT_LE(full, empty + store.Bytes());
    store.Write(all, Bytes(std::size_t(store.Bytes()), 0).data());
    EXPECT_EQ(store.HeldBytes(), shape.maxSparseBandBytes == kMaxSparseBandBytes ? empty : full);
    Bytes back(std::size_t(store.Bytes()), 1);
    store.Read(all, back.data(), false);
    EXPECT_EQ(back, Bytes(back.size(), 0));
}

std::string Name(const ::testing::TestParamInfo<StoreTest::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" +
           std::to_string(8 * std::get<1>(info.param)) + "bit";
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoreTest,
                         ::testing::Combine(::testing::ValuesIn(kShapes),
                                            ::testing::Values(1, 2, 4, 8)),
                         Name);

// Bands are held as runs only where the runs of the worst values still fit
// the 32-bit offsets: one-bin 8-bit pixels take 3 run bytes per dense byte,
// so their bands go dense well below 2^31 dense bytes.  Building such a
// store allocates only its band list.
TEST(StoreFormTest, RunsOnlyWhereTheirOffsetsFit) {
    struct Case {
        std::size_t element;
        std::uint32_t bins, width;
        bool runs;
    };
    const Case cases[] = {
        {1, 1, 1431655765, true},  // 3 x dense is 2^32 - 1
        {1, 1, 1431655766, false},    {1, 1, 1u << 31, false}, {1, 4096, 1u << 19, false},
        {2, 1, (1u << 30) - 1, true}, {2, 1, 1u << 30, false},  // 2 x 2^31 is one past the offsets
        {4, 1, 1u << 29, true},                                 // 1.5 x 2^31
        {8, 1024, 1u << 18, true},                              // 1.25 x 2^31
        {8, 1, 1u << 29, false},                                // 2^32 dense
        {2, 4096, 4096, true},
    };
    for (const Case& c : cases) {
        const CompactSpectrumStore store(c.element, c.bins, c.width, 1);
        EXPECT_EQ(store.HoldsRuns(), c.runs)
            << c.element << "-byte elements, " << c.bins << " bins, width " << c.width;
        EXPECT_EQ(RunsFitOffsets(std::size_t(c.element) * c.bins * c.width, c.element), c.runs);
    }
    EXPECT_FALSE(CompactSpectrumStore(2, 4096, 4096, 1, 1024).HoldsRuns());
}

// ---------------------------------------------------------------- bands

TEST(BandBuilderTest, SparseValuesTakeLittleAndDenseOnesStayDense) {
    constexpr std::uint32_t kBins = 4096;
    // A spectrum of a few peaks: runs cost their values and a few header bytes.
    std::vector<std::uint16_t> pixel(kBins, 0);
    for (std::uint32_t b = 1000; b < 1020; ++b) pixel[b] = std::uint16_t(b);
    pixel[3000] = 7;
    BandBuilder<std::uint16_t> sparse(2, kBins);
    sparse.BeginPixel(1);
    sparse.AddValues(0, kBins, pixel.data());
    const CompactBand a = sparse.Finish();
    EXPECT_EQ(a.GetForm(), CompactBand::Form::Sparse);
    EXPECT_LE(a.Size(), 3 * 4 + 21 * 2 + 8u);
    std::vector<std::uint16_t> back(kBins, 1);
    DecodePixel<std::uint16_t>(a.RunsBegin(0), a.RunsEnd(0), 0, kBins,
                               reinterpret_cast<std::uint8_t*>(back.data()), false);
    EXPECT_EQ(back, std::vector<std::uint16_t>(kBins, 0));
    DecodePixel<std::uint16_t>(a.RunsBegin(1), a.RunsEnd(1), 0, kBins,
                               reinterpret_cast<std::uint8_t*>(back.data()), false);
    EXPECT_EQ(back, pixel);

    // Every value non-zero: runs would cost more than the values themselves.
    std::vector<std::uint8_t> full(64, 9);
    BandBuilder<std::uint8_t> dense(1, 64);
    dense.BeginPixel(0);
    dense.AddValues(0, 64, full.data());
    const CompactBand b = dense.Finish();
    EXPECT_EQ(b.GetForm(), CompactBand::Form::Dense);
    EXPECT_EQ(b.Size(), 64u);
    EXPECT_EQ(0, std::memcmp(b.DenseValues(), full.data(), 64));

    BandBuilder<std::uint32_t> none(3, 10);
    none.BeginPixel(2);
    none.AddValues(0, 0, nullptr);
    EXPECT_EQ(none.Finish().GetForm(), CompactBand::Form::Empty);
}

TEST(BandBuilderTest, SpansInPiecesEncodeLikeOneSpan) {
    // Values added in touching and separate spans, with holes of every
    // length, read back the same as the dense pixel.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        const std::uint32_t bins = 1 + random() % 300;
        std::vector<std::uint8_t> pixel(bins, 0);
        for (auto& v : pixel)
            if (random() % 3 == 0) v = std::uint8_t(1 + random() % 255);
        BandBuilder<std::uint8_t> band(1, bins);
        band.BeginPixel(0);
        for (std::uint32_t at = 0; at < bins;) {
            const std::uint32_t n = std::min<std::uint32_t>(bins - at, 1 + random() % 9);
            band.AddValues(at, n, pixel.data() + at);
            at += n;
            // Bins between spans are zero.
            const std::uint32_t skip =
                std::min<std::uint32_t>(bins - at, random() % 4 == 0 ? random() % 5 : 0);
            std::fill(pixel.begin() + at, pixel.begin() + at + skip, 0);
            at += skip;
        }
        const CompactBand b = band.Finish();
        std::vector<std::uint8_t> back(bins, 0xFF);
        if (b.GetForm() == CompactBand::Form::Sparse)
            DecodePixel<std::uint8_t>(b.RunsBegin(0), b.RunsEnd(0), 0, bins, back.data(), false);
        else if (b.GetForm() == CompactBand::Form::Dense)
            std::memcpy(back.data(), b.DenseValues(), bins);
        else
            std::fill(back.begin(), back.end(), 0);
        ASSERT_EQ(back, pixel) << "round " << round;
    }
}

// Pixels taken from a marked scratch read back as the scratch held them at
// the marks and zero elsewhere, and leave marks and scratch zero: runs of
// marks within a word, across words and through whole words, longer than one
// count byte, marks on zero values, a partial last word, pixels left out, in
// every element width.
template <class U>
void CheckTakeMarked(std::uint32_t bins, std::uint32_t seed) {
    SCOPED_TRACE(std::to_string(sizeof(U)) + " bytes, " + std::to_string(bins) + " bins, seed " +
                 std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t pixels = 5, words = (bins + 63) / 64;
    std::vector<std::vector<U>> expected(pixels, std::vector<U>(bins, 0));
    std::vector<U> scratch(bins + BandBuilder<U>::kTakeSlack, 0);
    std::vector<std::uint64_t> marks(words, 0);
    BandBuilder<U> band(pixels, bins);
    for (std::size_t p = 0; p < pixels; ++p) {
        if (p == 1) continue;  // never taken: stays zero
        // Spans of marks of random lengths, up to a whole pixel; in a long
        // pixel the first after a gap of three varint bytes.
        const std::uint32_t start = bins > (1u << 14) ? (1u << 14) + random() % 5 : random() % 5;
        for (std::uint32_t at = start; at < bins;) {
            const std::uint32_t n = std::min<std::uint32_t>(
                bins - at, random() % 4 == 0 ? 1 + random() % 300 : 1 + random() % 3);
            for (std::uint32_t b = at; b < at + n; ++b) {
                marks[b / 64] |= std::uint64_t(1) << (b % 64);
                const U v = random() % 5 == 0 ? U(0) : U(~U(0) - U(random() % 1000));
                scratch[b] = v;
                expected[p][b] = v;
            }
            at += n + (random() % 3 == 0 ? 0 : 1 + random() % 200);
        }
        band.TakeMarked(p, marks.data(), scratch.data());
        ASSERT_EQ(marks, std::vector<std::uint64_t>(words, 0));
        ASSERT_EQ(scratch, std::vector<U>(scratch.size(), 0));
    }
    const CompactBand b = band.Finish();
    for (std::size_t p = 0; p < pixels; ++p) {
        std::vector<U> back(bins, U(1));
        DecodeBandPixel<U>(b, p, reinterpret_cast<std::uint8_t*>(back.data()));
        ASSERT_EQ(back, expected[p]) << "pixel " << p;
    }
}

TEST(BandBuilderTest, MarkedValuesAreTakenExactly) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed)
        for (const std::uint32_t bins : {4096u, 130u, 64u, 1u, 40000u}) {
            CheckTakeMarked<std::uint8_t>(bins, seed);
            CheckTakeMarked<std::uint16_t>(bins, seed);
            CheckTakeMarked<std::uint32_t>(bins, seed);
            CheckTakeMarked<std::uint64_t>(bins, seed);
        }
}

// ---------------------------------------------------------------- decoding

struct Run {
    std::uint32_t first, count;
};

struct PixelLayout {
    const char* name;
    std::uint32_t bins;
    std::vector<Run> runs;
};

// Runs of every length class the decoder treats apart (shorter and longer
// than its copy pieces), gaps of one, two and three varint bytes, and runs
// at both ends of the pixel, where pieces no longer fit.
const PixelLayout kLayouts[] = {
    {"SingleValuesApart", 300, {{0, 1}, {5, 1}, {40, 1}, {200, 1}, {299, 1}}},
    {"RunsOfEveryLength",
     400,
     {{1, 2}, {10, 7}, {30, 8}, {50, 9}, {70, 16}, {100, 17}, {140, 33}, {200, 3}, {206, 5}}},
    {"LongGaps", 40000, {{3, 2}, {200, 3}, {20000, 5}, {39990, 10}}},
    {"RunsNearTheEnd", 64, {{50, 2}, {55, 1}, {60, 4}}},
    {"OneRunOverEveryBin", 33, {{0, 33}}},
};

template <class U>
class DecodePixelTest : public ::testing::Test {};
using Widths = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
struct WidthName {
    template <class U>
    static std::string GetName(int) {
        return std::to_string(8 * sizeof(U)) + "bit";
    }
};
TYPED_TEST_SUITE(DecodePixelTest, Widths, WidthName);

// Every range of bins that starts and ends at or next to a run boundary,
// into a buffer of exactly its size, zeroed or not, against the dense values.
TYPED_TEST(DecodePixelTest, AnyBinRangeReadsAsTheDenseValues) {
    using U = TypeParam;
    for (const PixelLayout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        std::vector<U> dense(layout.bins, 0);
        std::vector<std::uint32_t> cuts{0, 1, layout.bins - 1, layout.bins};
        for (const Run& run : layout.runs) {
            for (std::uint32_t k = 0; k < run.count; ++k)
                dense[run.first + k] = U(0x9E37 * (run.first + k) + 1) | U(1);
            for (const std::uint32_t cut :
                 {run.first, run.first + 1, run.first + run.count - 1, run.first + run.count})
                cuts.push_back(std::min(cut, layout.bins));
        }
        // The second pixel is empty, so the runs end the band's bytes and a
        // read past them leaves its allocation.
        BandBuilder<U> builder(2, layout.bins);
        builder.BeginPixel(0);
        builder.AddValues(0, layout.bins, dense.data());
        const CompactBand band = builder.Finish();
        ASSERT_EQ(band.GetForm(), CompactBand::Form::Sparse);
        for (const std::uint32_t begin : cuts)
            for (const std::uint32_t end : cuts) {
                if (begin > end) continue;
                for (const bool zeroed : {false, true}) {
                    std::vector<U> got(end - begin, zeroed ? U(0) : U(0xA5A5A5A5A5A5A5A5ull));
                    DecodePixel<U>(band.RunsBegin(0), band.RunsEnd(0), begin, end,
                                   reinterpret_cast<std::uint8_t*>(got.data()), zeroed);
                    ASSERT_EQ(got, std::vector<U>(dense.begin() + begin, dense.begin() + end))
                        << "bins " << begin << "-" << end << " zeroed " << zeroed;
                }
            }
    }
}

TEST(StoreBandTest, ReplaceBandTakesOnlyBandsOfItsShape) {
    CompactSpectrumStore store(2, 4096, 3, 2);
    ASSERT_EQ(store.RowsPerBand(), 1u);
    std::vector<std::uint16_t> pixel(4096, 0);
    pixel[5] = 42;
    BandBuilder<std::uint16_t> row(3, 4096);
    row.BeginPixel(2);
    row.AddValues(0, 4096, pixel.data());
    CompactBand band = row.Finish();
    EXPECT_FALSE(store.ReplaceBand(2, std::move(band)));  // no such band
    BandBuilder<std::uint16_t> narrow(2, 4096);
    EXPECT_FALSE(store.ReplaceBand(0, narrow.Finish()));  // two pixels, not three
    BandBuilder<std::uint8_t> bytes(3, 4096);
    EXPECT_FALSE(store.ReplaceBand(0, bytes.Finish()));  // 8-bit values
    BandBuilder<std::uint16_t> again(3, 4096);
    again.BeginPixel(2);
    again.AddValues(0, 4096, pixel.data());
    ASSERT_TRUE(store.ReplaceBand(1, again.Finish()));
    std::uint16_t v = 0;
    store.Read(ValueRegion{2, 1, 3, 2, 5, 6}, reinterpret_cast<std::uint8_t*>(&v), false);
    EXPECT_EQ(v, 42);
    store.Read(ValueRegion{2, 0, 3, 1, 5, 6}, reinterpret_cast<std::uint8_t*>(&v), false);
    EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace NorwelSpectrumServer
