// Rows decoded on several threads give what the sequential decoder gives:
// the same rows, and for a broken item the outcome of its earliest broken
// row, however the rows are spread over threads and batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/com_spectrum_image.h"
#include "bcf/parallel_pulse_decoder.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/pulse_item_builder.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using Testing::PulseItemBuilder;

// How a decoding ended: true/false, or the exception's type and text.
struct Ending {
    std::optional<bool> result;
    std::string error;

    bool operator==(const Ending&) const = default;
};

void PrintTo(const Ending& e, std::ostream* os) {
    if (e.result)
        *os << (*e.result ? "true" : "false");
    else
        *os << "throws " << e.error;
}

template <class F>
Ending EndingOf(F decode) {
    try {
        return {decode(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, std::string(typeid(e).name()) + ": " + e.what()};
    }
}

// Long is no fault: a row longer than the others, to be held or not.
enum class Fault { None, ColumnBeyondWidth, TooWide, GroupPastChannels, HugeRecord, Long };

// Rows of a few ordinary records each; the rows named in `faults` carry one
// more record that breaks them.  8-bit counts overflow on TooWide.
std::vector<std::uint8_t> ItemWithFaults(int width, int height,
                                         const std::vector<std::pair<int, Fault>>& faults) {
    PulseItemBuilder b{std::uint32_t(width), std::uint32_t(height)};
    for (int y = 0; y < height; ++y) {
        Fault fault = Fault::None;
        for (const auto& [row, f] : faults)
            if (row == y) fault = f;
        b.Line(fault == Fault::None ? 3 : 4);
        // The breaking record comes first, so a cut at the row's end lies
        // after it.
        switch (fault) {
        case Fault::None:
            break;
        case Fault::ColumnBeyondWidth:
            b.PulseList(std::uint32_t(width), {1});
            break;
        case Fault::TooWide:
            b.PulseList(0, std::vector<std::uint16_t>(300, 5));
            break;
        case Fault::GroupPastChannels: {
            // 16 x 255 skipped channels, then 20 values: past 4096.
            std::vector<std::uint8_t> groups;
            for (int i = 0; i < 16; ++i)
                groups = Testing::Concat({groups, Testing::Group(0, 0, {}, 255)});
            groups =
                Testing::Concat({groups, Testing::Group(2, 0, std::vector<std::uint32_t>(20, 1))});
            b.Groups(0, groups, {});
            break;
        }
        case Fault::HugeRecord:
            b.Record(0, 0, 1, 17u << 20);
            break;
        case Fault::Long: {
            std::vector<std::uint16_t> pulses(250);
            for (std::size_t i = 0; i < pulses.size(); ++i) pulses[i] = std::uint16_t(i * 13);
            b.PulseList(0, pulses);
            break;
        }
        }
        b.PulseList(0, {1, 2, 2, std::uint16_t(y)});
        b.Packed(std::uint32_t(1 % width), {7, 7, 4095, std::uint16_t(100 + y)});
        b.Groups(std::uint32_t(2 % width),
                 Testing::Concat({Testing::Group(0, 0, {}, 10), Testing::Group(2, 3, {1, 0, 9})}),
                 {11, 12});
    }
    return std::move(b.bytes);
}

// Hands out spans of a buffer of a few dozen bytes that every refill
// overwrites, as the item stream does with its own, and says how much of it
// is left.
class WindowSource : public PulseDataSource {
public:
    explicit WindowSource(const std::vector<std::uint8_t>& data) : data_(data) {}
    const unsigned char* Take(std::size_t n) override {
        if (n > data_.size() - pos_) throw std::runtime_error("end of item");
        if (n > Buffered()) {
            const std::size_t k = std::min(data_.size() - pos_, std::max<std::size_t>(50, n));
            // Spans handed out before are gone.
            std::fill(window_.begin(), window_.end(), 0xEE);
            if (window_.size() < k) window_.resize(k, 0xEE);
            std::copy_n(data_.begin() + std::ptrdiff_t(pos_), k, window_.begin());
            at_ = 0;
            held_ = k;
        }
        const unsigned char* p = window_.data() + at_;
        at_ += n;
        pos_ += n;
        return p;
    }
    std::size_t Buffered() const override { return held_ - at_; }

private:
    const std::vector<std::uint8_t>& data_;
    std::vector<std::uint8_t> window_;
    std::size_t pos_ = 0, at_ = 0, held_ = 0;
};

struct Case {
    const char* name;
    int width, height;
    std::uint16_t channelCount;
    std::vector<std::pair<int, Fault>> faults;
    // Bytes cut off the item's end (0: none).
    std::size_t cut = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"whole", 5, 40, 4096, {}},
    {"whole_narrow_channels", 3, 17, 300, {}},
    {"one_row", 4, 1, 4096, {}},
    {"column_beyond_width", 5, 40, 4096, {{23, Fault::ColumnBeyondWidth}}},
    {"count_too_wide", 5, 40, 4096, {{31, Fault::TooWide}}},
    {"group_past_channels", 5, 40, 4096, {{2, Fault::GroupPastChannels}}},
    {"huge_record", 5, 40, 4096, {{17, Fault::HugeRecord}}},
    {"earlier_corrupt_before_overflow",
     5,
     40,
     4096,
     {{30, Fault::TooWide}, {12, Fault::GroupPastChannels}}},
    {"earlier_overflow_before_corrupt",
     5,
     40,
     4096,
     {{9, Fault::TooWide}, {10, Fault::ColumnBeyondWidth}}},
    {"truncated_mid_row", 5, 40, 4096, {}, 37},
    {"truncated_after_corrupt_row", 5, 40, 4096, {{20, Fault::ColumnBeyondWidth}}, 300},
    {"corrupt_in_the_truncated_row", 5, 40, 4096, {{39, Fault::GroupPastChannels}}, 2},
    {"overflow_before_truncation", 5, 40, 4096, {{5, Fault::TooWide}}, 1},
    {"long_row", 5, 40, 4096, {{20, Fault::Long}}},
    {"long_row_then_corrupt", 5, 40, 4096, {{12, Fault::Long}, {30, Fault::ColumnBeyondWidth}}},
    {"corrupt_before_long_row", 5, 40, 4096, {{5, Fault::GroupPastChannels}, {20, Fault::Long}}},
    {"truncated_in_a_long_row", 5, 40, 4096, {{39, Fault::Long}}, 100},
};

class ParallelPulseDecoding : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelPulseDecoding, EndsAsTheSequentialDecoder) {
    const Case& c = GetParam();
    auto item = ItemWithFaults(c.width, c.height, c.faults);
    item.resize(item.size() - c.cut);
    const BcfSpectrumSizes sizes{std::uint16_t(c.height), std::uint16_t(c.width), c.channelCount};

    Testing::VectorSink<unsigned char> lines(c.width, c.height);
    Testing::VectorSource source(item);
    const Ending expected =
        EndingOf([&] { return DecodePulseData<unsigned char>(source, sizes, lines); });
    // Every row the sequential decoder ended comes before the first broken one.
    const int good = lines.rowsEnded;
    bool broken = c.cut != 0;
    for (const auto& fault : c.faults) broken |= fault.second != Fault::Long;
    EXPECT_EQ(expected.result == std::optional<bool>(true), !broken);

    // Rows up to 300 bytes held: the long rows (about 600 bytes) and all
    // after them are decoded on the calling thread.  The item from one span
    // or through a small buffer that is refilled.
    for (const bool window : {false, true})
        for (const std::size_t held : {kMaxHeldPulseRowBytes, std::size_t(300)})
            for (const unsigned threads : {1u, 2u, 7u})
                for (const std::size_t batch :
                     {std::size_t(1), std::size_t(200), kPulseBatchBytes}) {
                    SCOPED_TRACE(std::to_string(threads) + " threads, batches of " +
                                 std::to_string(batch) + " bytes, rows of " + std::to_string(held) +
                                 " bytes held" + (window ? ", through a window" : ""));
                    Testing::VectorSinks<unsigned char> sinks(c.width, c.height);
                    Testing::VectorSource whole(item);
                    WindowSource windowed(item);
                    PulseDataSource& again = window ? static_cast<PulseDataSource&>(windowed)
                                                    : static_cast<PulseDataSource&>(whole);
                    Thread::StageThreads stages;
                    EXPECT_EQ(EndingOf([&] {
                                  return DecodePulseDataInParallel<unsigned char>(
                                      again, sizes, sinks, Thread::StageLoan(stages, threads),
                                      batch, held);
                              }),
                              expected);
                    EXPECT_EQ(sinks.imagesBegun, 1);
                    EXPECT_GE(sinks.rowsEnded, good);
                    for (int y = 0; y < good; ++y)
                        ASSERT_EQ(sinks.rows[size_t(y)], lines.rows[size_t(y)]) << "row " << y;
                }
}

INSTANTIATE_TEST_SUITE_P(Items, ParallelPulseDecoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Random items in every element width, with records in and out of column
// order: the rows equal the sequential decoder's, and a sink that takes rows
// in order only gets them all on one sink.
TEST(ParallelPulseDecoder, RandomItemsGiveTheSequentialRows) {
    auto check = [](auto tag, std::uint32_t seed, bool parallel) {
        using T = decltype(tag);
        SCOPED_TRACE(std::to_string(sizeof(T)) + " bytes, seed " + std::to_string(seed));
        const int w = 9, h = 23;
        const auto item = Testing::RandomPulseItem(w, h, 2000, seed, seed % 2 == 0);
        const BcfSpectrumSizes sizes{std::uint16_t(h), std::uint16_t(w), 2000};
        Testing::VectorSink<T> lines(w, h);
        Testing::VectorSource source(item);
        const bool fits = DecodePulseData<T>(source, sizes, lines);
        Testing::VectorSinks<T> sinks(w, h, parallel);
        Testing::VectorSource again(item);
        Thread::StageThreads stages;
        ASSERT_EQ(
            DecodePulseDataInParallel<T>(again, sizes, sinks, Thread::StageLoan(stages, 4), 1),
            fits);
        EXPECT_EQ(sinks.sinksMade, parallel ? 4 : 1);
        if (!fits) return;
        EXPECT_EQ(sinks.rowsEnded, h);
        EXPECT_EQ(sinks.rows, lines.rows);
    };
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
        for (const bool parallel : {true, false}) {
            check((unsigned char)0, seed, parallel);
            check((unsigned short)0, seed, parallel);
            check(0u, seed, parallel);
        }
}

// Rows from several threads at once into this server's compact image, each
// thread with a pixel scratch of its own, hold what the sequential decoder
// wrote into plain lines.
TEST(ParallelPulseDecoder, RowsReachTheComImageFromEveryThread) {
    Testing::ComApartment com;
    auto metadata = ATL::CComPtr<IMetadata>(Create<IMetadata>(CLSID_Metadata));
    const int w = 13, h = 31;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto item = Testing::RandomPulseItem(w, h, 4096, seed, seed != 2);
        const BcfSpectrumSizes sizes{std::uint16_t(h), std::uint16_t(w), 4096};
        Testing::VectorSink<unsigned int> lines(w, h);
        Testing::VectorSource source(item);
        ASSERT_TRUE(DecodePulseData<unsigned int>(source, sizes, lines));
        ComSpectrumRowSinks<unsigned int> sinks(metadata, w, h);
        Testing::VectorSource again(item);
        Thread::StageThreads stages;
        ASSERT_TRUE(DecodePulseDataInParallel<unsigned int>(again, sizes, sinks,
                                                            Thread::StageLoan(stages, 6), 1));
        EXPECT_EQ(Testing::FirstDifference(sinks.Image(), lines.rows), "");
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
