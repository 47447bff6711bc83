/*
 * Checks that the image's reader-writer lock keeps each SetSlice whole for readers running at the
 * same time, and that an image loaded from an in-memory stream on a multi-threaded pool gives back
 * the data it was written from. In the first test one writer fills the whole image with a single
 * value again and again. Three readers meanwhile use the pooled GetData, the pool-less GetData and
 * GetRowPixelMajor, and any read that mixes two values counts as torn. The second test writes a
 * random block to a stream and loads it once from an istream and once from a byte vector.
 */
#include "imaging/spectrum/compressed_spectrum_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <thread>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/testing/stream_test_support.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

// One writer sets the whole image to a value, again and again; readers must
// always see one value everywhere, never a mix of two writes.
TEST(CompressedImageConcurrency, ReadersSeeWholeWrites) {
    // 8 by 50 pixels with 6 bins; kWrites is only the least number of passes the writer makes.
    constexpr int kWidth = 8, kHeight = 50, kBins = 6, kWrites = 60;
    Thread::MultiThreadedPool pool(2);
    // With no stream every cell starts empty, so every value reads zero.
    CompressedSpectrumImage image(pool, SpectrumEncoding::UInt16, kBins, {kWidth, kHeight}, {},
                                  nullptr);
    // One dense block over the whole image and all bins, refilled in place before each SetSlice.
    auto block = PrepareDataBlock({0, 0, kWidth, kHeight}, {0, kBins}, nullptr,
                                  SpectrumEncoding::UInt16, {}, {kWidth, kHeight}, kBins);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> readersStarted{0};

    // A read is whole when every value in the block equals its first value.
    auto uniform = [](const dynamic_spectrum_image_ref& b) {
        auto v = b.get_spectrum_image_data<unsigned short>();
        const unsigned short first = v.at(0, 0, 0);
        for (int y = 0; y < v.height; ++y)
            for (int x = 0; x < v.width; ++x)
                for (int k = 0; k < v.bins; ++k)
                    if (v.at(x, y, k) != first) return false;
        return true;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&, r] {
            // Each reader passes its own pool to the pooled calls.
            Thread::MultiThreadedPool own(2);
            DynamicSparseMatrix m;
            bool firstRead = true;
            while (!done.load()) {
                if (r == 0) {
                    auto got = image.GetData(own, {0, 0, kWidth, kHeight}, {0, kBins}, nullptr);
                    torn += !uniform(got);
                } else if (r == 1) {
                    auto got = image.GetData({0, 0, kWidth, kHeight}, {0, kBins}, nullptr);
                    torn += !uniform(got);
                } else {
                    // r is 2 here, so this reads row 2. A whole write of 0 leaves no entries and
                    // any other value leaves kWidth * kBins = 48, so any other count mixes two
                    // writes.
                    image.GetRowPixelMajor(own, r % kHeight, m);
                    torn += m.nnz != 0 && m.nnz != kWidth * kBins;
                }
                if (firstRead) {
                    firstRead = false;
                    ++readersStarted;
                }
            }
        });
    // Keeps writing until every reader has read at least once, whichever
    // thread the scheduler happened to run first; bounded for a stuck reader.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Values follow w % 3, giving 1, 2, 0, 1, ..., so two writes in a row always differ and a torn
    // read can be seen.
    for (int w = 1; w <= kWrites || readersStarted.load() < 3; ++w) {
        if (std::chrono::steady_clock::now() > deadline) break;
        auto v = block.get_spectrum_image_data<unsigned short>();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int k = 0; k < kBins; ++k) v.at(x, y, k) = static_cast<unsigned short>(w % 3);
        image.SetSlice({0, 0, kWidth, kHeight}, {0, kBins}, block);
    }
    // Readers check done between reads, so each stops after finishing its current read.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // Fails a run in which some reader never read before done was set, which would make the torn
    // count pass without testing anything.
    EXPECT_EQ(readersStarted.load(), 3);
}

// The cells of a stream in memory are set up on the pool's workers, read
// through a MemoryReadBuffer and handed over whole alike.
TEST(CompressedImageConcurrency, CellsLoadOnThePoolsWorkers) {
    using namespace Spectrum::Testing;
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt16, 9, 40, 30);
    const dynamic_spectrum_image_ref values = RandomBlock(h.encoding, 9, 40, 30, 0.2, 5);
    const std::string bytes = StreamOf(*MakeImage(false, h, &values));
    Thread::MultiThreadedPool pool(3);
    MemoryReadBuffer memory(bytes.data(), bytes.size());
    std::istream in(&memory);
    // Both loads must reproduce exactly the bytes of the random block.
    EXPECT_EQ(AllData(*LoadSpectrumImage(pool, in)), BlockBytes(values));
    EXPECT_EQ(AllData(*LoadSpectrumImage(pool, std::vector<char>(bytes.begin(), bytes.end()))),
              BlockBytes(values));
}

}  // namespace
