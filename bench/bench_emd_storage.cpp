// Writing a 512 x 512 x 4096 unsigned 16-bit map at 2 % non-zero into an EMD
// file and reading it back the way the EMD-to-BCF road does (stream, image
// rebuilt from it, rows into one reused block).  Reports MB/s of dense data
// each way, the peak heap (every malloc, HDF5's too) above what was held
// before against the dense size, and the file size against the stream size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/multi_threaded_pool.h"
#include "metadata/metadata.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/spectrum_streams.h"
#include "platform/vaultric/stream_chunks.h"

// Heap accounting through malloc itself, so that HDF5's allocations count.
extern "C" {
// These are glibc's own allocation entry points. The overrides below call them so they reach the
// real allocator without calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
// g_heap is the number of bytes currently held; g_peak is its highest value since a benchmark last
// reset it.
std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};

void Count(void* p) {
    if (p == nullptr) return;
    // Counting malloc_usable_size rather than the requested size keeps the books balanced, because
    // free subtracts the same usable size.
    const std::int64_t now = g_heap += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    // compare_exchange_weak reloads `peak` on failure, so the loop retries until the stored peak
    // is at least `now` or another thread has already raised it past.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void Uncount(void* p) {
    if (p != nullptr) g_heap -= static_cast<std::int64_t>(malloc_usable_size(p));
}
}  // namespace

extern "C" {
// Defining malloc and its relatives routes every allocation in the process, HDF5's included,
// through Count and Uncount.
void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    Count(p);
    return p;
}
void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    Count(p);
    return p;
}
void* realloc(void* old, std::size_t n) {
    // The old size is read before the call because realloc may free or move the old block.
    const std::int64_t oldSize = old != nullptr ? std::int64_t(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    // When realloc fails with n > 0, the old block stays held, so nothing is counted. With n == 0
    // and a null result, the old size is subtracted, and Count ignores the null pointer.
    if (p == nullptr && n != 0) return nullptr;  // the old block stays
    g_heap -= oldSize;
    Count(p);
    return p;
}
void free(void* p) {
    Uncount(p);
    __libc_free(p);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    // Failure returns ENOMEM and leaves *out untouched.
    if (p == nullptr) return ENOMEM;
    Count(p);
    *out = p;
    return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    Count(p);
    return p;
}
void* memalign(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    Count(p);
    return p;
}
}

namespace {

using namespace Norwel::EmdFileStorage;
namespace Model = Norwel::Imaging::Spectrum;

constexpr int kWidth = 512, kHeight = 512, kBins = 4096;
constexpr double kDensity = 0.02;
// 512 * 512 * 4096 * 2 = 2147483648 bytes, the dense size that every MB/s figure and ratio divides
// by.
constexpr double kDenseBytes = double(kWidth) * kHeight * kBins * 2;

// The raw values as the COM image hands them over: per pixel, bins drawn
// with gaps of the density.
const std::vector<char>& RawValues() {
    static const std::vector<char> raw = [] {
        std::vector<char> bytes(std::size_t(kDenseBytes), 0);
        auto* values = reinterpret_cast<std::uint16_t*>(bytes.data());
        std::mt19937 rng(3);
        // A mean gap of 49 plus the step of 1 puts one non-zero value about every 50 bins, which
        // is 2 %, or about 82 per pixel.
        std::geometric_distribution<int> gap(kDensity);
        for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p)
            for (int b = gap(rng); b < kBins; b += 1 + gap(rng))
                values[p * kBins + std::size_t(b)] = static_cast<std::uint16_t>(1 + rng() % 50);
        return bytes;
    }();
    return raw;
}

std::string FilePath() {
    // The process id in the name keeps concurrent runs from sharing one file.
    static const std::string path = (std::filesystem::temp_directory_path() /
                                     ("bench_emd_storage_" + std::to_string(::getpid()) + ".emd"))
                                        .string();
    return path;
}

// Each byte is widened to one UTF-16 unit, which carries ASCII paths over unchanged.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

SpectrumAcquisitionSettings Settings() {
    SpectrumAcquisitionSettings settings;
    settings.SetBinCount(kBins);
    settings.SetEncoding(SpectrumEncoding::UInt16);
    settings.SetScanDefinition(std::make_unique<RasterScanDefinition>(kWidth, kHeight));
    return settings;
}

// The pool the file's work runs on, as a job's.
Norwel::Imaging::Thread::ThreadPool& Pool() {
    static Norwel::Imaging::Thread::MultiThreadedPool pool(0);
    return pool;
}

// The pool is attached before the writer opens, settings are set before Write, and Save comes last
// to put the file on disk.
void WriteFile() {
    auto file = CreateEmdFile(Wide(FilePath()), "BcfConverter", "1.0");
    file->UsePool(&Pool());
    auto writer = file->AddSIFeature()->OpenContent()->OpenSpectrumData()->OpenWriter();
    writer->SetAcquisitionSettings(Settings());
    writer->Write(RawValues(), Norwel::MetadataLib::Metadata{});
    file->Save();
}

void BM_WriteMap(benchmark::State& state) {
    // Building the raw values here keeps their construction out of the first timed iteration and
    // inside the base that `extra` subtracts.
    RawValues();
    std::int64_t extra = 0;
    for (auto _ : state) {
        const std::int64_t base = g_heap.load();
        // Resetting the peak to the current heap lets g_peak - base measure only what this
        // iteration adds.
        g_peak = base;
        WriteFile();
        extra = std::max(extra, g_peak.load() - base);
    }
    // The stream is read back after the loop only to report stream_MB; this read is not timed.
    std::vector<char> stream;
    Norwel::MetadataLib::Metadata record;
    auto file = CreateEmdFile(Wide(FilePath()), "bench", "1");
    auto* feature = dynamic_cast<ISIFeature*>(file->GetFeatures().front());
    feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
    state.SetBytesProcessed(std::int64_t(double(state.iterations()) * kDenseBytes));
    state.counters["dense_MB"] = kDenseBytes / 1e6;
    state.counters["stream_MB"] = double(stream.size()) / 1e6;
    state.counters["file_MB"] = double(std::filesystem::file_size(FilePath())) / 1e6;
    state.counters["extra_peak_MB"] = double(extra) / 1e6;
    // The ratio adds the dense map held by RawValues to the extra peak. For example, an extra 1.07
    // GB gives about 1.5.
    state.counters["peak_vs_dense"] = (kDenseBytes + double(extra)) / kDenseBytes;
}

void BM_ReadMap(benchmark::State& state) {
    // The file is written when missing, so this benchmark can also run alone under a filter.
    if (!std::filesystem::exists(FilePath())) WriteFile();
    Norwel::Imaging::Thread::MultiThreadedPool pool(0);
    std::int64_t peak = 0, streamBytes = 0, image = 0, readOnly = 0;
    for (auto _ : state) {
        const std::int64_t base = g_heap.load();
        g_peak = base;
        auto file = CreateEmdFile(Wide(FilePath()), "Pellinor", "1.0");
        file->UsePool(&pool);
        auto* feature = dynamic_cast<ISIFeature*>(file->GetFeatures().front());
        std::vector<char> stream;
        Norwel::MetadataLib::Metadata record;
        feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
        // readOnly is the peak up to the end of the stream read, before the image is built.
        readOnly = std::max(readOnly, g_peak.load() - base);
        streamBytes = std::int64_t(stream.size());
        const std::int64_t beforeImage = g_heap.load();
        // The image keeps the stream's bytes, as the EMD-to-BCF job has it.
        auto spectrum = Model::LoadSpectrumImage(pool, std::move(stream));
        // image is the heap still held after LoadSpectrumImage, beyond what was held when it
        // started.
        image = g_heap.load() - beforeImage;
        Model::dynamic_spectrum_image_ref block;
        for (int y = 0; y < kHeight; ++y) {
            // Row 0 passes nullptr to allocate the block; later rows pass &block so the same
            // one-row block is reused.
            block = spectrum->GetData({0, y, kWidth, y + 1}, {0, kBins}, y == 0 ? nullptr : &block);
            benchmark::DoNotOptimize(block.data);
        }
        peak = std::max(peak, g_peak.load() - base);
    }
    state.SetBytesProcessed(std::int64_t(double(state.iterations()) * kDenseBytes));
    state.counters["stream_MB"] = double(streamBytes) / 1e6;
    state.counters["image_MB"] = double(image) / 1e6;
    state.counters["read_peak_MB"] = double(readOnly) / 1e6;
    state.counters["peak_MB"] = double(peak) / 1e6;
    // Unlike BM_WriteMap's ratio, this one divides the peak alone by the dense size, without
    // adding the dense size to it.
    state.counters["peak_vs_dense"] = double(peak) / kDenseBytes;
}

void BM_ReadStreamOnly(benchmark::State& state) {
    if (!std::filesystem::exists(FilePath())) WriteFile();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto file = CreateEmdFile(Wide(FilePath()), "Pellinor", "1.0");
        file->UsePool(&Pool());
        auto* feature = dynamic_cast<ISIFeature*>(file->GetFeatures().front());
        std::vector<char> stream;
        Norwel::MetadataLib::Metadata record;
        feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
        bytes = std::int64_t(stream.size());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    // Benchmarks run in registration order and this one is registered last, so removing the file
    // here comes after every other benchmark has used it.
    std::filesystem::remove(FilePath());
}

// zlib's ways to compress a chunk that the choice was made among.
struct NamedDeflate {
    const char* name;
    ChunkDeflate method;
};
// The entries are indexed by range(0), 0 to 4, in BM_DeflateStreamChunks.
const NamedDeflate kDeflates[] = {
    {"level 1", {1, Z_DEFAULT_STRATEGY}},  {"level 3", {3, Z_DEFAULT_STRATEGY}},
    {"level 6", {6, Z_DEFAULT_STRATEGY}},  {"runs of one byte", {1, Z_RLE}},
    {"Huffman only", {1, Z_HUFFMAN_ONLY}},
};

// The choice of the stored stream's chunk size and zlib method: the map's
// stream compressed in chunks of range(1) KiB as kDeflates[range(0)] says on
// every core, against the stream's size.
void BM_DeflateStreamChunks(benchmark::State& state) {
    const NamedDeflate& deflate = kDeflates[state.range(0)];
    state.SetLabel(deflate.name);
    // Shifting by 10 turns KiB into bytes: 256 becomes 262144.
    const std::size_t chunk = std::size_t(state.range(1)) << 10;
    // The stream is built once and shared by all 15 argument pairs.
    static const ByteChunks stream = [] {
        ByteChunks built;
        SpectrumShape shape;
        shape.binCount = kBins;
        shape.width = kWidth;
        shape.height = kHeight;
        BuildSpectrumStream(RawValues().data(), shape, {}, built, Pool());
        return built;
    }();
    Norwel::Imaging::Thread::MultiThreadedPool pool(0);
    // Rounding up counts a partial last chunk. For example, a 1000 KiB stream in 256 KiB chunks
    // gives 4.
    const std::size_t count = std::size_t((stream.Size() + chunk - 1) / chunk);
    std::vector<std::vector<unsigned char>> out;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        DeflateChunks(stream, chunk, deflate.method, 0, count, out, pool);
        stored = 0;
        // stored is recomputed every iteration, so it reflects the last pass only.
        for (const auto& one : out) stored += one.size();
    }
    state.SetBytesProcessed(std::int64_t(double(state.iterations()) * double(stream.Size())));
    state.counters["stream_MB"] = double(stream.Size()) / 1e6;
    state.counters["stored_MB"] = double(stored) / 1e6;
    state.counters["stored_vs_stream"] = double(stored) / double(stream.Size());
}

}  // namespace

// The pairs cover five methods times three chunk sizes, 15 runs in all.
BENCHMARK(BM_DeflateStreamChunks)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {256, 1024, 4096}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_WriteMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadStreamOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
