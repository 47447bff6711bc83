// A large map through the whole BCF reader: 512 x 512 pixels (or
// NORWEL_BENCH_SIDE), 4096 channels, 16-bit counts, about 1,450 counts per
// pixel in channel groups, stored plain and zlib-compressed in 512 KiB
// blocks.  Measures open + decode (time, page faults, peak memory against
// the map's zero-run size), the pieces it is made of (item stream, inflating
// alone, pulse decoding alone), and reading the values back by row block and
// through ISequentialStream.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/bcf_reader.h"
#include "bcf/com_spectrum_image.h"
#include "bcf/sfs_item_stream.h"
#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"
#include "bcf/testing/sfs_test_builder.h"
#include "bench/bench_support.h"
#include "com_helpers/create_instance.h"
#include "imaging/spectrum/zero_run.h"
#include "platform/linux/unique_fd.h"

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;
using ATL::CComPtr;
using ATL::CComQIPtr;
namespace SL = SpectrumLib;

namespace {

const int kSide = Norwel::Bench::MapSide();
constexpr int kBins = kBcfBinCount;
constexpr std::uint32_t kBlockBytes = 512u << 10;
const std::uint64_t kPixels = std::uint64_t(kSide) * std::uint64_t(kSide);
const std::uint64_t kDenseBytes = kPixels * kBins * sizeof(std::uint16_t);
const std::uint64_t kDenseRowBytes = std::uint64_t(kSide) * kBins * sizeof(std::uint16_t);

using Norwel::Bench::Apartment;
using Norwel::Bench::ResetPeak;
using Norwel::Bench::StatusBytes;

// ---------------------------------------------------------------- memory and faults

rusage Usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

// Processor time of every thread of this process so far.
double ProcessCpuMs() {
    const rusage usage = Usage();
    return 1e3 * (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
}

std::uint64_t MinorFaults() { return std::uint64_t(Usage().ru_minflt); }

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---------------------------------------------------------------- the map

// Small fast generator, so building the map takes a moment only.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Unit() { return double(Next() >> 11) * 0x1.0p-53; }
};

struct Peak {
    int center;
    double amplitude;  // mean counts at the center
    double sigma;      // channels
};

// An EDS-like spectrum: one strong line, seven weaker ones and an even
// background of single counts, sent as extra pulses.
constexpr Peak kPeaks[] = {{310, 135, 2.5}, {690, 9, 3.5},  {1040, 8, 3.5}, {1480, 8, 3.5},
                           {1930, 7, 3.5},  {2460, 8, 3.5}, {3010, 7, 3.5}, {3590, 6, 3.5}};
constexpr int kBackgroundCounts = 60;

// Channel groups for one pixel's dense values (zero runs skipped, each line
// one group of the narrowest code that holds it).
void AppendGroups(const std::vector<std::uint32_t>& values, std::vector<std::uint8_t>& out) {
    int c = 0;
    while (c < kBins) {
        int start = c;
        while (c < kBins && values[size_t(c)] == 0) ++c;
        for (int gap = c - start; gap > 0;) {
            const int n = std::min(gap, 255);
            const auto g = Group(0, 0, {}, unsigned(n));
            out.insert(out.end(), g.begin(), g.end());
            gap -= n;
        }
        if (c == kBins) break;
        start = c;
        // A line ends at two zeros in a row.
        while (c < kBins && c - start < 255 &&
               (values[size_t(c)] != 0 || (c + 1 < kBins && values[size_t(c) + 1] != 0)))
            ++c;
        std::uint32_t low = ~0u, high = 0;
        for (int i = start; i < c; ++i) {
            low = std::min(low, values[size_t(i)]);
            high = std::max(high, values[size_t(i)]);
        }
        std::vector<std::uint32_t> offsets;
        for (int i = start; i < c; ++i) offsets.push_back(values[size_t(i)] - low);
        const int code = high - low < 16 ? 1 : high - low < 256 ? 2 : 4;
        const auto g = Group(code, low, offsets);
        out.insert(out.end(), g.begin(), g.end());
    }
}

struct LargeMap {
    Bytes item;        // the spectrum item, plain
    Bytes storedItem;  // the same in 512 KiB zlib blocks
    std::string plainPath, zlibPath;
    std::uint64_t counts = 0;
    std::uint64_t nonZero = 0;
    std::uint64_t zeroRunBytes = 0;  // cell streams of the model's compressed image
    // Memory that open + decode adds at its peak, plain and zlib.
    std::uint64_t peak[2] = {0, 0};

    ~LargeMap() {
        std::error_code ignored;
        std::filesystem::remove(plainPath, ignored);
        std::filesystem::remove(zlibPath, ignored);
    }
};

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::uint64_t ZeroRunBytesOf(SL::ISpectrumImage* image);
std::uint64_t PeakOfOpenDecode(const std::string& path);

LargeMap& Map() {
    static LargeMap map = [] {
        LargeMap m;
        SplitMix random{17};
        std::vector<std::uint64_t> sum(kBins, 0);
        std::vector<std::uint32_t> values(kBins);
        std::vector<std::uint8_t> groups;
        std::vector<std::uint16_t> extra(kBackgroundCounts);
        std::vector<std::uint32_t> dense(kBins);
        PulseItemBuilder b(kSide, kSide);
        for (int y = 0; y < kSide; ++y) {
            b.Line(kSide);
            for (int x = 0; x < kSide; ++x) {
                std::fill(values.begin(), values.end(), 0u);
                const double scale = 0.8 + 0.4 * random.Unit();
                for (const Peak& p : kPeaks) {
                    const int reach = int(4 * p.sigma) + 1;
                    for (int c = p.center - reach; c <= p.center + reach; ++c) {
                        const double d = (c - p.center) / p.sigma;
                        const double mean = scale * p.amplitude * std::exp(-0.5 * d * d);
                        values[size_t(c)] = std::uint32_t(mean + random.Unit() * 0.9);
                    }
                }
                groups.clear();
                AppendGroups(values, groups);
                dense = values;
                for (auto& e : extra) {
                    e = std::uint16_t(random.Next() % kBins);
                    ++dense[e];
                }
                b.Groups(std::uint32_t(x), groups, extra);
                for (int c = 0; c < kBins; ++c) {
                    sum[size_t(c)] += dense[size_t(c)];
                    m.counts += dense[size_t(c)];
                    m.nonZero += dense[size_t(c)] != 0;
                }
            }
        }
        m.item = std::move(b.bytes);
        m.storedItem = MakeCompressedItem(m.item, kBlockBytes);

        TestHeader header;
        header.width = header.height = kSide;
        header.spectra[0].channels.clear();
        for (int c = 0; c < kBins; ++c) {
            if (c != 0) header.spectra[0].channels += ',';
            header.spectra[0].channels += std::to_string(sum[size_t(c)]);
        }
        const std::string xml = header.Xml();
        const auto dir = std::filesystem::temp_directory_path();
        const std::string stem = "bench_large_map_" + std::to_string(getpid());
        m.plainPath = (dir / (stem + "_plain.bcf")).string();
        m.zlibPath = (dir / (stem + "_zlib.bcf")).string();
        for (const bool zlib : {false, true}) {
            SfsTestBuilder sfs(4096);
            sfs.Directory("EDSDatabase");
            sfs.File("HeaderData",
                     zlib ? MakeCompressedItem(ToBytes(xml), kBlockBytes) : ToBytes(xml));
            sfs.File("SpectrumData0", zlib ? m.storedItem : m.item);
            WriteFile(zlib ? m.zlibPath : m.plainPath, sfs.Build());
        }
        // Before anything in this process decodes a map (see PeakOfOpenDecode).
        malloc_trim(0);
        m.peak[0] = PeakOfOpenDecode(m.plainPath);
        m.peak[1] = PeakOfOpenDecode(m.zlibPath);
        return m;
    }();
    return map;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

BcfSpectrumImage OpenAndDecode(const std::string& path) {
    // A job of its own, as each pellinor job has.
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    BcfReader reader(Wide(path), BcfReadOptions{0, 2, 0}, job);
    if (reader.GetSpectrumRecord(0).HistogramDataType != 1)
        throw std::runtime_error("the map is not 16-bit");
    return reader.GetSpectrumImage(0);
}

// Bytes of the cell streams (one per row and bin) the model's compressed
// image would hold for these values, with each cell's 16-bit length.
std::uint64_t ZeroRunBytesOf(SL::ISpectrumImage* image) {
    std::uint64_t total = 0;
    std::vector<unsigned char> cell(ZreCompressBound(kSide, 2));
    auto range = ComHelp::CreateRangeInt(0, kBins);
    for (int y = 0; y < kSide; ++y) {
        CComPtr<SL::ISpectrumImageBlock> block;
        Check(image->ReadBlock(ComHelp::CreateRectangleInt(0, y, kSide, y + 1), range, &block));
        const ComSpectrumImageRef view = MakeComSpectrumImageRef(block);
        const std::uint16_t* row = view.get<std::uint16_t>();
        for (int bin = 0; bin < kBins; ++bin)
            total += 2 + ZreCompress(row + bin, size_t(kBins), size_t(kSide), cell.data());
    }
    return total;
}

std::uint64_t ZeroRunBytes() {
    LargeMap& m = Map();
    if (m.zeroRunBytes == 0) m.zeroRunBytes = ZeroRunBytesOf(OpenAndDecode(m.plainPath).image);
    return m.zeroRunBytes;
}

void MapCounters(benchmark::State& state) {
    const LargeMap& m = Map();
    state.counters["counts_per_pixel"] = double(m.counts) / double(kPixels);
    state.counters["nonzero_pct"] = 100.0 * double(m.nonZero) / double(kPixels * kBins);
}

// ---------------------------------------------------------------- open + decode

// Memory that open + decode adds at its peak, measured in a child process
// forked before this one decodes anything: memory freed by a decoding stays
// resident with its threads' allocator arenas and would hide the peak.
std::uint64_t PeakOfOpenDecode(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    Norwel::Linux::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = fork();
    if (child == 0) {
        readEnd.Reset();
        std::uint64_t added = 0;
        {
            Apartment com;
            const std::uint64_t before = ResetPeak();
            BcfSpectrumImage image = OpenAndDecode(path);
            benchmark::DoNotOptimize(image.image.p);
            const std::uint64_t high = StatusBytes("VmHWM:");
            added = high > before ? high - before : 0;
        }
        const ssize_t written = write(writeEnd.Get(), &added, sizeof added);
        _exit(written == sizeof added ? 0 : 1);
    }
    writeEnd.Reset();
    std::uint64_t added = 0;
    if (child < 0 || read(readEnd.Get(), &added, sizeof added) != sizeof added) added = 0;
    readEnd.Reset();
    if (child > 0) waitpid(child, nullptr, 0);
    return added;
}

// arg 0: plain, 1: zlib.
void BM_OpenDecode(benchmark::State& state) {
    Apartment com;
    const bool zlib = state.range(0) != 0;
    const std::string& path = zlib ? Map().zlibPath : Map().plainPath;
    const double budget = 1.5 * double(ZeroRunBytes()) + double(kDenseRowBytes);
    const std::uint64_t peak = Map().peak[zlib ? 1 : 0];
    std::uint64_t faults = 0;
    double cpu = 0;
    for (auto _ : state) {
        const std::uint64_t faultsBefore = MinorFaults();
        const double cpuBefore = ProcessCpuMs();
        {
            BcfSpectrumImage image = OpenAndDecode(path);
            benchmark::DoNotOptimize(image.image.p);
            faults = MinorFaults() - faultsBefore;
            cpu += ProcessCpuMs() - cpuBefore;
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["Mpixels_per_s"] =
        benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["zero_run_MB"] = double(ZeroRunBytes()) / 1e6;
    state.counters["peak_per_budget"] = double(peak) / budget;
    state.counters["page_faults"] = double(faults);
    // Processor time of every thread, per open + decode.
    state.counters["all_threads_cpu_ms"] = cpu / double(state.iterations());
    state.counters["file_MB"] = double(std::filesystem::file_size(path)) / 1e6;
    MapCounters(state);
}
BENCHMARK(BM_OpenDecode)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

// Inflating the compressed item's blocks alone, with one reused inflater
// into one reused block, as the item stream does.
double InflateAll(const Bytes& stored, std::vector<unsigned char>& out) {
    const auto start = std::chrono::steady_clock::now();
    ZlibInflater inflater;
    std::uint32_t blocks = 0;
    std::memcpy(&blocks, stored.data() + 12, 4);
    size_t at = 128;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        std::uint32_t packed = 0, raw = 0;
        std::memcpy(&packed, stored.data() + at, 4);
        std::memcpy(&raw, stored.data() + at + 4, 4);
        bool full = false;
        benchmark::DoNotOptimize(
            inflater.Inflate(stored.data() + at + 16, packed, out.data(), raw, full));
        at += 16 + packed;
    }
    return Seconds(start);
}

// Plain open + decode, inflating alone and compressed open + decode, in
// turn in every iteration so that both sides see the same machine.
void BM_CompressedAgainstPlain(benchmark::State& state) {
    Apartment com;
    const LargeMap& m = Map();
    std::vector<unsigned char> out(kBlockBytes);
    double plain = 0, inflate = 0, zlib = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(OpenAndDecode(m.plainPath).image.p);
        plain += Seconds(start);
        inflate += InflateAll(m.storedItem, out);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(OpenAndDecode(m.zlibPath).image.p);
        zlib += Seconds(start);
    }
    const double n = double(state.iterations());
    state.counters["plain_ms"] = 1e3 * plain / n;
    state.counters["inflate_ms"] = 1e3 * inflate / n;
    state.counters["zlib_ms"] = 1e3 * zlib / n;
    state.counters["zlib_per_plain_inflate"] = zlib / (plain + inflate);
}
BENCHMARK(BM_CompressedAgainstPlain)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// ---------------------------------------------------------------- the pieces

// The spectrum item read through the item stream alone (arg 0 plain, 1 zlib).
void BM_ItemStream(benchmark::State& state) {
    const bool zlib = state.range(0) != 0;
    SFSreader reader(Wide(zlib ? Map().zlibPath : Map().plainPath));
    SfsItem& item = reader.GetFile("/EDSDatabase/SpectrumData0");
    for (auto _ : state) {
        SfsItemStream stream(item);
        while (!stream.AtEnd()) {
            const size_t n = std::max<size_t>(stream.Available(), 1);
            benchmark::DoNotOptimize(stream.ReadBytes(n));
        }
    }
    state.counters["item_MB_per_s"] = benchmark::Counter(
        double(Map().item.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ItemStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pulse decoding alone from memory into one reused line.
class LineSink : public SpectrumRowSink<std::uint16_t> {
public:
    std::uint16_t* BeginRow(int) override {
        std::memset(line_.data(), 0, line_.size() * sizeof(std::uint16_t));
        return line_.data();
    }
    void EndRow(int) override { benchmark::DoNotOptimize(line_.data()); }

private:
    std::vector<std::uint16_t> line_ = std::vector<std::uint16_t>(size_t(kSide) * kBins);
};

void BM_DecodeOnly(benchmark::State& state) {
    const auto& item = Map().item;
    const BcfSpectrumSizes sizes{kSide, kSide, kBins};
    LineSink sink;
    for (auto _ : state) {
        VectorSource source(item);
        benchmark::DoNotOptimize(DecodePulseData<std::uint16_t>(source, sizes, sink));
    }
    state.counters["Mpixels_per_s"] =
        benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The item from memory into the COM image, on arg decoding threads.
void BM_DecodeIntoImage(benchmark::State& state) {
    Apartment com;
    const auto& item = Map().item;
    const BcfSpectrumSizes sizes{kSide, kSide, kBins};
    auto metadata = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    Norwel::Imaging::Thread::StageThreads stages;
    for (auto _ : state) {
        VectorSource source(item);
        ComSpectrumRowSinks<std::uint16_t> sinks(metadata, kSide, kSide);
        if (!DecodePulseDataInParallel<std::uint16_t>(
                source, sizes, sinks,
                Norwel::Imaging::Thread::StageLoan(stages, std::size_t(state.range(0)))))
            state.SkipWithError("overflow");
        benchmark::DoNotOptimize(sinks.Image().p);
    }
    state.counters["Mpixels_per_s"] =
        benchmark::Counter(double(kPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeIntoImage)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------- reading back

// One row by every bin, row after row.
void BM_RowBlockRead(benchmark::State& state) {
    Apartment com;
    const BcfSpectrumImage image = OpenAndDecode(Map().plainPath);
    auto range = ComHelp::CreateRangeInt(0, kBins);
    std::vector<CComPtr<IRectangleInt>> rows;
    for (int y = 0; y < kSide; ++y) rows.push_back(ComHelp::CreateRectangleInt(0, y, kSide, y + 1));
    int y = 0;
    const std::uint64_t faultsBefore = MinorFaults();
    for (auto _ : state) {
        CComPtr<SL::ISpectrumImageBlock> block;
        Check(image.image->ReadBlock(rows[size_t(y)], range, &block));
        benchmark::DoNotOptimize(block.p);
        y = (y + 1) % kSide;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kDenseRowBytes));
    // Pages of the 4 MiB block first touched by each read (1024 when every
    // block is fresh memory).
    state.counters["faults_per_read"] =
        double(MinorFaults() - faultsBefore) / double(state.iterations());
}
BENCHMARK(BM_RowBlockRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole image through ISequentialStream into one byte vector, in reads
// of arg bytes (0: one read of everything).  The stream only moves forward,
// so every iteration decodes a fresh image first, outside the timing.
void BM_StreamRead(benchmark::State& state) {
    Apartment com;
    const size_t chunk = state.range(0) == 0 ? size_t(kDenseBytes) : size_t(state.range(0));
    std::vector<unsigned char> out(kDenseBytes);
    for (auto _ : state) {
        state.PauseTiming();
        BcfSpectrumImage image = OpenAndDecode(Map().plainPath);
        CComQIPtr<ISequentialStream> stream(image.image.p);
        state.ResumeTiming();
        size_t at = 0;
        while (at < out.size()) {
            ULONG read = 0;
            const ULONG want = ULONG(std::min(chunk, out.size() - at));
            if (FAILED(stream->Read(out.data() + at, want, &read)) || read != want) {
                state.SkipWithError("short read");
                break;
            }
            at += read;
        }
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        stream.Release();
        image = {};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kDenseBytes));
}
BENCHMARK(BM_StreamRead)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
