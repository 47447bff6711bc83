// Exporting a 512 x 512 x 4096 16-bit map with 2 % of its values non-zero to
// .bcf through the data-generation library, compressed and plain, against
// reading the same file back with the BCF reader.  Counters: pixels per
// second, dense megabytes per second (bytes_per_second), the file's size and
// its bytes per pixel (the samples: 143 plain, 965 compressed).

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include "bcf/bcf_exporter.h"
#include "bcf/bcf_reader.h"
#include "bcf/testing/test_spectrum_image.h"
#include "bench/bench_support.h"
#include "platform/com/atl.h"

using namespace Norwel::Imaging::Spectrum;

namespace {

namespace fs = std::filesystem;

constexpr int kSize = 512;
constexpr int kBins = 4096;
constexpr int kNonZeroPerPixel = kBins / 50;

using Norwel::Bench::Apartment;

// Pixels made on the fly: per pixel kNonZeroPerPixel channels of 1 to 1023
// counts, most of them in the lower quarter of the spectrum as in EDS data.
// Each pixel has its own seed, so any piece of a row is made alone.
Testing::TestSpectrumImage MakeMap() {
    spectrum_info info;
    info.dispersion = 10;
    info.offset = -480;
    info.end_energy = info.offset + kBins * info.dispersion;
    const Testing::TestSpectrumImage::PixelFiller pixels =
        [](std::int32_t y, std::int32_t left, std::int32_t right, unsigned char* bytes) {
            auto* values = reinterpret_cast<std::uint16_t*>(bytes);
            std::memset(values, 0, std::size_t(right - left) * kBins * 2);
            for (int x = left; x < right; ++x) {
                std::uint16_t* pixel = values + std::size_t(x - left) * kBins;
                std::uint32_t seed = 0x9E3779B9u * std::uint32_t(y * kSize + x + 1);
                for (int k = 0; k < kNonZeroPerPixel; ++k) {
                    seed = seed * 1664525u + 1013904223u;
                    const std::uint32_t r = seed >> 8;
                    const int bin = (k % 4 == 0) ? int(r % kBins) : int(r % (kBins / 4));
                    seed = seed * 1664525u + 1013904223u;
                    pixel[bin] = std::uint16_t(1 + (seed >> 22));
                }
            }
        };
    return Testing::TestSpectrumImage(SpectrumEncoding::UInt16, {kSize, kSize}, kBins, info,
                                      pixels);
}

fs::path OutputPath(bool compress) {
    return fs::temp_directory_path() /
           (compress ? "bench_bcf_writer_z.bcf" : "bench_bcf_writer_p.bcf");
}

void Counters(benchmark::State& state, const fs::path& file) {
    const double pixels = double(kSize) * kSize;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSize * kSize);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kSize * kSize * kBins * 2);
    const double size = double(fs::file_size(file));
    state.counters["file_MB"] = size / 1e6;
    state.counters["bytes_per_pixel"] = size / pixels;
}

void BM_ExportMap(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    Testing::TestSpectrumImage map = MakeMap();
    const fs::path out = OutputPath(compress);
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    for (auto _ : state)
        BcfExporter(out.u16string(), u"")
            .Export(map, ScanGeometry{}, nullptr, {}, {}, compress, job);
    Counters(state, out);
}

void BM_ReadBack(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    Apartment com;
    const fs::path file = OutputPath(compress);
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    if (!fs::exists(file)) {
        Testing::TestSpectrumImage map = MakeMap();
        BcfExporter(file.u16string(), u"")
            .Export(map, ScanGeometry{}, nullptr, {}, {}, compress, job);
    }
    for (auto _ : state) {
        BcfReader reader(file.u16string(), BcfReadOptions{}, job);
        BcfSpectrumImage image = reader.GetSpectrumImage(0);
        benchmark::DoNotOptimize(image.image.p);
    }
    Counters(state, file);
}

}  // namespace

BENCHMARK(BM_ExportMap)
    ->ArgName("compress")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadBack)
    ->ArgName("compress")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
