// Loading a spectrum-image stream and reading it whole, row by row into one
// reused block (the export's pattern): a 256 x 256 x 4096 unsigned 16-bit map
// at 2 % non-zero, once as a compressed and once as a sparse stream. Reports
// MB/s of dense data delivered and the peak heap against the dense size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/sparse_spectrum_image.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/multi_threaded_pool.h"

// Heap accounting for the peak figure.
namespace {
// Usable bytes currently held through the replaced global operators, and the highest total seen
// since a benchmark last reset it.
std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};

void* Counted(std::size_t n) {
    // malloc(0) may return null, so at least one byte is asked for; a null result then can only
    // mean out of memory.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    // malloc_usable_size counts what malloc really reserved, which can exceed n; Uncounted
    // subtracts the same figure, so the two stay balanced.
    const std::int64_t now = g_heap += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    // Retries until the stored peak is at least now; compare_exchange_weak reloads peak on
    // failure, so a larger peak stored by another thread ends the loop.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void Uncounted(void* p) {
    if (!p) return;
    g_heap -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

// Replacing the global operators sends every C++ allocation in the process, including the imaging
// library's, through the counter.
void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
// The sized forms ignore the size and subtract the usable size, matching what Counted added.
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

constexpr int kWidth = 256, kHeight = 256, kBins = 4096;
constexpr double kDensity = 0.02;
// The dense map at 2 bytes per bin: 256 * 256 * 4096 * 2 = 536870912 bytes, about 537 MB.
constexpr double kDenseBytes = double(kWidth) * kHeight * kBins * 2;

struct Streams {
    std::string compressed;
    std::string sparse;
};

// Both streams of the same map: per pixel, bins drawn with gaps of the density.
const Streams& TestStreams() {
    // Built once, on first use, and shared by every benchmark; the first use comes before any
    // timing loop.
    static const Streams streams = [] {
        std::mt19937 rng(3);
        std::geometric_distribution<int> gap(kDensity);
        std::vector<int> outer, inner;
        std::vector<unsigned short> values;
        for (int p = 0; p < kWidth * kHeight; ++p) {
            // outer holds each pixel's first index into inner and values, so pixel p owns entries
            // outer[p] up to outer[p + 1].
            outer.push_back(static_cast<int>(values.size()));
            // Gaps are geometric with p = 0.02, so about one bin in 50 is set; gap draws of 3 and
            // then 10 give bins 3 and 3 + 1 + 10 = 14.
            for (int b = gap(rng); b < kBins; b += 1 + gap(rng)) {
                inner.push_back(b);
                values.push_back(static_cast<unsigned short>(1 + rng() % 50));
            }
        }
        SpectrumHeader h;
        h.size = {kWidth, kHeight};
        h.bin_count = kBins;
        h.encoding = SpectrumEncoding::UInt16;
        h.kind = SpectrumKind::Map;
        Streams s;
        s.sparse = SpectrumStreamEnvelope(h, kSparseStreamMagic);
        const auto append = [&](const void* data, std::size_t n) {
            s.sparse.append(static_cast<const char*>(data), n);
        };
        // After the envelope, the sparse layout is the pixel count, the value count, the per-pixel
        // offsets, the bin indices and then the 16-bit values, all in host byte order.
        const std::uint32_t r = kWidth * kHeight, n = static_cast<std::uint32_t>(values.size());
        append(&r, 4);
        append(&n, 4);
        append(outer.data(), outer.size() * 4);
        append(inner.data(), inner.size() * 4);
        append(values.data(), values.size() * 2);

        s.compressed = SpectrumStreamEnvelope(h, kCompressedStreamMagic);
        // One scan row holding all bins, bin-major: bin b of pixel x sits at b * kWidth + x, so
        // each bin's 256 values are contiguous for compression.
        std::vector<unsigned short> row(std::size_t(kBins) * kWidth);
        std::vector<unsigned char> cell(ZreCompressBound(kWidth, 2));
        // Adds the end offset so that outer[p + 1] exists for the last pixel.
        outer.push_back(static_cast<int>(values.size()));
        for (int y = 0; y < kHeight; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < kWidth; ++x) {
                const int p = y * kWidth + x;
                for (int k = outer[p]; k < outer[p + 1]; ++k)
                    row[std::size_t(inner[k]) * kWidth + x] = values[k];
            }
            // Each of the 4096 cells per row is a 2-byte length, low byte first, followed by the
            // compressed bytes of that bin's 256 values.
            for (int b = 0; b < kBins; ++b) {
                const std::size_t len =
                    ZreCompress(row.data() + std::size_t(b) * kWidth, 1, kWidth, cell.data());
                s.compressed.push_back(char(len & 0xFF));
                s.compressed.push_back(char(len >> 8));
                s.compressed.append(reinterpret_cast<const char*>(cell.data()), len);
            }
        }
        return s;
    }();
    return streams;
}

void LoadAndReadAll(benchmark::State& state, const std::string& bytes) {
    Thread::MultiThreadedPool pool(0);
    std::int64_t peak_over_base = 0;
    std::int64_t resident = 0;
    for (auto _ : state) {
        // The peak is restarted at the current heap in each iteration, so peak_over_base only
        // measures what loading and reading add.
        const std::int64_t base = g_heap.load();
        g_peak = base;
        MemoryReadBuffer buffer(bytes.data(), bytes.size());
        std::istream in(&buffer);
        std::unique_ptr<SpectrumImageView> image = LoadSpectrumImage(pool, in);
        // The heap held right after loading, reported as image_MB.
        resident = g_heap.load() - base;
        dynamic_spectrum_image_ref block;
        for (int y = 0; y < kHeight; ++y) {
            // From row 1 on, the previous block is passed back in, the reuse pattern being
            // measured; row 0 passes nullptr.
            block = image->GetData({0, y, kWidth, y + 1}, {0, kBins}, y == 0 ? nullptr : &block);
            benchmark::DoNotOptimize(block.data);
        }
        peak_over_base = std::max(peak_over_base, g_peak.load() - base);
    }
    // Throughput counts the dense bytes delivered, about 537 MB per iteration, whatever the
    // stream's size.
    state.SetBytesProcessed(std::int64_t(double(state.iterations()) * kDenseBytes));
    state.counters["stream_MB"] = double(bytes.size()) / 1e6;
    state.counters["image_MB"] = double(resident) / 1e6;
    state.counters["peak_MB"] = double(peak_over_base) / 1e6;
    // The peak above base as a fraction of the dense map; 0.1 would mean about 54 MB.
    state.counters["peak_vs_dense"] = double(peak_over_base) / kDenseBytes;
}

void BM_LoadAndReadCompressed(benchmark::State& state) {
    LoadAndReadAll(state, TestStreams().compressed);
}
void BM_LoadAndReadSparse(benchmark::State& state) { LoadAndReadAll(state, TestStreams().sparse); }

void LoadOnly(benchmark::State& state, const std::string& bytes) {
    Thread::SingleThreadedPool pool;
    for (auto _ : state) {
        MemoryReadBuffer buffer(bytes.data(), bytes.size());
        std::istream in(&buffer);
        benchmark::DoNotOptimize(LoadSpectrumImage(pool, in));
    }
    // Load only, on a single-threaded pool, so throughput here is stream bytes parsed per second.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

void BM_LoadOnlyCompressed(benchmark::State& state) { LoadOnly(state, TestStreams().compressed); }
void BM_LoadOnlySparse(benchmark::State& state) { LoadOnly(state, TestStreams().sparse); }

}  // namespace

BENCHMARK(BM_LoadAndReadCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndReadSparse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOnlyCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOnlySparse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
