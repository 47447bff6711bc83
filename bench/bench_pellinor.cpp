// Both roads of pellinor on a 512 x 512 map (or NORWEL_BENCH_SIDE) of 4096
// 16-bit channels, from a compressed and a plain BCF file (argument 1 and 0;
// EMD to BCF writes compressed or with "-u"): the whole job as a pellinor
// process, and each part of it alone in a fresh process of this program
// (reading the input, filling the dense values, writing the output).  Each
// reports its time, the process's peak memory and page faults; the jobs also
// their output's size, and their time against reading and decoding the BCF
// input alone.  NORWEL_BENCH_FOLDER keeps the files in that folder;
// NORWEL_BENCH_WIDE=1 makes a map whose counts need 16 bits.
// BM_BcfToEmdJob1024 converts compressed 1024 x 1024 maps, 16-bit and 8-bit,
// as whole pellinor processes, each warm (right after a run) and cold (after
// 20 s of idle memory), with their processor and system time; 8.4 GB of
// dense values at 16 bits, so it wants about 10 GB of free memory.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bcf/bcf_exporter.h"
#include "bcf/bcf_reader.h"
#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"
#include "bcf/testing/test_spectrum_image.h"
#include "bench/bench_support.h"
#include "com_helpers/com_initializer.h"
#include "com_helpers/create_instance.h"
#include "converter/bcf_to_pellinor.h"
#include "converter/testing/pellinor_testing.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/spectrum/zero_run.h"
#include "imaging/thread/job_context.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "platform/com/stream.h"
#include "platform/linux/unique_fd.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/metadata_json.h"
#include "platform/vaultric/testing/emd_test_files.h"

namespace {

namespace fs = std::filesystem;
namespace Spectrum = Norwel::Imaging::Spectrum;
namespace Storage = Norwel::EmdFileStorage;
using namespace Norwel::PellinorLib;

const int kSide = Norwel::Bench::MapSide();
constexpr int kBins = 4096;

// NORWEL_BENCH_WIDE=1: every pixel's zero peak holds 256 counts more, so
// that the map's counts need 16 bits.
bool WideCounts() {
    const char* wide = std::getenv("NORWEL_BENCH_WIDE");
    return wide != nullptr && std::strcmp(wide, "1") == 0;
}

const bool kWide = WideCounts();

// An EDS-like map of side x side pixels: about 300 counts per pixel, most
// of them in a few peaks; wide: every zero peak 256 counts more.
Spectrum::Testing::TestSpectrumImage::RowFiller FillRow(int side, bool wide) {
    return [side, wide](std::int32_t y, unsigned char* row) {
        auto* counts = reinterpret_cast<std::uint16_t*>(row);
        std::memset(row, 0, std::size_t(side) * kBins * 2);
        const int peaks[] = {53, 150, 176, 643, 708, 807};
        std::uint32_t seed = 2654435761u * std::uint32_t(y + 1);
        for (int x = 0; x < side; ++x) {
            std::uint16_t* pixel = counts + std::size_t(x) * kBins;
            for (int k = 0; k < 300; ++k) {
                seed = seed * 1664525u + 1013904223u;
                const std::uint32_t r = seed >> 8;
                const int channel =
                    (r & 3) == 0 ? int(r % 2000) : peaks[r % 6] + int((r >> 4) % 9) - 4;
                ++pixel[channel + 48];
            }
            if (wide) pixel[95] += 256;
        }
    };
}

// The BCF files of one map in a folder, made when missing, and the EMD file
// pellinor makes of one.
struct MapFiles {
    fs::path folder;
    std::string prefix;
    int side = 0;
    bool wide = false;
    double denseBytes = 0;

    MapFiles(fs::path in, std::string name, int mapSide, bool wideCounts,
             std::vector<bool> compressions)
        : folder(std::move(in)), prefix(std::move(name)), side(mapSide), wide(wideCounts) {
        for (bool compressed : compressions)
            if (!fs::exists(Bcf(compressed))) Make(compressed);
        Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
        Spectrum::BcfReader reader(Bcf(compressions.front()).u16string(), {0, 2, 0}, job);
        const int type = reader.GetSpectrumRecord(0).HistogramDataType;
        denseBytes = double(side) * side * kBins * (type == 0 ? 1 : type == 1 ? 2 : 4);
    }
    void Make(bool compressed) const {
        Spectrum::Testing::TestSpectrumImage image(Spectrum::SpectrumEncoding::UInt16, {side, side},
                                                   kBins, Testing::TestCalibration(),
                                                   FillRow(side, wide));
        std::vector<std::vector<unsigned char>> pixels(
            2, std::vector<unsigned char>(std::size_t(side) * side));
        for (std::size_t i = 0; i < pixels[0].size(); ++i) {
            pixels[0][i] = static_cast<unsigned char>(1 + i % 251);
            pixels[1][i] = static_cast<unsigned char>(1 + (i / std::size_t(side)) % 251);
        }
        std::vector<Spectrum::BcfImagePlane> planes;
        for (auto& p : pixels) planes.push_back({0, side, side, 0, 1, side, p.data(), p.size()});
        Spectrum::ScanGeometry geometry;
        geometry.fieldOfViewX = geometry.fieldOfViewY = 51.2e-6;
        Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
        Spectrum::BcfExporter(Bcf(compressed).u16string(), u"")
            .Export(image, geometry, nullptr, planes, {u"HAADF", u"BF"}, compressed, job);
    }
    fs::path Bcf(bool compressed) const { return folder / (Stem(compressed) + ".bcf"); }
    // The EMD file made from a BCF file by pellinor, made once.
    fs::path Emd(bool compressed) const { return folder / (Stem(compressed) + ".emd"); }
    std::string Stem(bool compressed) const {
        return prefix + (compressed ? "" : "_plain") + (wide ? "_wide" : "");
    }
};

struct Files {
    Norwel::ComInitializer com{COINIT_MULTITHREADED};
    fs::path folder;
    bool keep = false;

    Files() {
        const char* given = std::getenv("NORWEL_BENCH_FOLDER");
        keep = given != nullptr && *given != '\0';
        folder = keep
                     ? fs::path(given)
                     : fs::temp_directory_path() / ("bench_pellinor_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    ~Files() {
        if (!keep) fs::remove_all(folder);
    }
};

Files& TheFolder() {
    static Files files;
    return files;
}

// The map of NORWEL_BENCH_SIDE and NORWEL_BENCH_WIDE, compressed and plain.
MapFiles& TheFiles() {
    static MapFiles map(TheFolder().folder, "map", kSide, kWide, {true, false});
    return map;
}

// The 1024 x 1024 maps, compressed only.
MapFiles& LargeMap(bool wide) {
    static MapFiles narrow(TheFolder().folder, "map1024", 1024, false, {true});
    static MapFiles wideMap(TheFolder().folder, "map1024", 1024, true, {true});
    return wide ? wideMap : narrow;
}

// The folder alone, for the hostile files (made by HostileFile).
struct HostileFolder {
    fs::path folder;
    bool keep = false;
    HostileFolder() {
        const char* given = std::getenv("NORWEL_BENCH_FOLDER");
        keep = given != nullptr && *given != '\0';
        folder = keep ? fs::path(given)
                      : fs::temp_directory_path() /
                            ("bench_pellinor_hostile_" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    ~HostileFolder() {
        if (!keep) fs::remove_all(folder);
    }
};

HostileFolder& TheHostileFolder() {
    static HostileFolder folder;
    return folder;
}

struct Run {
    double seconds = 0;
    double userSeconds = 0, systemSeconds = 0;
    double peakBytes = 0;
    double faults = 0;
    int status = -1;
    std::string out;
};

// Runs a program (its path first) as a process of its own; its standard
// output is kept.
Run RunProcess(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    Norwel::Linux::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(writeEnd.Get(), 1);
        readEnd.Reset();
        writeEnd.Reset();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    writeEnd.Reset();
    Run r;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0;)
        r.out.append(buffer, std::size_t(n));
    readEnd.Reset();
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.userSeconds = double(usage.ru_utime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec);
    r.systemSeconds = double(usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_stime.tv_usec);
    r.peakBytes = double(usage.ru_maxrss) * 1024;
    r.faults = double(usage.ru_minflt + usage.ru_majflt);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Run RunPellinor(const std::vector<std::string>& args) {
    std::vector<std::string> all{PELLINOR_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(all);
}

// One part of a road alone in a fresh process of this program: its own
// time, page faults and peak (the child reports them, see RunPart).
struct Part {
    double seconds = 0, faults = 0, peakBytes = 0;
};

Part RunPartProcess(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/proc/self/exe", "--part"};
    all.insert(all.end(), args.begin(), args.end());
    const Run r = RunProcess(all);
    Part part;
    std::istringstream in(r.out);
    if (r.status != 0 || !(in >> part.seconds >> part.faults >> part.peakBytes))
        throw std::runtime_error("the part " + args.front() + " failed: " + r.out);
    return part;
}

fs::path EnsureEmd(bool compressed) {
    MapFiles& f = TheFiles();
    if (!fs::exists(f.Emd(compressed)))
        RunPellinor({f.Bcf(compressed).string(), f.Emd(compressed).string()});
    return f.Emd(compressed);
}

void Counters(benchmark::State& state, double peak, double faults,
              const MapFiles& map = TheFiles()) {
    state.counters["dense_MiB"] = map.denseBytes / (1 << 20);
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["peak_per_dense"] = peak / map.denseBytes;
    state.counters["faults"] = faults;
}

// How a job's runs meet the machine's memory: warm, right after a run of
// the same job; cold, after 20 s in which nothing touched fresh memory (a
// virtual machine's host may take back idle pages, and the first touch of
// them costs far more).
enum class Memory { Warm, Cold };

void Job(benchmark::State& state, const std::vector<std::string>& args, const fs::path& output,
         bool compressedInput, const MapFiles& map = TheFiles(), Memory memory = Memory::Warm) {
    double peak = 0, faults = 0, total = 0, cpu = 0, system = 0;
    // Warm: one run first, untimed, so that every timed run follows one.
    fs::remove(output);
    if (memory == Memory::Warm) RunPellinor(args);
    for (auto _ : state) {
        fs::remove(output);
        if (memory == Memory::Cold) std::this_thread::sleep_for(std::chrono::seconds(20));
        const Run r = RunPellinor(args);
        if (r.status != 0) {
            state.SkipWithError("pellinor failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        total += r.seconds;
        cpu += r.userSeconds + r.systemSeconds;
        system += r.systemSeconds;
        peak = std::max(peak, r.peakBytes);
        faults = std::max(faults, r.faults);
    }
    Counters(state, peak, faults, map);
    const double runs = double(state.iterations());
    state.counters["cpu_s"] = cpu / runs;
    state.counters["system_s"] = system / runs;
    state.counters["output_MB"] = double(fs::file_size(output)) / 1e6;
    // Against opening and decoding the BCF input alone, in a fresh process.
    const Part read = RunPartProcess({"bcf-read", map.Bcf(compressedInput).string()});
    state.counters["per_bcf_read"] = total / runs / read.seconds;
}

void BM_BcfToEmdJob(benchmark::State& state) {
    MapFiles& f = TheFiles();
    const bool compressed = state.range(0) != 0;
    const fs::path out = f.folder / "job.emd";
    Job(state, {f.Bcf(compressed).string(), out.string()}, out, compressed);
    state.counters["input_MB"] = double(fs::file_size(f.Bcf(compressed))) / 1e6;
}

// The compressed 1024 x 1024 maps (range 0: 1 for 16-bit counts, 0 for
// 8-bit), each job cold (range 1: 1) or warm.
void BM_BcfToEmdJob1024(benchmark::State& state) {
    const MapFiles& map = LargeMap(state.range(0) != 0);
    const fs::path out = map.folder / "job1024.emd";
    Job(state, {map.Bcf(true).string(), out.string()}, out, true, map,
        state.range(1) != 0 ? Memory::Cold : Memory::Warm);
    state.counters["input_MB"] = double(fs::file_size(map.Bcf(true))) / 1e6;
}

void BM_EmdToBcfJob(benchmark::State& state) {
    MapFiles& f = TheFiles();
    const bool compressed = state.range(0) != 0;
    const fs::path emd = EnsureEmd(true);
    const fs::path out = f.folder / "job.bcf";
    std::vector<std::string> args{emd.string(), out.string()};
    if (!compressed) args.push_back("-u");
    Job(state, args, out, true);
}

void PartBenchmark(benchmark::State& state, const std::vector<std::string>& args) {
    double peak = 0, faults = 0, seconds = 0;
    for (auto _ : state) {
        const Part part = RunPartProcess(args);
        state.SetIterationTime(part.seconds);
        seconds = part.seconds;
        peak = std::max(peak, part.peakBytes);
        faults = std::max(faults, part.faults);
    }
    Counters(state, peak, faults);
    state.counters["dense_GBps"] = TheFiles().denseBytes / 1e9 / seconds;
}

void BM_BcfToEmdReadInput(benchmark::State& state) {
    PartBenchmark(state, {"bcf-read", TheFiles().Bcf(state.range(0) != 0).string()});
}

void BM_BcfToEmdFillValues(benchmark::State& state) {
    PartBenchmark(state, {"bcf-fill", TheFiles().Bcf(state.range(0) != 0).string()});
}

void BM_BcfToEmdWriteOutput(benchmark::State& state) {
    MapFiles& f = TheFiles();
    PartBenchmark(state, {"emd-write", f.Bcf(state.range(0) != 0).string(),
                          (f.folder / "alone.emd").string()});
}

void BM_EmdToBcfReadInput(benchmark::State& state) {
    PartBenchmark(state, {"emd-read", EnsureEmd(true).string()});
}

void BM_EmdToBcfWriteOutput(benchmark::State& state) {
    MapFiles& f = TheFiles();
    PartBenchmark(state, {"bcf-write", EnsureEmd(true).string(), (f.folder / "alone.bcf").string(),
                          state.range(0) != 0 ? "1" : "0"});
}

// ----------------------------------------------------------- hostile files

// Small files that claim much, each run as a pellinor job; their cost must
// follow what they hold.  0: a BCF file of 100 spectrum items that all pair
// with one XML section of a 100 MB channel list.  1: a BCF file declaring an
// empty map of NORWEL_BENCH_DECLARED_SIDE (2300) pixels squared, whose dense
// copy needs more than most machines have (the job refuses it).  2: an EMD
// file of an empty sparse map of 4096 x 4096 pixels and 4096 bins.  3: the
// same map stored as compressed cells.
fs::path HostileFile(int which) {
    HostileFolder& f = TheHostileFolder();
    const fs::path path = f.folder / (which == 0   ? "shared_section.bcf"
                                      : which == 1 ? "declared_map.bcf"
                                      : which == 2 ? "empty_sparse_map.emd"
                                                   : "empty_cells_map.emd");
    if (fs::exists(path)) return path;
    namespace T = Spectrum::Testing;
    if (which == 0) {
        T::TestHeader header;
        header.width = header.height = 1;
        std::string channels;
        channels.reserve(std::size_t(100) << 20);
        while (channels.size() < (std::size_t(100) << 20)) channels += "0,";
        channels += "1";
        header.spectra[0].channels = channels;
        T::PulseItemBuilder item(1, 1);
        item.Line(0);
        std::vector<std::pair<std::string, T::Bytes>> items;
        for (int k = 0; k < 100; ++k)
            items.emplace_back("SpectrumData_" + std::to_string(k) + "_0", item.bytes);
        const T::Bytes bytes = T::MakeBcfFile(header.Xml(), items, true);
        Storage::Testing::WriteBytes(path.string(), std::string(bytes.begin(), bytes.end()));
    } else if (which == 1) {
        const char* given = std::getenv("NORWEL_BENCH_DECLARED_SIDE");
        const int side = given != nullptr && *given != '\0' ? std::atoi(given) : 2300;
        T::TestHeader header;
        header.width = header.height = side;
        T::PulseItemBuilder item{std::uint32_t(side), std::uint32_t(side)};
        for (int y = 0; y < side; ++y) item.Line(0);
        const T::Bytes bytes = T::MakeBcfFile(header.Xml(), {{"SpectrumData0", item.bytes}}, true);
        Storage::Testing::WriteBytes(path.string(), std::string(bytes.begin(), bytes.end()));
    } else {
        constexpr int kEmptySide = 4096;
        Storage::Testing::HandMadeFile parts = Storage::Testing::GoodHandMadeFile();
        parts.withSeries = false;
        {
            // The record of a real job's output, which the BCF writer takes.
            auto file = Storage::CreateEmdFile(EnsureEmd(true).u16string(), "Bench", "1.0");
            auto* feature = dynamic_cast<Storage::ISIFeature*>(file->GetFeatures().front());
            std::vector<char> values;
            Norwel::MetadataLib::Metadata record;
            feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(values, record);
            parts.metadataJson = Storage::MetadataToJson(record);
        }
        parts.binCount = kBins;
        parts.encoding = static_cast<int>(Storage::SpectrumEncoding::UInt8);
        parts.rasterWidth = parts.rasterHeight = kEmptySide;
        Spectrum::SpectrumHeader h;
        h.size = {kEmptySide, kEmptySide};
        h.bin_count = kBins;
        h.encoding = Spectrum::SpectrumEncoding::UInt8;
        h.kind = Spectrum::SpectrumKind::Map;
        h.info = Testing::TestCalibration();
        std::string stream;
        if (which == 2) {
            stream = Spectrum::SpectrumStreamEnvelope(h, Spectrum::kSparseStreamMagic);
            const std::uint32_t counts[2] = {std::uint32_t(kEmptySide) * kEmptySide, 0};
            stream.append(reinterpret_cast<const char*>(counts), sizeof counts);
            stream.append(std::size_t(4) * counts[0], '\0');  // every pixel starts at value 0
        } else {
            // One cell per row and bin, each a run of zeros across the row.
            stream = Spectrum::SpectrumStreamEnvelope(h, Spectrum::kCompressedStreamMagic);
            const std::vector<std::uint8_t> zeros(kEmptySide, 0);
            std::vector<unsigned char> cell(Spectrum::ZreCompressBound(kEmptySide, 1));
            const std::size_t length =
                Spectrum::ZreCompress(zeros.data(), 1, kEmptySide, cell.data());
            std::string one{char(length & 0xFF), char(length >> 8)};
            one.append(reinterpret_cast<const char*>(cell.data()), length);
            stream.reserve(stream.size() + one.size() * kEmptySide * kBins);
            for (std::size_t k = 0; k < std::size_t(kEmptySide) * kBins; ++k) stream += one;
        }
        parts.stream = std::move(stream);
        const std::vector<unsigned char> image = Storage::Testing::MakeFileImage(parts);
        Storage::Testing::WriteBytes(path.string(), std::string(image.begin(), image.end()));
    }
    return path;
}

void BM_HostileJob(benchmark::State& state) {
    const int which = int(state.range(0));
    const fs::path input = HostileFile(which);
    const fs::path output =
        TheHostileFolder().folder / (which >= 2 ? "hostile_out.bcf" : "hostile_out.emd");
    double peak = 0;
    int status = 0;
    for (auto _ : state) {
        fs::remove(output);
        const Run r = RunPellinor({input.string(), output.string()});
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peakBytes);
        status = r.status;
    }
    state.counters["input_KB"] = double(fs::file_size(input)) / 1e3;
    state.counters["peak_MiB"] = peak / (1 << 20);
    state.counters["exit"] = status;
}

BENCHMARK(BM_HostileJob)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// ---------------------------------------------------------------- the parts

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long Faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

struct Measured {
    std::chrono::steady_clock::time_point start;
    long faults = 0;
    Measured() {
        Norwel::Bench::ResetPeak();
        faults = Faults();
        start = std::chrono::steady_clock::now();
    }
    int Report() const {
        const double seconds = Seconds(start);
        std::printf("%.6f %ld %llu\n", seconds, Faults() - faults,
                    static_cast<unsigned long long>(Norwel::Bench::StatusBytes("VmHWM:")));
        return 0;
    }
};

struct BcfValues {
    std::vector<char> values;
    SpectrumLib::SpectrumEncoding encoding{};
    Norwel::MetadataLib::Metadata record;
};

Spectrum::BcfSpectrumImage ReadBcf(const std::string& path,
                                   Norwel::Imaging::Thread::JobContext& job) {
    return Spectrum::CreateBcfReader(fs::path(path).u16string(), {0, 2, 0}, job)
        ->GetSpectrumImage(0);
}

std::size_t DataSize(Spectrum::BcfSpectrumImage& image) {
    LONGLONG size = 0;
    image.image->get_DataSize(&size);
    return std::size_t(size);
}

std::unique_ptr<Spectrum::SpectrumImageView> ReadEmd(const std::string& path,
                                                     Norwel::Imaging::Thread::ThreadPool& pool,
                                                     Norwel::MetadataLib::Metadata& record) {
    auto file = Storage::CreateEmdFile(fs::path(path).u16string(), "Bench", "1.0");
    file->UsePool(&pool);
    auto* feature = dynamic_cast<Storage::ISIFeature*>(file->GetFeatures().front());
    std::vector<char> stream;
    feature->OpenContent()->OpenSpectrumData()->OpenReader()->Read(stream, record);
    return Spectrum::LoadSpectrumImage(pool, std::move(stream));
}

// A part alone, in this fresh process: prints its seconds, page faults and
// the process's peak bytes.
int RunPart(const std::vector<std::string>& args) {
    Norwel::ComInitializer com{COINIT_MULTITHREADED};
    // As a job has; its workers start with the first run that needs them.
    Norwel::Imaging::Thread::JobContext job(Norwel::Imaging::Thread::HardwareWorkerCount());
    const std::string& part = args.at(0);
    if (part == "bcf-read") {
        Measured m;
        Spectrum::BcfSpectrumImage image = ReadBcf(args.at(1), job);
        return m.Report();
    }
    Spectrum::BcfSpectrumImage image;
    BcfValues v;
    if (part == "bcf-fill" || part == "emd-write") {
        image = ReadBcf(args.at(1), job);
        image.image->get_Encoding(&v.encoding);
        if (part == "bcf-fill") {
            Measured m;
            ReadSpectrumValues(image.image, v.values, DataSize(image), job.Fresh());
            return m.Report();
        }
        ReadSpectrumValues(image.image, v.values, DataSize(image), job.Fresh());
        v.record = Norwel::MetadataLib::Conversion::Com::ConvertFromCom(image.metadata);
        image = {};
        Measured m;
        auto file = Storage::CreateEmdFile(fs::path(args.at(2)).u16string(), "Bench", "1.0");
        file->UsePool(&job.Pool());
        auto writer = file->AddSIFeature()->OpenContent()->OpenSpectrumData()->OpenWriter();
        Storage::SpectrumAcquisitionSettings settings;
        settings.SetBinCount(kBins);
        settings.SetEncoding(StorageSpectrumEncoding(v.encoding));
        settings.SetScanDefinition(std::make_unique<Storage::RasterScanDefinition>(kSide, kSide));
        writer->SetAcquisitionSettings(settings);
        writer->Write(v.values, v.record);
        v.values = {};
        file->Save();
        return m.Report();
    }
    Norwel::Imaging::Thread::ThreadPool& pool = job.Pool();
    if (part == "emd-read") {
        Measured m;
        auto spectrum = ReadEmd(args.at(1), pool, v.record);
        return m.Report();
    }
    if (part == "bcf-write") {
        auto spectrum = ReadEmd(args.at(1), pool, v.record);
        auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
        Norwel::MetadataLib::Conversion::Com::ConvertToCom(v.record, root);
        Spectrum::ScanGeometry geometry;
        Measured m;
        Spectrum::BcfExporter(fs::path(args.at(2)).u16string(), u"")
            .Export(*spectrum, geometry, root, {}, {}, args.at(3) == "1", job);
        return m.Report();
    }
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
}

void BothCompressions(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();
}

BENCHMARK(BM_BcfToEmdReadInput)->Apply(BothCompressions);
BENCHMARK(BM_BcfToEmdFillValues)->Apply(BothCompressions);
BENCHMARK(BM_BcfToEmdWriteOutput)->Apply(BothCompressions);
BENCHMARK(BM_BcfToEmdJob)->Apply(BothCompressions);
BENCHMARK(BM_BcfToEmdJob1024)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"wide", "cold"})
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_EmdToBcfReadInput)->Arg(1)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_EmdToBcfWriteOutput)->Apply(BothCompressions);
BENCHMARK(BM_EmdToBcfJob)->Apply(BothCompressions);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--part") == 0)
        return RunPart(std::vector<std::string>(argv + 2, argv + argc));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
