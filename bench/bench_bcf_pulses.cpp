// Decoding BCF pulse data into a COM spectrum image: the compressed sample
// through the whole reader, and a synthetic 512 x 512 item of each encoding
// kind, into the COM image and into one reused line alone.  Counters give
// pixels and decoded megabytes per second, and the peak memory the decoding
// added beside the map's dense size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bcf/bcf_reader.h"
#include "bcf/com_spectrum_image.h"
#include "bcf/testing/pulse_item_builder.h"
#include "bench/bench_support.h"
#include "com_helpers/create_instance.h"

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

namespace {

// BM_SampleIntoComImage checks this path first and skips with "sample missing" rather than failing
// when the sample directory lacks the file.
const char* const kSample =
    NORWEL_SAMPLES_DIR "/bcf/30x30_instructively_packed_16bit_compressed.bcf";

using Norwel::Bench::Apartment;
using Norwel::Bench::ResetPeak;
using Norwel::Bench::StatusBytes;

// 512 x 512 gives 262144 pixels per synthetic item, the figure that pixels_per_s counts for each
// run.
constexpr int kSide = 512;
constexpr int kPulsesPerPixel = 24;

// A 512 x 512 item whose every pixel holds kPulsesPerPixel pulses (kinds 0
// and 1) or a spectrum of channel groups with a few extra pulses (kind 2).
const std::vector<std::uint8_t>& SyntheticItem(int kind) {
    // One cache slot per kind 0 to 2. Each item is built on its first request and then reused by
    // every later benchmark and iteration, so the build cost stays out of the timed loops.
    static std::vector<std::uint8_t> items[3];
    auto& item = items[kind];
    if (!item.empty()) return item;
    // The fixed seed makes every run build the same bytes. Kinds 0 and 1 draw only channels, so
    // they encode the same pulses and differ only in encoding.
    std::mt19937 random(7);
    std::geometric_distribution<int> channel(0.002);
    PulseItemBuilder b(kSide, kSide);
    for (int y = 0; y < kSide; ++y) {
        b.Line(kSide);
        for (int x = 0; x < kSide; ++x) {
            std::vector<std::uint16_t> pulses(kPulsesPerPixel);
            // The clamp keeps every channel at or below 4095, inside the 4096 channels that the
            // benchmarks pass in BcfSpectrumSizes.
            for (auto& c : pulses) c = std::uint16_t(std::min(channel(random), 4095));
            if (kind == 0)
                b.PulseList(std::uint32_t(x), pulses);
            else if (kind == 1)
                b.Packed(std::uint32_t(x), pulses);
            else {
                // Kind 2 takes 40 extra draws of 0 to 15 per pixel, so its pulse channels diverge
                // from kinds 0 and 1 after the first pixel.
                std::vector<std::uint32_t> low(40);
                for (auto& v : low) v = std::uint32_t(random() % 16);
                b.Groups(
                    std::uint32_t(x),
                    Concat({Group(1, 0, low), Group(0, 0, {}, 200), Group(2, 1, {3, 4, 5, 6})}),
                    {pulses.begin(), pulses.begin() + 4});
            }
        }
    }
    item = std::move(b.bytes);
    return item;
}

// Decoding alone, into one reused line.
class LineSink : public SpectrumRowSink<unsigned short> {
public:
    // Zeroing on every row gives each row a fresh line, so no values from the previous row remain.
    // The memset is part of the decode-only timing.
    unsigned short* BeginRow(int) override {
        std::memset(line_.data(), 0, line_.size() * sizeof(unsigned short));
        return line_.data();
    }
    // DoNotOptimize keeps the decoder's writes into the line from being dropped as unused.
    void EndRow(int) override { benchmark::DoNotOptimize(line_.data()); }

private:
    // The line holds one row of dense spectra: kSide pixels times kBcfBinCount unsigned shorts.
    std::vector<unsigned short> line_ = std::vector<unsigned short>(size_t(kSide) * kBcfBinCount);
};

// kIsIterationInvariantRate multiplies the value by the iteration count and divides by elapsed
// time. For example, 262144 pixels over 3 iterations in 1.5 s gives 524288 pixels_per_s.
void SetRates(benchmark::State& state, std::uint64_t pixels, std::uint64_t denseBytes) {
    state.counters["pixels_per_s"] =
        benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["decoded_MB_per_s"] =
        benchmark::Counter(double(denseBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SampleIntoComImage(benchmark::State& state) {
    Apartment com;
    if (!std::filesystem::exists(kSample)) {
        state.SkipWithError("sample missing");
        return;
    }
    const std::string path = kSample;
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    BcfReader reader(std::u16string(path.begin(), path.end()), BcfReadOptions{0, 2, 0}, job);
    const auto& record = reader.GetSpectrumRecord(0);
    const std::uint64_t pixels = std::uint64_t(*record.Width) * *record.Height;
    // Each value is 1 << HistogramDataType bytes, so a type of 1 counts 2 bytes per channel.
    const std::uint64_t dense = pixels * kBcfBinCount * (1u << record.HistogramDataType);
    // The reader is opened once before the loop, so each iteration times only GetSpectrumImage,
    // not opening or parsing the file.
    for (auto _ : state) benchmark::DoNotOptimize(reader.GetSpectrumImage(0).image.p);
    SetRates(state, pixels, dense);
    // item_MB is the stored size of the spectrum's own file inside the container, not the size of
    // the whole sample.
    state.counters["item_MB"] = double(reader.GetFile(reader.GetSpectrumPath(0)).GetSize()) / 1e6;
}
BENCHMARK(BM_SampleIntoComImage)->Unit(benchmark::kMillisecond);

void BM_SyntheticIntoComImage(benchmark::State& state) {
    Apartment com;
    const int kind = int(state.range(0));
    const unsigned threads = unsigned(state.range(1));
    const auto& item = SyntheticItem(kind);
    // One metadata object serves every iteration's sinks.
    auto metadata = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    const BcfSpectrumSizes sizes{kSide, kSide, 4096};
    const std::uint64_t dense =
        std::uint64_t(kSide) * kSide * kBcfBinCount * sizeof(unsigned short);
    std::uint64_t peakExtra = 0;
    // The stage threads are made once and lent with `threads` workers each iteration, so thread
    // creation is not timed.
    Norwel::Imaging::Thread::StageThreads stages;
    for (auto _ : state) {
        // The resident size is read before ResetPeak, and the peak (VmHWM) is read after decoding.
        // The difference is what this iteration added on top of what was already held.
        const std::uint64_t before = StatusBytes("VmRSS:");
        ResetPeak();
        VectorSource source(item);
        ComSpectrumRowSinks<unsigned short> sinks(metadata, kSide, kSide);
        if (!DecodePulseDataInParallel<unsigned short>(
                source, sizes, sinks, Norwel::Imaging::Thread::StageLoan(stages, threads)))
            state.SkipWithError("overflow");
        const std::uint64_t peak = StatusBytes("VmHWM:");
        // Without the check, a peak at or below `before` would wrap the unsigned subtraction; such
        // an iteration counts as zero instead.
        peakExtra = std::max(peakExtra, peak > before ? peak - before : 0);
    }
    SetRates(state, std::uint64_t(kSide) * kSide, dense);
    state.counters["item_MB"] = double(item.size()) / 1e6;
    state.counters["dense_MB"] = double(dense) / 1e6;
    state.counters["peak_added_MB"] = double(peakExtra) / 1e6;
    // line_MB is the size of one dense row, so peak_added_MB can be read against both one row and
    // dense_MB.
    state.counters["line_MB"] = double(kSide) * kBcfBinCount * sizeof(unsigned short) / 1e6;
}
// args: item kind, decoding threads.
BENCHMARK(BM_SyntheticIntoComImage)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// This benchmark takes no COM apartment because it creates no COM object; it decodes straight into
// LineSink.
void BM_SyntheticDecodeOnly(benchmark::State& state) {
    const int kind = int(state.range(0));
    const auto& item = SyntheticItem(kind);
    const BcfSpectrumSizes sizes{kSide, kSide, 4096};
    LineSink sink;
    for (auto _ : state) {
        // A new source each iteration starts reading the item from its first byte.
        VectorSource source(item);
        benchmark::DoNotOptimize(DecodePulseData<unsigned short>(source, sizes, sink));
    }
    SetRates(state, std::uint64_t(kSide) * kSide,
             std::uint64_t(kSide) * kSide * kBcfBinCount * sizeof(unsigned short));
    // item_MB_per_s gives the rate over the encoded input bytes, beside the dense output rate from
    // SetRates.
    state.counters["item_MB_per_s"] = benchmark::Counter(
        double(item.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
// DenseRange(0, 2) runs kinds 0, 1 and 2.
BENCHMARK(BM_SyntheticDecodeOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
