// Copying a full metadata record (every field set, one detector of each kind)
// into a new COM metadata root and reading it back, as each converted data
// item does once.

#include "bench/bench_support.h"
#include "metadata/com/create_instance.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "metadata/testing/metadata_testing.h"

#include <benchmark/benchmark.h>

using namespace Norwel::MetadataLib;

namespace {

using Norwel::Bench::Apartment;

void RecordToCom(benchmark::State& state) {
    Apartment apartment;
    const Metadata record = Testing::MakeDistinctMetadata();
    for (auto _ : state) {
        const auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
        Conversion::Com::ConvertToCom(record, root);
        benchmark::DoNotOptimize(root.p);
    }
}
BENCHMARK(RecordToCom)->Unit(benchmark::kMicrosecond);

void ComToRecord(benchmark::State& state) {
    Apartment apartment;
    const auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    Conversion::Com::ConvertToCom(Testing::MakeDistinctMetadata(), root);
    for (auto _ : state) {
        Metadata record = Conversion::Com::ConvertFromCom(root);
        benchmark::DoNotOptimize(record.Detectors.data());
    }
}
BENCHMARK(ComToRecord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
