// Text conversions and BSTR handling of the COM layer, which every metadata
// property crosses on its way to and from the COM objects.
#include <benchmark/benchmark.h>

#include <string>

#include "metadata/conversions.h"
#include "platform/com/atl.h"

namespace {

using namespace Norwel::MetadataLib::Conversion::Com;

// The unit is repeated until the text reaches at least `length` bytes, so the result can
// overshoot. The ASCII unit is 8 bytes (32 gives exactly 4 units); the other unit is 9 bytes with
// multi-byte UTF-8 sequences, so 32 becomes 36.
std::string SampleText(std::size_t length, bool ascii) {
    const std::string unit = ascii ? "Detector" : "Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC";
    std::string text;
    while (text.size() < length) text += unit;
    return text;
}

void Utf8ToBstrText(benchmark::State& state) {
    const std::string text =
        SampleText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        BSTR b = Utf8ToBstr(text.data(), text.size());
        benchmark::DoNotOptimize(b);
        // Freeing inside the loop times allocation and release together with the conversion.
        SysFreeString(b);
    }
    // Throughput counts UTF-8 input bytes, not the UTF-16 characters written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Utf8ToBstrText)->Args({32, 1})->Args({32, 0})->Args({4096, 1})->Args({4096, 0});

void BstrToUtf8Text(benchmark::State& state) {
    const std::string text =
        SampleText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    ATL::CComBSTR b;
    // Attach gives the BSTR to CComBSTR, which frees it at scope end. Only BstrToUtf8 is timed.
    b.Attach(Utf8ToBstr(text.data(), text.size()));
    for (auto _ : state) benchmark::DoNotOptimize(BstrToUtf8(b));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BstrToUtf8Text)->Args({32, 1})->Args({4096, 1})->Args({4096, 0});

void VariantTextToInt(benchmark::State& state) {
    // The spaces around the number make VariantChangeType trim them as it parses to VT_I4.
    ATL::CComVariant text(u"  -123456 ");
    for (auto _ : state) {
        VARIANT out;
        VariantInit(&out);
        benchmark::DoNotOptimize(VariantChangeType(&out, &text, 0, VT_I4));
        // VariantClear runs each iteration so every conversion starts from an empty VARIANT.
        VariantClear(&out);
    }
}
BENCHMARK(VariantTextToInt);

void OleDateRoundTrip(benchmark::State& state) {
    // A fixed time point makes every iteration convert the same value both ways.
    Norwel::MetadataLib::TimePoint t{16'000'000'000'000'000};
    for (auto _ : state) benchmark::DoNotOptimize(FromOleDate(ToOleDate(t)));
}
BENCHMARK(OleDateRoundTrip);

}  // namespace

BENCHMARK_MAIN();
