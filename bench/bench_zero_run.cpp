// Zero-run codec speed per element type and density, against memcpy of the
// same decoded bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "imaging/spectrum/zero_run.h"

namespace {

using namespace Norwel::Imaging::Spectrum;

constexpr std::size_t kCellValues = 1024;  // one cell: a scan row of one bin
// 512 cells of 1024 values gives 524288 values per pass, about 1 MB for unsigned short.
constexpr std::size_t kCells = 512;

template <typename T>
std::vector<T> MakeValues(double density) {
    // The fixed seed keeps the data identical across runs and between the compress and decompress
    // benchmarks of one type and density.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<T> v(kCellValues * kCells, T(0));
    // Each value is non-zero independently with the given probability; non-zero values are drawn
    // from 1 to 100, so a kept value is never zero.
    for (auto& x : v)
        if (u(rng) < density) x = T(1 + rng() % 100);
    return v;
}

// Bytes per second of memcpy over the same amount of data, measured now.
double MemcpyRate(std::size_t bytes) {
    std::vector<unsigned char> a(bytes, 1), b(bytes);
    const int reps = 20;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(bytes) * reps / s;
}

using Clock = std::chrono::steady_clock;

// MB/s of decoded data, memcpy's MB/s over the same bytes and their ratio.
void SetCounters(benchmark::State& state, std::size_t decoded_bytes, std::size_t encoded_bytes,
                 Clock::time_point start) {
    // Seconds run from start to now; the rate is the decoded bytes of one pass times the
    // iterations, divided by that time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = double(decoded_bytes) * double(state.iterations()) / seconds;
    // memcpy is timed afterwards, over fresh buffers of the decoded size, so the ratio compares
    // equal amounts of data.
    const double memcpy_rate = MemcpyRate(decoded_bytes);
    state.SetBytesProcessed(std::int64_t(state.iterations() * decoded_bytes));
    state.counters["MB/s"] = rate / 1e6;
    state.counters["memcpy_MB/s"] = memcpy_rate / 1e6;
    state.counters["vs_memcpy"] = rate / memcpy_rate;
    state.counters["stream/raw"] = double(encoded_bytes) / double(decoded_bytes);
}

template <typename T>
void BM_ZreCompress(benchmark::State& state) {
    // The argument is a percentage: 1, 5 and 50 become densities 0.01, 0.05 and 0.5.
    const double density = double(state.range(0)) / 100.0;
    const auto values = MakeValues<T>(density);
    // One worst-case-sized buffer is reused for every cell, since only the encoded lengths are
    // kept.
    std::vector<unsigned char> out(ZreCompressBound(kCellValues, sizeof(T)));
    std::size_t encoded = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // Reset in each iteration so that encoded ends as one pass's total.
        encoded = 0;
        for (std::size_t c = 0; c < kCells; ++c)
            encoded += ZreCompress(values.data() + c * kCellValues, 1, kCellValues, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state, values.size() * sizeof(T), encoded, start);
}

template <typename T>
void BM_ZreDecompress(benchmark::State& state) {
    const double density = double(state.range(0)) / 100.0;
    const auto values = MakeValues<T>(density);
    std::vector<std::vector<unsigned char>> cells(kCells);
    std::size_t encoded = 0;
    for (std::size_t c = 0; c < kCells; ++c) {
        // Sized to the bound first, then shrunk to the real length, so each cell holds exactly its
        // own stream.
        cells[c].resize(ZreCompressBound(kCellValues, sizeof(T)));
        cells[c].resize(
            ZreCompress(values.data() + c * kCellValues, 1, kCellValues, cells[c].data()));
        encoded += cells[c].size();
    }
    std::vector<T> out(values.size());
    const auto start = Clock::now();
    for (auto _ : state) {
        for (std::size_t c = 0; c < kCells; ++c)
            ZreDecompress(cells[c].data(), out.data() + c * kCellValues, kCellValues,
                          cells[c].size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // After timing, checks that decoding reproduced the input; a mismatch marks the run as an
    // error.
    if (out != values) state.SkipWithError("round trip differs");
    SetCounters(state, values.size() * sizeof(T), encoded, start);
}

// Registers both directions at 1, 5 and 50 percent density for the element type it is given.
#define NORWEL_ZRE_BENCH(T)                                                                        \
    BENCHMARK_TEMPLATE(BM_ZreCompress, T)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_TEMPLATE(BM_ZreDecompress, T)->Arg(1)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);

NORWEL_ZRE_BENCH(unsigned char)
NORWEL_ZRE_BENCH(unsigned short)
NORWEL_ZRE_BENCH(unsigned int)
NORWEL_ZRE_BENCH(float)
NORWEL_ZRE_BENCH(double)

}  // namespace

BENCHMARK_MAIN();
