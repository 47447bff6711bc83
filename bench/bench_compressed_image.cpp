// Compressed spectrum image data access: a 256 x 256 x 4096 unsigned 16-bit
// map at 2 % non-zero, read one row at a time into a reused block (the
// export's pattern) and whole with a multi-threaded pool.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>

#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

constexpr int kWidth = 256, kHeight = 256, kBins = 4096;
constexpr double kDensity = 0.02;

// The image, built once from a compressed payload.
CompressedSpectrumImage& Image() {
    // The payload is built row by row and, within each row, bin by bin. Each unit is one bin's
    // kWidth values across the row, compressed separately. The fixed seed gives the same image
    // every run.
    static std::unique_ptr<CompressedSpectrumImage> image = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(0, 1);
        std::string payload;
        std::vector<unsigned short> row(kWidth);
        // The buffer is sized by ZreCompressBound for kWidth two-byte values, so any one
        // compressed run fits.
        std::vector<unsigned char> cell(ZreCompressBound(kWidth, 2));
        for (int y = 0; y < kHeight; ++y)
            for (int b = 0; b < kBins; ++b) {
                for (auto& v : row)
                    v = u(rng) < kDensity ? static_cast<unsigned short>(1 + rng() % 50) : 0;
                const std::size_t n = ZreCompress(row.data(), 1, row.size(), cell.data());
                // Each run is preceded by its length in two bytes, low byte first.
                payload.push_back(char(n & 0xFF));
                payload.push_back(char(n >> 8));
                payload.append(reinterpret_cast<const char*>(cell.data()), n);
            }
        std::istringstream in(payload);
        Thread::SingleThreadedPool pool;
        return std::make_unique<CompressedSpectrumImage>(pool, SpectrumEncoding::UInt16, kBins,
                                                         size_2d<int>{kWidth, kHeight},
                                                         spectrum_info{}, &in);
    }();
    return *image;
}

constexpr double kImageBytes = double(kWidth) * kHeight * kBins * 2;

using Clock = std::chrono::steady_clock;

// MB/s of returned data since start; the rate also goes into bytes_per_second.
double SetRate(benchmark::State& state, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // For example, 4 iterations in 2 s give 536870912 * 4 / 2 = 1073741824 bytes per second,
    // reported as about 1074 MB/s.
    const double rate = kImageBytes * double(state.iterations()) / seconds;
    state.SetBytesProcessed(std::int64_t(double(state.iterations()) * kImageBytes));
    state.counters["MB/s"] = rate / 1e6;
    return rate;
}

void BM_GetDataRowByRowReused(benchmark::State& state) {
    CompressedSpectrumImage& image = Image();
    // The first call with nullptr allocates the one-row block that the loop then passes back for
    // reuse.
    dynamic_spectrum_image_ref reuse = image.GetData({0, 0, kWidth, 1}, {0, kBins}, nullptr);
    const auto start = Clock::now();
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) {
            auto row = image.GetData({0, y, kWidth, y + 1}, {0, kBins}, &reuse);
            // Passing &reuse should hand back the same buffer; a different pointer means the row
            // was reallocated, so the run is marked with an error.
            if (row.data != reuse.data) state.SkipWithError("row access reallocated");
            benchmark::DoNotOptimize(row.data);
        }
    }
    SetRate(state, start);
}
BENCHMARK(BM_GetDataRowByRowReused)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rate of the Arg(1) run, which is registered first, serves as the base for the speedup
// counter of the runs after it.
double g_one_thread_rate = 0;

void BM_GetDataWholeImagePool(benchmark::State& state) {
    CompressedSpectrumImage& image = Image();
    const int threads = int(state.range(0));
    Thread::MultiThreadedPool pool(threads);
    // One whole-image block, reused, so the figure is data access, not page faults.
    dynamic_spectrum_image_ref block =
        image.GetData(pool, {0, 0, kWidth, kHeight}, {0, kBins}, nullptr);
    const auto start = Clock::now();
    for (auto _ : state) {
        auto got = image.GetData(pool, {0, 0, kWidth, kHeight}, {0, kBins}, &block);
        benchmark::DoNotOptimize(got.data);
    }
    const double rate = SetRate(state, start);
    if (threads == 1) g_one_thread_rate = rate;
    // speedup divides each run's rate by the one-thread rate. The one-thread run itself shows 1.
    if (g_one_thread_rate > 0) state.counters["speedup"] = rate / g_one_thread_rate;
}
BENCHMARK(BM_GetDataWholeImagePool)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(Thread::HardwareWorkerCount())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GetDataWholeImageNewBlock(benchmark::State& state) {
    CompressedSpectrumImage& image = Image();
    Thread::MultiThreadedPool pool(0);
    const auto start = Clock::now();
    for (auto _ : state) {
        // Passing nullptr makes a new whole-image block every iteration, so allocation and
        // first-touch cost are timed, against the reused block of BM_GetDataWholeImagePool.
        auto got = image.GetData(pool, {0, 0, kWidth, kHeight}, {0, kBins}, nullptr);
        benchmark::DoNotOptimize(got.data);
    }
    SetRate(state, start);
}
BENCHMARK(BM_GetDataWholeImageNewBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetRowPixelMajor(benchmark::State& state) {
    CompressedSpectrumImage& image = Image();
    // One sparse matrix is refilled for each row, so its storage can be reused across rows and
    // iterations.
    DynamicSparseMatrix m;
    const auto start = Clock::now();
    for (auto _ : state)
        for (int y = 0; y < kHeight; ++y) {
            image.GetRowPixelMajor(y, m);
            benchmark::DoNotOptimize(m.nnz);
        }
    SetRate(state, start);
}
BENCHMARK(BM_GetRowPixelMajor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
