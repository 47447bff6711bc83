// The stream built on several workers is the stream built on one.

#include <gtest/gtest.h>

#include "imaging/thread/multi_threaded_pool.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/stream_chunks.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::EmdFileStorage {
namespace {

std::vector<char> Stream(const std::vector<char>& raw, const SpectrumShape& shape,
                         Imaging::Thread::ThreadPool& pool) {
    ByteChunks chunks;
    BuildSpectrumStream(raw.data(), shape, {}, chunks, pool);
    std::vector<char> bytes;
    chunks.CopyTo(bytes);
    return bytes;
}

TEST(SpectrumStreamsConcurrency, RowsCompressedOnWorkersComeOutInOrder) {
    for (const double density : {0.3, 0.0005}) {  // compressed cells, then the sparse form
        SpectrumShape shape;
        shape.encoding = SpectrumEncoding::UInt16;
        shape.width = 40;
        shape.height = 37;
        shape.binCount = 300;
        const std::vector<char> raw =
            Testing::RandomSpectrumValues(shape.encoding, 40, 37, 300, density, 17);
        Imaging::Thread::SingleThreadedPool one;
        Imaging::Thread::MultiThreadedPool four(4);
        const std::vector<char> expected = Stream(raw, shape, one);
        for (int run = 0; run < 3; ++run) EXPECT_EQ(Stream(raw, shape, four), expected) << density;
    }
}

// Chunks compressed on the workers while rows are still being compressed are
// the chunks of the finished stream; a stream that turns sparse keeps none.
TEST(SpectrumStreamsConcurrency, ChunksCompressedWhileBuildingAreTheFinishedStreams) {
    constexpr std::size_t kChunk = std::size_t(64) << 10;
    for (const double density : {0.3, 0.0005}) {
        SCOPED_TRACE(density);
        SpectrumShape shape;
        shape.encoding = SpectrumEncoding::UInt16;
        shape.width = 64;
        shape.height = 70;
        shape.binCount = 1024;
        const std::vector<char> raw =
            Testing::RandomSpectrumValues(shape.encoding, 64, 70, 1024, density, 5);
        Imaging::Thread::MultiThreadedPool four(4);
        ByteChunks stream;
        ChunkDeflater deflater(kChunk, 3);
        BuildSpectrumStream(raw.data(), shape, {}, stream, four, &deflater);
        const auto made = deflater.TakeChunks();
        if (density < 0.01) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        // Chunks before the last wave, but not the last, perhaps partial, one.
        ASSERT_GT(made.size(), 4u);
        ASSERT_LT(made.size(), stream.Size() / kChunk + 1);
        for (std::size_t i = 0; i < made.size(); ++i) {
            std::vector<unsigned char> expected;
            DeflateChunk(stream, kChunk, 3, i, expected);
            ASSERT_EQ(made[i], expected) << "chunk " << i;
        }
    }
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
