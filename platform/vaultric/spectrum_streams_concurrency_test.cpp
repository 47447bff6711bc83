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

// The chunks deflated beside the rows are the ones deflated after the
// stream is built, every whole chunk of it; a stream written anew as the
// sparse form leaves none.
TEST(SpectrumStreamsConcurrency, ChunksDeflatedBesideTheRowsAreTheChunksDeflatedAfter) {
    SpectrumShape shape;
    shape.encoding = SpectrumEncoding::UInt16;
    shape.width = 40;
    shape.height = 37;
    shape.binCount = 300;
    Imaging::Thread::MultiThreadedPool four(4);
    for (const std::size_t chunkBytes : {std::size_t(4096), std::size_t(64) << 10}) {
        for (const double density : {0.3, 0.0005}) {
            const std::vector<char> raw =
                Testing::RandomSpectrumValues(shape.encoding, 40, 37, 300, density, 23);
            ChunksDeflatedAhead ahead(chunkBytes, kStreamDeflate);
            ByteChunks stream;
            BuildSpectrumStream(raw.data(), shape, {}, stream, four, &ahead);
            std::vector<std::vector<unsigned char>> got;
            for (std::size_t i = 0; i < ahead.Count(); ++i) {
                const StoredChunk chunk = ahead.Chunk(i);
                got.emplace_back(chunk.data, chunk.data + chunk.size);
            }
            if (density < 0.01) {
                EXPECT_TRUE(got.empty()) << chunkBytes;
                continue;
            }
            const std::size_t whole = std::size_t(stream.Size() / chunkBytes);
            ASSERT_GT(whole, 2u) << chunkBytes;
            std::vector<std::vector<unsigned char>> expected;
            DeflateChunks(stream, chunkBytes, kStreamDeflate, 0, whole, expected, four);
            EXPECT_EQ(got, expected) << chunkBytes;
        }
    }
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
