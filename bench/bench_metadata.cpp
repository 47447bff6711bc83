// Copying a full metadata record (every field set, one detector of each kind)
// into a new COM metadata root and reading it back, as each converted data
// item does once; and records whose keys come by the ten thousand (custom
// properties, the keys of the stored JSON object), which a file decides:
// their time per key must stay flat as the count grows.

#include "bench/bench_support.h"
#include "com_helpers/create_instance.h"
#include "metadata/metadata_from_com.h"
#include "metadata/metadata_to_com.h"
#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/metadata_json.h"

#include <benchmark/benchmark.h>

#include <string>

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

// Keys as a file would number them: distinct, sharing a long prefix; short
// ones where the stored text's bound would refuse the long ones.
std::string KeyName(std::int64_t index) { return "Acquisition.Custom." + std::to_string(index); }
std::string ShortKeyName(std::int64_t index) { return std::to_string(index) + "k"; }

Metadata RecordWithProperties(std::int64_t count, std::string (*name)(std::int64_t) = KeyName) {
    Metadata record = Testing::MakeDistinctMetadata();
    for (std::int64_t i = 0; i < count; ++i)
        record.CustomProperties.emplace(name(i), static_cast<int>(i % 10));
    return record;
}

void PerKey(benchmark::State& state) {
    state.counters["per_key"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Every custom property goes through the COM server's SetValue.
void CustomPropertiesToCom(benchmark::State& state) {
    Apartment apartment;
    const Metadata record = RecordWithProperties(state.range(0));
    for (auto _ : state) {
        const auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
        Conversion::Com::ConvertToCom(record, root);
        benchmark::DoNotOptimize(root.p);
    }
    PerKey(state);
}

void CustomPropertiesFromCom(benchmark::State& state) {
    Apartment apartment;
    const auto root = Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
    Conversion::Com::ConvertToCom(RecordWithProperties(state.range(0)), root);
    for (auto _ : state) {
        Metadata record = Conversion::Com::ConvertFromCom(root);
        benchmark::DoNotOptimize(record.Detectors.data());
    }
    PerKey(state);
}

// A stored record with its custom properties, read back (80,000 fill most of
// the text's bound).
void CustomPropertiesFromJson(benchmark::State& state) {
    const std::string text =
        Norwel::EmdFileStorage::MetadataToJson(RecordWithProperties(state.range(0), ShortKeyName));
    for (auto _ : state) {
        Metadata record = Norwel::EmdFileStorage::MetadataFromJson(text);
        benchmark::DoNotOptimize(record.Detectors.data());
    }
    PerKey(state);
}

// The record's object with that many keys of its own beside the fields: the
// whole text is parsed before the first unknown key refuses it.
void JsonObjectKeys(benchmark::State& state) {
    std::string text = Norwel::EmdFileStorage::MetadataToJson(Testing::MakeDistinctMetadata());
    text.pop_back();
    for (std::int64_t i = 0; i < state.range(0); ++i) text += ",\"" + ShortKeyName(i) + "\":0";
    text += '}';
    if (text.size() > Norwel::EmdFileStorage::kMaxMetadataJson) state.SkipWithError("too long");
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(Norwel::EmdFileStorage::MetadataFromJson(text));
        } catch (const Norwel::EmdFileStorage::MetadataJsonError&) {
        }
    }
    PerKey(state);
}

void KeyCounts(benchmark::internal::Benchmark* b) {
    for (const int count : {10000, 20000, 40000, 80000, 160000}) b->Arg(count);
    b->Unit(benchmark::kMillisecond);
}
void StoredKeyCounts(benchmark::internal::Benchmark* b) {
    for (const int count : {10000, 20000, 40000, 80000}) b->Arg(count);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(CustomPropertiesToCom)->Apply(KeyCounts);
BENCHMARK(CustomPropertiesFromCom)->Apply(KeyCounts);
BENCHMARK(CustomPropertiesFromJson)->Apply(StoredKeyCounts);
BENCHMARK(JsonObjectKeys)->Apply(KeyCounts);

}  // namespace

BENCHMARK_MAIN();
