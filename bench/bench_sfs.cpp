// Reading a whole compressed SFS item against zlib's own inflate of the same
// blocks, on the compressed sample and on a large synthetic item.

#include "bcf/sfs_item_stream.h"
#include "bcf/sfs_reader.h"
#include "bcf/testing/sfs_test_builder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

namespace {

const char* const kSample =
    NORWEL_SAMPLES_DIR "/bcf/30x30_instructively_packed_16bit_compressed.bcf";
const char* const kSampleItem = "/EDSDatabase/SpectrumData0";

struct Input {
    Bytes container;
    std::string item;
};

const Input* SampleInput() {
    static const Input input = [] {
        Input in;
        std::ifstream f(kSample, std::ios::binary);
        in.container.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        in.item = kSampleItem;
        return in;
    }();
    return input.container.empty() ? nullptr : &input;
}

// 32 MiB of spectrum-like data in 1 MiB blocks, chunks of 4096 bytes.
const Input* SyntheticInput() {
    static const Input input = [] {
        SfsTestBuilder b(4096);
        b.Directory("EDSDatabase")
            .File("SpectrumData0", MakeCompressedItem(SpectrumLikeData(32 << 20), 1 << 20));
        return Input{b.Build(), kSampleItem};
    }();
    return &input;
}

// The compressed blocks of the item, each with its inflated size.
struct Blocks {
    std::vector<Bytes> data;
    std::vector<size_t> sizes;
    size_t total = 0;
};

Blocks ExtractBlocks(const Input& in) {
    SFSreader reader(MakeSfsMemoryView(in.container.data(), in.container.size()));
    SfsItem& item = reader.GetFile(in.item);
    Blocks blocks;
    uint32_t offset = 128;
    for (uint32_t i = 0; i < item.GetBlockCount(); ++i) {
        const uint32_t length = item.ReadAt(offset, 16).ReadU32();
        blocks.data.push_back(item.ReadAt(offset + 16, length).Bytes());
        offset += 16 + length;
    }
    for (Bytes block = item.ReadBlock(true); !block.empty(); block = item.ReadBlock(false)) {
        blocks.sizes.push_back(block.size());
        blocks.total += block.size();
    }
    return blocks;
}

bool InflateOne(const Bytes& block, uint8_t* out, size_t size) {
    z_stream s{};
    inflateInit2(&s, 47);
    s.next_in = const_cast<Bytef*>(block.data());
    s.avail_in = static_cast<uInt>(block.size());
    s.next_out = out;
    s.avail_out = static_cast<uInt>(size);
    const bool ok = inflate(&s, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&s);
    return ok;
}

// zlib alone, every block into the same buffer (stays in cache).
void ZlibInflate(benchmark::State& state, const Input* in) {
    if (!in) {
        state.SkipWithError("sample not present");
        return;
    }
    const Blocks blocks = ExtractBlocks(*in);
    Bytes out(*std::max_element(blocks.sizes.begin(), blocks.sizes.end()));
    for (auto _ : state) {
        for (const Bytes& block : blocks.data) {
            if (!InflateOne(block, out.data(), out.size())) {
                state.SkipWithError("inflate");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks.total));
}

// zlib alone, the blocks one after the other into a new buffer of the whole
// item, as a whole read must.
void ZlibInflateWhole(benchmark::State& state, const Input* in) {
    if (!in) {
        state.SkipWithError("sample not present");
        return;
    }
    const Blocks blocks = ExtractBlocks(*in);
    for (auto _ : state) {
        auto out = std::make_unique_for_overwrite<uint8_t[]>(blocks.total);
        size_t at = 0;
        for (size_t i = 0; i < blocks.data.size(); ++i) {
            if (!InflateOne(blocks.data[i], out.get() + at, blocks.sizes[i])) {
                state.SkipWithError("inflate");
            }
            at += blocks.sizes[i];
        }
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks.total));
}

// Reads the item with read(item) per iteration; read returns the bytes it got.
template <class Read>
void MeasureItem(benchmark::State& state, SFSreader& reader, const std::string& path, Read read) {
    SfsItem& item = reader.GetFile(path);
    size_t total = 0;
    for (auto _ : state) {
        total += read(item);
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

size_t WholeRead(SfsItem& item) {
    const std::string data = item.ReadAll(true);
    benchmark::DoNotOptimize(data.data());
    return data.size();
}

size_t StreamRead(SfsItem& item) {
    SfsItemStream stream(item);
    size_t total = 0;
    while (!stream.AtEnd()) {
        const size_t n = std::min<size_t>(std::max<size_t>(stream.Available(), 1), 65536);
        benchmark::DoNotOptimize(stream.ReadBytes(n));
        total += n;
    }
    return total;
}

template <size_t (*Read)(SfsItem&)>
void FromMemory(benchmark::State& state, const Input* in) {
    if (!in) {
        state.SkipWithError("sample not present");
        return;
    }
    SFSreader reader(MakeSfsMemoryView(in->container.data(), in->container.size()));
    MeasureItem(state, reader, in->item, Read);
}

void ReadAllFromFile(benchmark::State& state) {
    if (!std::filesystem::exists(kSample)) {
        state.SkipWithError("sample not present");
        return;
    }
    SFSreader reader(std::filesystem::path(kSample).u16string());
    MeasureItem(state, reader, kSampleItem, WholeRead);
}

void ReadAll(benchmark::State& state, const Input* in) { FromMemory<WholeRead>(state, in); }
void ReadThroughStream(benchmark::State& state, const Input* in) {
    FromMemory<StreamRead>(state, in);
}

// 8 MiB of spectrum-like data in blocks of `blockSize` bytes (2 MiB for
// blocks of 1 byte, 16 bytes of block header and 9 of zlib each).
const Input* BlockInput(uint32_t blockSize) {
    static std::map<uint32_t, Input> inputs;
    auto [it, added] = inputs.try_emplace(blockSize);
    if (added) {
        const size_t size = blockSize == 1 ? size_t(2) << 20 : size_t(8) << 20;
        SfsTestBuilder b(4096);
        b.Directory("EDSDatabase")
            .File("SpectrumData0", MakeCompressedItem(SpectrumLikeData(size), blockSize));
        it->second = Input{b.Build(), kSampleItem};
    }
    return &it->second;
}

// The item stream over blocks of one size, read ahead on `threads` threads
// (1: none); MB/s counts the stored bytes, as a file's rate does.
void StreamOverBlocks(benchmark::State& state, uint32_t blockSize) {
    const Input* in = BlockInput(blockSize);
    SFSreader reader(MakeSfsMemoryView(in->container.data(), in->container.size()));
    SfsItem& item = reader.GetFile(in->item);
    Norwel::Imaging::Thread::StageThreads stages;
    const unsigned threads = unsigned(state.range(0));
    for (auto _ : state) {
        SfsItemStream stream(item, Norwel::Imaging::Thread::StageLoan(stages, threads));
        while (!stream.AtEnd()) {
            benchmark::DoNotOptimize(
                stream.ReadBytes(std::min<size_t>(std::max<size_t>(stream.Available(), 1), 65536)));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item.GetSize()));
}

}  // namespace

// Wall time: the read-ahead's threads work beside the reading one.
BENCHMARK_CAPTURE(StreamOverBlocks, blocks_of_1B, 1)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_CAPTURE(StreamOverBlocks, blocks_of_1KiB, 1024)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_CAPTURE(StreamOverBlocks, blocks_of_64KiB, 65536)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_CAPTURE(ZlibInflate, sample, SampleInput());
BENCHMARK_CAPTURE(ZlibInflateWhole, sample, SampleInput());
BENCHMARK_CAPTURE(ReadAll, sample, SampleInput());
BENCHMARK_CAPTURE(ReadThroughStream, sample, SampleInput());
BENCHMARK(ReadAllFromFile);
BENCHMARK_CAPTURE(ZlibInflate, synthetic_32MiB, SyntheticInput());
BENCHMARK_CAPTURE(ZlibInflateWhole, synthetic_32MiB, SyntheticInput());
BENCHMARK_CAPTURE(ReadAll, synthetic_32MiB, SyntheticInput());
BENCHMARK_CAPTURE(ReadThroughStream, synthetic_32MiB, SyntheticInput());

BENCHMARK_MAIN();
