// Whole pellinor jobs on a 512 x 512 map (or NORWEL_BENCH_SIDE) of 4096
// channels, each run as its own process: wall time and peak memory, against
// the dense size of the map and against reading the job's input and writing
// its output alone (the *Input and *Output benchmarks, in this process).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bcf/bcf_exporter.h"
#include "bcf/bcf_reader.h"
#include "bcf/testing/test_spectrum_image.h"
#include "bench/bench_support.h"
#include "converter/bcf_to_pellinor.h"
#include "converter/testing/pellinor_testing.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/multi_threaded_pool.h"
#include "metadata/com/com_initializer.h"
#include "metadata/com/create_instance.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "platform/com/stream.h"
#include "platform/vaultric/emd_file_storage.h"

namespace {

namespace fs = std::filesystem;
namespace Spectrum = Norwel::Imaging::Spectrum;
namespace Storage = Norwel::EmdFileStorage;
using namespace Norwel::PellinorLib;

const int kSide = Norwel::Bench::MapSide();
constexpr int kBins = 4096;

// An EDS-like map: about 300 counts per pixel, most of them in a few peaks.
void FillRow(std::int32_t y, unsigned char* row) {
    auto* counts = reinterpret_cast<std::uint16_t*>(row);
    std::memset(row, 0, std::size_t(kSide) * kBins * 2);
    const int peaks[] = {53, 150, 176, 643, 708, 807};
    std::uint32_t seed = 2654435761u * std::uint32_t(y + 1);
    for (int x = 0; x < kSide; ++x) {
        std::uint16_t* pixel = counts + std::size_t(x) * kBins;
        for (int k = 0; k < 300; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t r = seed >> 8;
            const int channel = (r & 3) == 0 ? int(r % 2000) : peaks[r % 6] + int((r >> 4) % 9) - 4;
            ++pixel[channel + 48];
        }
    }
}

struct Files {
    Norwel::ComInitializer com{COINIT_MULTITHREADED};
    fs::path folder;
    fs::path bcf, emd;
    double denseBytes = 0;

    Files() {
        folder = fs::temp_directory_path() / ("bench_pellinor_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        bcf = folder / "map.bcf";
        emd = folder / "map.emd";
        Spectrum::Testing::TestSpectrumImage image(Spectrum::SpectrumEncoding::UInt16,
                                                   {kSide, kSide}, kBins,
                                                   Testing::TestCalibration(), FillRow);
        std::vector<std::vector<unsigned char>> pixels(
            2, std::vector<unsigned char>(std::size_t(kSide) * kSide));
        for (std::size_t i = 0; i < pixels[0].size(); ++i) {
            pixels[0][i] = static_cast<unsigned char>(1 + i % 251);
            pixels[1][i] = static_cast<unsigned char>(1 + (i / std::size_t(kSide)) % 251);
        }
        std::vector<Spectrum::BcfImagePlane> planes;
        for (auto& p : pixels) planes.push_back({0, kSide, kSide, 0, 1, kSide, p.data(), p.size()});
        Spectrum::ScanGeometry geometry;
        geometry.fieldOfViewX = geometry.fieldOfViewY = 51.2e-6;
        Spectrum::BcfExporter(bcf.u16string(), u"")
            .Export(image, geometry, nullptr, planes, {u"HAADF", u"BF"}, true);
        Spectrum::BcfReader reader(bcf.u16string(), {0, 2, 0});
        const int type = reader.GetSpectrumRecord(0).HistogramDataType;
        denseBytes = double(kSide) * kSide * kBins * (type == 0 ? 1 : type == 1 ? 2 : 4);
    }
    ~Files() { fs::remove_all(folder); }
};

Files& TheFiles() {
    static Files files;
    return files;
}

struct Run {
    double seconds = 0;
    double peakBytes = 0;
    int status = -1;
};

Run RunPellinor(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(PELLINOR_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(PELLINOR_PROGRAM, argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakBytes = double(usage.ru_maxrss) * 1024;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void Job(benchmark::State& state, const fs::path& input, const fs::path& output) {
    Files& files = TheFiles();
    if (!fs::exists(files.emd)) RunPellinor({files.bcf.string(), files.emd.string()});
    double peak = 0;
    for (auto _ : state) {
        const Run r = RunPellinor({input.string(), output.string()});
        if (r.status != 0) {
            state.SkipWithError("pellinor failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peakBytes);
    }
    state.counters["dense_MiB"] = files.denseBytes / (1 << 20);
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["peak_per_dense"] = peak / files.denseBytes;
}

void BM_BcfToEmdJob(benchmark::State& state) {
    Files& f = TheFiles();
    Job(state, f.bcf, f.folder / "job.emd");
}

void BM_EmdToBcfJob(benchmark::State& state) {
    Files& f = TheFiles();
    Job(state, f.emd, f.folder / "job.bcf");
}

// Reading the BCF input alone: the reader decodes the map into its COM image.
void BM_BcfToEmdReadInput(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        auto reader = Spectrum::CreateBcfReader(f.bcf.u16string(), {0, 2, 0});
        Spectrum::BcfSpectrumImage image = reader->GetSpectrumImage(0);
        benchmark::DoNotOptimize(image.image.p);
    }
}

// The job's own copy of the values out of the COM image (the one dense
// copy it makes), for the difference between the job and its input and output.
void BM_BcfToEmdCopyValues(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        state.PauseTiming();  // a fresh image each time: its stream reads once
        Spectrum::BcfSpectrumImage image =
            Spectrum::CreateBcfReader(f.bcf.u16string(), {0, 2, 0})->GetSpectrumImage(0);
        LONGLONG size = 0;
        image.image->get_DataSize(&size);
        ATL::CComPtr<ISequentialStream> stream;
        image.image->QueryInterface(uuidof<ISequentialStream>(), reinterpret_cast<void**>(&stream));
        state.ResumeTiming();
        std::vector<char> values;
        ReadWholeStream(stream, values, std::size_t(size));
        benchmark::DoNotOptimize(values.data());
    }
}

// Writing the EMD output alone: the values and record handed to the storage
// library and saved.
void BM_BcfToEmdWriteOutput(benchmark::State& state) {
    Files& f = TheFiles();
    auto reader = Spectrum::CreateBcfReader(f.bcf.u16string(), {0, 2, 0});
    Spectrum::BcfSpectrumImage image = reader->GetSpectrumImage(0);
    reader.reset();
    LONGLONG size = 0;
    image.image->get_DataSize(&size);
    std::vector<char> values;
    {
        ATL::CComPtr<ISequentialStream> stream;
        image.image->QueryInterface(uuidof<ISequentialStream>(), reinterpret_cast<void**>(&stream));
        ReadWholeStream(stream, values, std::size_t(size));
    }
    SpectrumLib::SpectrumEncoding encoding{};
    image.image->get_Encoding(&encoding);
    const Norwel::MetadataLib::Metadata record =
        Norwel::MetadataLib::Conversion::Com::ConvertFromCom(image.metadata);
    image = {};
    for (auto _ : state) {
        auto file = Storage::CreateEmdFile((f.folder / "alone.emd").u16string(), "Bench", "1.0");
        auto writer = file->AddSIFeature()->OpenContent()->OpenSpectrumData()->OpenWriter();
        Storage::SpectrumAcquisitionSettings settings;
        settings.SetBinCount(kBins);
        settings.SetEncoding(StorageSpectrumEncoding(encoding));
        settings.SetScanDefinition(std::make_unique<Storage::RasterScanDefinition>(kSide, kSide));
        writer->SetAcquisitionSettings(settings);
        writer->Write(values, record);
        file->Save();
    }
}

// Reading the EMD input alone: the stream and record, and the spectrum image
// built from the stream.
void BM_EmdToBcfReadInput(benchmark::State& state) {
    Files& f = TheFiles();
    if (!fs::exists(f.emd)) RunPellinor({f.bcf.string(), f.emd.string()});
    for (auto _ : state) {
        auto file = Storage::CreateEmdFile(f.emd.u16string(), "Bench", "1.0");
        auto* feature = dynamic_cast<Storage::ISIFeature*>(file->GetFeatures().front());
        std::vector<char> stream;
        Norwel::MetadataLib::Metadata record;
        feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
        Norwel::Imaging::Thread::MultiThreadedPool pool(0);
        std::istringstream in(std::string(stream.begin(), stream.end()));
        auto image = Spectrum::LoadSpectrumImage(pool, in);
        benchmark::DoNotOptimize(image.get());
    }
}

// Writing the BCF output alone: the exporter over the image held in memory.
void BM_EmdToBcfWriteOutput(benchmark::State& state) {
    Files& f = TheFiles();
    if (!fs::exists(f.emd)) RunPellinor({f.bcf.string(), f.emd.string()});
    auto file = Storage::CreateEmdFile(f.emd.u16string(), "Bench", "1.0");
    auto* feature = dynamic_cast<Storage::ISIFeature*>(file->GetFeatures().front());
    std::vector<char> stream;
    Norwel::MetadataLib::Metadata record;
    feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
    Norwel::Imaging::Thread::MultiThreadedPool pool(0);
    std::istringstream in(std::string(stream.begin(), stream.end()));
    auto image = Spectrum::LoadSpectrumImage(pool, in);
    auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    Norwel::MetadataLib::Conversion::Com::ConvertToCom(record, root);
    Spectrum::ScanGeometry geometry;
    for (auto _ : state) {
        Spectrum::BcfExporter((f.folder / "alone.bcf").u16string(), u"")
            .Export(*image, geometry, root, {}, {}, true);
    }
}

BENCHMARK(BM_BcfToEmdReadInput)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BcfToEmdCopyValues)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BcfToEmdWriteOutput)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BcfToEmdJob)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_EmdToBcfReadInput)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EmdToBcfWriteOutput)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EmdToBcfJob)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
