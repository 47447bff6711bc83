// The stream built on several workers is the stream built on one.

#include <gtest/gtest.h>

#include "imaging/thread/multi_threaded_pool.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::EmdFileStorage {
namespace {

// Builds on the given pool with a default calibration and flattens the chunks on that same pool,
// so the worker count is the only thing that differs between calls.
std::vector<char> Stream(const std::vector<char>& raw, const SpectrumShape& shape,
                         Imaging::Thread::ThreadPool& pool) {
    ByteChunks chunks;
    BuildSpectrumStream(raw.data(), shape, {}, chunks, pool);
    std::vector<char> bytes;
    chunks.CopyTo(bytes, pool);
    return bytes;
}

TEST(SpectrumStreamsConcurrency, RowsCompressedOnWorkersComeOutInOrder) {
    // The same 40 x 37 x 300 shape at two densities, so both stream forms are built on workers.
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
        // The single-worker stream is the reference; three runs on four workers repeat the
        // comparison, since the order in which workers finish can differ from run to run.
        const std::vector<char> expected = Stream(raw, shape, one);
        for (int run = 0; run < 3; ++run) EXPECT_EQ(Stream(raw, shape, four), expected) << density;
    }
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
