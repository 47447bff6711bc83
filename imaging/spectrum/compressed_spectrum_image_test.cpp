/*
 * Unit tests of the dense and sparse access paths of CompressedSpectrumImage. New images read zero
 * in all five encodings, cells load from a stream, and a short stream or a bad shape is refused.
 * SetSlice converts between encodings and changes only its area and bins. GetData agrees across
 * sub-areas, bin ranges and pools, and it fills reuse blocks. Row extraction into bin-major and
 * pixel-major sparse matrices matches the dense data, and damaged cells raise errors on the sparse
 * and write paths. Helpers build dense blocks and fill them with small random values, and the
 * fixture makes images on a single-threaded pool, optionally reading cells from a stream.
 */
#include "imaging/spectrum/compressed_spectrum_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/spectrum/testing/compressed_spectrum_image_test_access.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;
using Norwel::Imaging::Thread::MultiThreadedPool;
using Norwel::Imaging::Thread::SingleThreadedPool;

// A dense block of the given encoding with its own storage.
dynamic_spectrum_image_ref MakeBlock(SpectrumEncoding enc, int width, int height, int bins) {
    // The area covers the full block and all bins, and with no block to reuse, new storage is
    // allocated.
    return PrepareDataBlock({0, 0, width, height}, {0, bins}, nullptr, enc, {}, {width, height},
                            bins);
}

// Random small values (exact in every type) at the given density.
template <typename T>
void FillRandom(const dynamic_spectrum_image_ref& block, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    auto view = block.get_spectrum_image_data<T>();
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x)
            for (int b = 0; b < view.bins; ++b)
                view.at(x, y, b) = u(rng) < density ? T(1 + rng() % 200) : T(0);
}

template <typename T>
T At(const dynamic_spectrum_image_ref& block, int x, int y, int b) {
    return block.get_spectrum_image_data<T>().at(x, y, b);
}

struct Shape {
    int width, height, bins;
};

class CompressedImageTest : public ::testing::Test {
protected:
    SingleThreadedPool pool;

    std::unique_ptr<CompressedSpectrumImage> Make(SpectrumEncoding enc, Shape s,
                                                  std::istream* in = nullptr) {
        return std::make_unique<CompressedSpectrumImage>(
            pool, enc, s.bins, size_2d<int>{s.width, s.height}, spectrum_info{}, in);
    }

    // An 8-bit image of the given shape filled with random data; returns the block.
    dynamic_spectrum_image_ref FillImage(CompressedSpectrumImage& image, double density,
                                         unsigned seed) {
        const auto size = image.GetSize();
        // The block takes the image's own encoding, and FillRandom is dispatched on that element
        // type.
        auto block = MakeBlock(image.GetEncoding(), size.width, size.height, image.GetBinCount());
        DispatchEncoding(image.GetEncoding(), [&](auto t) {
            FillRandom<typename decltype(t)::type>(block, density, seed);
        });
        // One slice writes the whole image, so the returned block is the truth for later reads.
        image.SetSlice({0, 0, size.width, size.height}, {0, image.GetBinCount()}, block);
        return block;
    }
};

TEST_F(CompressedImageTest, NewImageReadsZeroInEveryEncoding) {
    // Encodings 0 to 4 are accepted, and the constructor refuses 5.
    for (int e = 0; e < 5; ++e) {
        auto image = Make(SpectrumEncoding(e), {3, 2, 4});
        EXPECT_EQ(image->GetHeader().kind, SpectrumKind::Map);
        EXPECT_TRUE(image->IsSparse());
        auto block = image->GetData({0, 0, 3, 2}, {0, 4}, nullptr);
        ASSERT_EQ(block.encoding, SpectrumEncoding(e));
        // row_stride spans one pixel row with all bins: for 3 x 2 x 4 that is 3 * 4 elements per
        // row, times 2 rows.
        const std::size_t bytes = std::size_t(block.row_stride) * std::size_t(block.height);
        EXPECT_EQ(bytes, std::size_t(3 * 2 * 4 * SpectrumEncodingSize(SpectrumEncoding(e))));
        EXPECT_EQ(std::vector<unsigned char>(block.data, block.data + bytes),
                  std::vector<unsigned char>(bytes, 0));
    }
    EXPECT_THROW(Make(SpectrumEncoding(5), {1, 1, 1}), std::runtime_error);
}

TEST_F(CompressedImageTest, CellsReadFromStream) {
    // width 4, height 2, 2 bins, 8-bit: cell 1 (row 0, bin 1) has length 0.
    const std::string payload("\x04\x00"
                              "\x01\x00\x01\x02"  // row 0 bin 0: 1 0 0 2
                              "\x00\x00"          // row 0 bin 1: no data
                              "\x02\x00"
                              "\x00\x03"  // row 1 bin 0: zeros
                              "\x04\x00"
                              "\x07\x08\x09\x0A",  // row 1 bin 1
                              18);
    std::istringstream in(payload);
    // Cells are read in row order with bins inside each row, each as its two-byte length and then
    // its payload.
    auto image = Make(SpectrumEncoding::UInt8, {4, 2, 2}, &in);
    auto block = image->GetData({0, 0, 4, 2}, {0, 2}, nullptr);
    const int expected[2][4][2] = {{{1, 0}, {0, 0}, {0, 0}, {2, 0}},
                                   {{0, 7}, {0, 8}, {0, 9}, {0, 10}}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int b = 0; b < 2; ++b)
                EXPECT_EQ(At<unsigned char>(block, x, y, b), expected[y][x][b]);
    EXPECT_FALSE(CompressedSpectrumImageTestAccess::Cells(*image)
                     .CacheAllocated());  // reading never builds the cache
    // Dropping the last byte leaves the final cell one byte short, and the whole constructor
    // fails.
    std::istringstream short_in(payload.substr(0, 17));
    try {
        Make(SpectrumEncoding::UInt8, {4, 2, 2}, &short_in);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CompressedSpectrumImage: Could not read all data from file");
    }
}

TEST_F(CompressedImageTest, HostileShapesRefusedBeforeAllocation) {
    const Shape bad[] = {{-1, 1, 1},           {1, -7, 1},         {1, 1, -1},
                         {0x7FFFFFFF, 1, 1},   {1, 0x7FFFFFFF, 1}, {1, 1, 0x7FFFFFFF},
                         {65535, 65535, 65536}};
    for (const Shape& s : bad) {
        std::istringstream in("");
        EXPECT_THROW(Make(SpectrumEncoding::UInt16, s, &in), std::runtime_error)
            << s.width << " " << s.height << " " << s.bins;
        // Each shape is refused both with an empty stream and with no stream.
        EXPECT_THROW(Make(SpectrumEncoding::UInt16, s), std::runtime_error);
    }
}

TEST_F(CompressedImageTest, EveryEncodingPairThroughSetSliceAndGetData) {
    const Shape s{7, 5, 6};
    for (int from = 0; from < 5; ++from) {
        for (int to = 0; to < 5; ++to) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            // All 25 pairs of source and image encodings.
            auto image = Make(SpectrumEncoding(to), s);
            auto source = MakeBlock(SpectrumEncoding(from), s.width, s.height, s.bins);
            DispatchEncoding(SpectrumEncoding(from), [&](auto t) {
                FillRandom<typename decltype(t)::type>(source, 0.3, unsigned(from * 5 + to));
            });
            image->SetSlice({0, 0, s.width, s.height}, {0, s.bins}, source);
            auto got = image->GetData({0, 0, s.width, s.height}, {0, s.bins}, nullptr);
            DispatchEncoding(SpectrumEncoding(from), [&](auto f) {
                using From = typename decltype(f)::type;
                DispatchEncoding(SpectrumEncoding(to), [&](auto t) {
                    using To = typename decltype(t)::type;
                    for (int y = 0; y < s.height; ++y)
                        for (int x = 0; x < s.width; ++x)
                            for (int b = 0; b < s.bins; ++b)
                                ASSERT_EQ(At<To>(got, x, y, b),
                                          ConvertSpectrumValue<To>(At<From>(source, x, y, b)));
                });
            });
        }
    }
}

TEST_F(CompressedImageTest, SetSliceConversions) {
    struct Case {
        SpectrumEncoding from, to;
        double value;
        double stored;
    };
    // Values out of range wrap modulo the target range: 300 - 256 = 44, 70000 - 65536 = 4464, and
    // -1.0 becomes 2^32 - 1 in UInt32. 2.9 truncates to 2 and -0.5 to 0.
    const Case cases[] = {
        {SpectrumEncoding::Float, SpectrumEncoding::UInt8, 2.9, 2},
        {SpectrumEncoding::Float, SpectrumEncoding::UInt8, -0.5, 0},
        {SpectrumEncoding::Float, SpectrumEncoding::UInt8, 300.0, 44},
        {SpectrumEncoding::UInt32, SpectrumEncoding::UInt16, 70000, 4464},
        {SpectrumEncoding::Double, SpectrumEncoding::UInt32, -1.0, 4294967295.0},
        {SpectrumEncoding::Double, SpectrumEncoding::Float, 0.1, double(0.1f)},
    };
    for (const auto& c : cases) {
        auto image = Make(c.to, {1, 1, 1});
        auto block = MakeBlock(c.from, 1, 1, 1);
        DispatchEncoding(c.from, [&](auto t) {
            using T = typename decltype(t)::type;
            block.get_spectrum_image_data<T>().at(0, 0, 0) = T(c.value);
        });
        image->SetSlice({0, 0, 1, 1}, {0, 1}, block);
        auto got = image->GetData({0, 0, 1, 1}, {0, 1}, nullptr);
        DispatchEncoding(c.to, [&](auto t) {
            using T = typename decltype(t)::type;
            EXPECT_EQ(double(At<T>(got, 0, 0, 0)), c.stored) << c.value;
        });
    }
}

TEST_F(CompressedImageTest, PartialSliceChangesOnlyItsValues) {
    const Shape s{9, 97, 5};  // more rows than slots per bin: slices evict
    auto image = Make(SpectrumEncoding::UInt16, s);
    auto truth = FillImage(*image, 0.2, 7);
    auto patch = MakeBlock(SpectrumEncoding::UInt16, 4, 60, 2);
    FillRandom<unsigned short>(patch, 0.5, 8);
    // The area is left, top, right, bottom: columns 3 to 6, rows 20 to 79 and bins 2 and 3,
    // matching the 4 x 60 x 2 patch.
    image->SetSlice({3, 20, 7, 80}, {2, 4}, patch);
    for (int y = 20; y < 80; ++y)
        for (int x = 3; x < 7; ++x)
            for (int b = 2; b < 4; ++b)
                truth.get_spectrum_image_data<unsigned short>().at(x, y, b) =
                    At<unsigned short>(patch, x - 3, y - 20, b - 2);
    auto got = image->GetData({0, 0, s.width, s.height}, {0, s.bins}, nullptr);
    const std::size_t bytes = std::size_t(got.row_stride) * std::size_t(s.height);
    // Every byte is compared, so values outside the patch must be unchanged too.
    EXPECT_EQ(std::memcmp(got.data, truth.data, bytes), 0);
}

TEST_F(CompressedImageTest, SetSliceRefusals) {
    auto image = Make(SpectrumEncoding::UInt8, {4, 4, 3});
    auto block = MakeBlock(SpectrumEncoding::UInt8, 2, 2, 2);
    try {
        // A 2-bin block against a 3-bin range is refused with this message.
        image->SetSlice({0, 0, 2, 2}, {0, 3}, block);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "CompressedSpectrumImage::SetSlice: input spectrum has wrong dimensions");
    }
    // right 5 is past width 4; the next two have a negative top and bins past the 3 there are.
    EXPECT_THROW(image->SetSlice({3, 0, 5, 2}, {0, 2}, block), std::invalid_argument);
    EXPECT_THROW(image->SetSlice({0, -1, 2, 1}, {0, 2}, block), std::invalid_argument);
    EXPECT_THROW(image->SetSlice({0, 0, 2, 2}, {2, 4}, block), std::invalid_argument);
    block.encoding = SpectrumEncoding(9);
    // An unknown block encoding gives runtime_error rather than invalid_argument.
    EXPECT_THROW(image->SetSlice({0, 0, 2, 2}, {0, 2}, block), std::runtime_error);
    // Nothing was changed by the refused calls.
    EXPECT_FALSE(CompressedSpectrumImageTestAccess::Cells(*image).CacheAllocated());
}

TEST_F(CompressedImageTest, GetDataSubAreasAndPoolsAgree) {
    const Shape s{23, 45, 17};
    MultiThreadedPool threads(3);
    for (int e = 0; e < 5; ++e) {
        auto image = Make(SpectrumEncoding(e), s);
        auto truth = FillImage(*image, 0.1, unsigned(e));
        // The areas include the last column alone and a zero-width area, and one bin range is
        // empty, so empty reads must work too.
        const SpectrumArea areas[] = {{0, 0, 23, 45}, {5, 7, 6, 8}, {22, 0, 23, 45}, {3, 3, 3, 9}};
        const BinRange ranges[] = {{0, 17}, {16, 17}, {4, 9}, {0, 0}};
        for (const auto& a : areas) {
            for (const auto& r : ranges) {
                auto one = image->GetData(a, r, nullptr);
                // The pooled and pool-less paths must give the same values.
                auto many = image->GetData(threads, a, r, nullptr);
                DispatchEncoding(SpectrumEncoding(e), [&](auto t) {
                    using T = typename decltype(t)::type;
                    for (int y = a.top; y < a.bottom; ++y)
                        for (int x = a.left; x < a.right; ++x)
                            for (int b = r.begin; b < r.end; ++b) {
                                const T want = At<T>(truth, x, y, b);
                                ASSERT_EQ(At<T>(one, x - a.left, y - a.top, b - r.begin), want);
                                ASSERT_EQ(At<T>(many, x - a.left, y - a.top, b - r.begin), want);
                            }
                });
            }
        }
    }
}

TEST_F(CompressedImageTest, ReuseBlockKeepsStorageAndZeroesSurplusBins) {
    auto image = Make(SpectrumEncoding::UInt16, {6, 4, 8});
    auto truth = FillImage(*image, 0.6, 3);
    auto reuse = MakeBlock(SpectrumEncoding::UInt16, 6, 1, 8);
    // Prefilled with 0xFF bytes, so surplus bins read 0 only if GetData cleared them.
    std::memset(reuse.data, 0xFF, std::size_t(reuse.row_stride));
    for (int y = 0; y < 4; ++y) {
        // Bins 2 to 4 land in bins 0 to 2 of the reused block; bins 3 to 7 are zeroed, and the
        // block keeps its 8 bins and its storage.
        auto row = image->GetData({0, y, 6, y + 1}, {2, 5}, &reuse);
        EXPECT_EQ(row.data, reuse.data);
        EXPECT_EQ(row.bins, 8);
        for (int x = 0; x < 6; ++x)
            for (int b = 0; b < 8; ++b)
                EXPECT_EQ(At<unsigned short>(row, x, 0, b),
                          b < 3 ? At<unsigned short>(truth, x, y, b + 2) : 0);
    }
    auto wrong = MakeBlock(SpectrumEncoding::Float, 6, 1, 8);
    try {
        // A Float reuse block for a UInt16 image fails the typed view cast.
        image->GetData({0, 0, 6, 1}, {0, 8}, &wrong);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
    }
}

TEST_F(CompressedImageTest, GetDataRangeErrors) {
    auto image = Make(SpectrumEncoding::UInt8, {5, 4, 3});
    try {
        // right 6 is past width 5; the message reports width as right - left.
        image->GetData({0, 0, 6, 1}, {0, 1}, nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "invalid range for spectrum.width, left=0, right=6, width=6, total_width=5");
    }
    // bottom lies above top, and then a bin range begins after it ends.
    EXPECT_THROW(image->GetData({0, 3, 5, 1}, {0, 1}, nullptr), std::invalid_argument);
    EXPECT_THROW(image->GetData({0, 0, 1, 1}, {2, 1}, nullptr), std::invalid_argument);
    // A zero-size area with an empty bin range is valid and gives an empty block.
    auto empty = image->GetData({0, 0, 0, 0}, {0, 0}, nullptr);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.height, 0);
}

// Rebuilds a dense pixel-by-bin array from each matrix's outer offsets and inner indices.
// Bin-major has one outer group per bin holding pixel indices, and pixel-major has one per pixel
// holding bin indices. Indices must rise within each group, and nnz must equal the number of
// nonzero truth values.
template <typename T>
void ExpectRowsMatch(CompressedSpectrumImage& image, const dynamic_spectrum_image_ref& truth,
                     ThreadPool& pool) {
    const auto size = image.GetSize();
    const int bins = image.GetBinCount();
    DynamicSparseMatrix by_bin, by_pixel;
    for (int row = 0; row < size.height; ++row) {
        // The same two matrices are reused across rows and across both paths, so anything left
        // over from the row before would show.
        for (bool with_pool : {false, true}) {
            if (with_pool) {
                image.GetRowBinMajor(pool, row, by_bin);
                image.GetRowPixelMajor(pool, row, by_pixel);
            } else {
                image.GetRowBinMajor(row, by_bin);
                image.GetRowPixelMajor(row, by_pixel);
            }
            ASSERT_EQ(by_bin.rows, bins);
            ASSERT_EQ(by_bin.cols, size.width);
            ASSERT_EQ(by_pixel.rows, size.width);
            ASSERT_EQ(by_pixel.cols, bins);
            const T* bv = by_bin.typed_values<T>();
            const T* pv = by_pixel.typed_values<T>();
            std::vector<T> dense_bin(std::size_t(size.width) * bins, T(0));
            std::vector<T> dense_pixel(dense_bin.size(), T(0));
            ASSERT_EQ(by_bin.outer[0], 0);
            for (int b = 0; b < bins; ++b)
                for (int k = by_bin.outer[b]; k < by_bin.outer[b + 1]; ++k) {
                    if (k > by_bin.outer[b]) {
                        ASSERT_LT(by_bin.inner[k - 1], by_bin.inner[k]);
                    }
                    dense_bin[std::size_t(by_bin.inner[k]) * bins + b] = bv[k];
                }
            ASSERT_EQ(by_pixel.outer[0], 0);
            for (int x = 0; x < size.width; ++x)
                for (int k = by_pixel.outer[x]; k < by_pixel.outer[x + 1]; ++k) {
                    if (k > by_pixel.outer[x]) {
                        ASSERT_LT(by_pixel.inner[k - 1], by_pixel.inner[k]);
                    }
                    dense_pixel[std::size_t(x) * bins + by_pixel.inner[k]] = pv[k];
                }
            std::size_t nonzero = 0;
            for (int x = 0; x < size.width; ++x)
                for (int b = 0; b < bins; ++b) {
                    const T want = At<T>(truth, x, row, b);
                    nonzero += want != T(0);
                    ASSERT_EQ(dense_bin[std::size_t(x) * bins + b], want);
                    ASSERT_EQ(dense_pixel[std::size_t(x) * bins + b], want);
                }
            ASSERT_EQ(std::size_t(by_bin.nnz), nonzero);
            ASSERT_EQ(std::size_t(by_pixel.nnz), nonzero);
            // The last outer offset closes the final group at nnz.
            ASSERT_EQ(by_bin.outer[bins], by_bin.nnz);
            ASSERT_EQ(by_pixel.outer[size.width], by_pixel.nnz);
        }
    }
}

TEST_F(CompressedImageTest, RowExtractionsMatchGetData) {
    MultiThreadedPool threads(2);
    for (int e = 0; e < 5; ++e) {
        auto image = Make(SpectrumEncoding(e), {31, 6, 19});
        FillImage(*image, 0.15, unsigned(100 + e));
        // The truth comes from GetData, so the sparse paths are checked against the dense path.
        auto truth = image->GetData({0, 0, 31, 6}, {0, 19}, nullptr);
        DispatchEncoding(SpectrumEncoding(e), [&](auto t) {
            ExpectRowsMatch<typename decltype(t)::type>(*image, truth, threads);
        });
    }
}

TEST_F(CompressedImageTest, RowExtractionGoldenAndMatrixReuse) {
    auto image = Make(SpectrumEncoding::UInt8, {12, 2, 6});
    auto block = MakeBlock(SpectrumEncoding::UInt8, 12, 1, 6);
    std::memset(block.data, 0, std::size_t(block.row_stride));
    block.get_spectrum_image_data<unsigned char>().at(2, 0, 3) = 5;
    block.get_spectrum_image_data<unsigned char>().at(9, 0, 3) = 7;
    // Only row 1 is set: pixel 2, bin 3 is 5 and pixel 9, bin 3 is 7; row 0 stays empty.
    image->SetSlice({0, 1, 12, 2}, {0, 6}, block);

    DynamicSparseMatrix m;
    image->GetRowBinMajor(1, m);
    // Bins 0 to 2 are empty, bin 3 holds both entries, and bins 4 and 5 begin and end at 2.
    EXPECT_EQ(std::vector<int>(m.outer, m.outer + 7), (std::vector<int>{0, 0, 0, 0, 2, 2, 2}));
    EXPECT_EQ(m.inner[0], 2);
    EXPECT_EQ(m.inner[1], 9);
    EXPECT_EQ(m.typed_values<unsigned char>()[0], 5);
    EXPECT_EQ(m.typed_values<unsigned char>()[1], 7);
    const void* storage = m.values;
    // Row 0 holds no values, so nnz drops to 0.
    image->GetRowBinMajor(0, m);
    EXPECT_EQ(m.values, storage);  // same shape: the storage stays
    EXPECT_EQ(m.nnz, 0);

    image->GetRowPixelMajor(1, m);  // other shape: rebuilt
    EXPECT_EQ(m.rows, 12);
    EXPECT_EQ(m.nnz, 2);
    // Pixel-major: pixel 2 holds one entry at bin 3, and pixel 9 holds the second.
    EXPECT_EQ(m.outer[2], 0);
    EXPECT_EQ(m.outer[3], 1);
    EXPECT_EQ(m.inner[0], 3);
    EXPECT_EQ(m.outer[9], 1);
    EXPECT_EQ(m.outer[10], 2);
    EXPECT_EQ(m.inner[1], 3);
    EXPECT_EQ(m.typed_values<unsigned char>()[1], 7);

    // -1 and 2 lie just outside the 2 rows, and 1 << 30 lies far outside.
    for (int bad : {-1, 2, 1 << 30}) {
        EXPECT_THROW(image->GetRowBinMajor(bad, m), std::invalid_argument);
        EXPECT_THROW(image->GetRowPixelMajor(bad, m), std::invalid_argument);
    }
}

TEST_F(CompressedImageTest, VeryLargeRowsGetRoomForTheirValuesOnly) {
    // 8192 pixels x 4096 bins: the dense worst case would be 33.5 M values.
    const Shape s{8192, 1, 4096};
    std::string payload;
    std::vector<unsigned char> values(std::size_t(s.width), 0);
    // Room for one compressed cell of width one-byte values.
    std::vector<unsigned char> cell(ZreCompressBound(values.size(), 1));
    for (int b = 0; b < s.bins; ++b) {
        // Only pixel 100 in bin 7 and pixel 8000 in bin 9 are nonzero; every other cell is all
        // zeros.
        values[100] = b == 7 ? 3 : 0;
        values[8000] = b == 9 ? 4 : 0;
        const std::size_t n = ZreCompress(values.data(), 1, values.size(), cell.data());
        // Low length byte first, then the high byte.
        payload += char(n & 0xFF);
        payload += char(n >> 8);
        payload.append(reinterpret_cast<const char*>(cell.data()), n);
    }
    std::istringstream in(payload);
    auto image = Make(SpectrumEncoding::UInt8, s, &in);
    DynamicSparseMatrix m;
    image->GetRowBinMajor(0, m);
    EXPECT_EQ(m.nnz, 2);
    // Capacity equals the two values, not width times bins.
    EXPECT_EQ(m.Room(), 2);
    EXPECT_EQ(m.outer[8] - m.outer[7], 1);
    // The one entry of bin 9 is pixel 8000.
    EXPECT_EQ(m.inner[m.outer[9]], 8000);
    const void* storage = m.values;
    image->GetRowBinMajor(0, m);
    // The shape is the same on the second call, so the storage is kept.
    EXPECT_EQ(m.values, storage);
    image->GetRowPixelMajor(0, m);
    EXPECT_EQ(m.nnz, 2);
    // Pixel 100's entry is bin 7.
    EXPECT_EQ(m.inner[m.outer[100]], 7);
    EXPECT_EQ(m.typed_values<unsigned char>()[m.outer[8000]], 4);
}

// Payload of a 1-row, 1-bin 8-bit image of width 4 with the given cell bytes.
std::string OneCell(const std::string& bytes) {
    // One length byte and a zero high byte, so only cells under 256 bytes fit.
    return std::string(1, char(bytes.size())) + std::string(1, '\0') + bytes;
}

TEST_F(CompressedImageTest, DamagedCellsGiveClearErrors) {
    struct Case {
        const char* name;
        std::string cell;
        bool decoder_fails;  // the decoder stops at the width and ignores what follows
    };
    const Case cases[] = {
        {"run past the width", std::string("\x05\x00\x40", 3), true},
        {"too few values", std::string("\x05\x06", 2), true},
        {"too many values", std::string("\x01\x02\x03\x04\x05\x06", 6), false},
        {"cut inside a zero symbol", std::string("\x01\x02\x03\x00", 4), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(OneCell(c.cell));
        auto image = Make(SpectrumEncoding::UInt8, {4, 1, 1}, &in);
        // Dense access stays inside the block whatever the cell holds.
        auto block = image->GetData({1, 0, 3, 1}, {0, 1}, nullptr);
        EXPECT_EQ(block.width, 2);
        DynamicSparseMatrix m;
        // Sparse extraction rejects each damaged cell with runtime_error.
        EXPECT_THROW(image->GetRowBinMajor(0, m), std::runtime_error);
        EXPECT_THROW(image->GetRowPixelMajor(0, m), std::runtime_error);
        auto patch = MakeBlock(SpectrumEncoding::UInt8, 1, 1, 1);
        patch.data[0] = 1;
        if (!c.decoder_fails) {
            // When the extra values trail the width, the decoder stops at the width, so the cell
            // is usable and the write succeeds.
            EXPECT_NO_THROW(image->SetSlice({0, 0, 1, 1}, {0, 1}, patch));
            continue;
        }
        try {
            image->SetSlice({0, 0, 1, 1}, {0, 1}, patch);
            ADD_FAILURE() << "a damaged cell was changed";
        } catch (const std::runtime_error& e) {
            // The error must come from the decompressor, checked by its message prefix.
            EXPECT_EQ(std::string(e.what()).rfind("ZreDecompress(): decompressed ", 0), 0u)
                << e.what();
        }
    }
}

}  // namespace
