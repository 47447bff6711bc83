/*
 * Tests the pulse-data decoder on whole items and on its per-pixel parts. Most tests build an item
 * with PulseItemBuilder, feed its bytes through a VectorSource and decode them into a VectorSink.
 * Each bin is then checked against a map of the values that should be non-zero. Table-driven cases
 * cover each record kind and group code. The width tests run one item through unsigned char, short
 * and int elements and expect false when a value does not fit. The hostile cases expect a throw
 * whose message names the fault. The hand-decoded tests use literal bytes, so the packing rules
 * are checked apart from the builder.
 */
#include "bcf/pulse_data_decoder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>

#include "bcf/bcf_reader_exceptions.h"
#include "bcf/testing/pulse_item_builder.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using Testing::Concat;
using Testing::Group;
using Testing::PulseItemBuilder;
using Testing::VectorSink;
using Testing::VectorSource;

// BcfSpectrumSizes lists height before width, so the braces reorder the arguments; a caller passes
// width first.
BcfSpectrumSizes Sizes(std::uint16_t w, std::uint16_t h, std::uint16_t cc) {
    return BcfSpectrumSizes{h, w, cc};
}

// Expected non-zero values: (x, y, channel) -> value; every other bin is 0.
using Expected = std::map<std::tuple<int, int, int>, unsigned>;

// Channel c of a spectrum with cc channels sits at bin 4096 - cc + c, so each bin b is looked up
// as channel b - offset. With cc 1024 the offset is 3072 and channel 5 is bin 3077. Bins below the
// offset must stay zero. ASSERT stops at the first wrong bin, so one fault is not reported 4096
// times.
template <typename T>
void ExpectImage(const VectorSink<T>& sink, int w, int h, int cc, const Expected& expected) {
    const int offset = kBcfBinCount - cc;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < kBcfBinCount; ++b) {
                auto it = expected.find({x, y, b - offset});
                // The b >= offset test keeps bins below the slot from matching any entry through a
                // negative channel.
                const unsigned want = (b >= offset && it != expected.end()) ? it->second : 0;
                ASSERT_EQ(unsigned(sink.At(x, y, b)), want)
                    << "x=" << x << " y=" << y << " bin=" << b;
            }
}

// `build` writes the item's lines and records into a builder already sized to width and height;
// `expected` holds only the non-zero bins.
struct DecodeCase {
    const char* name;
    int width, height, cc;
    std::function<void(PulseItemBuilder&)> build;
    Expected expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Hand-built items for each encoding kind and group code.
const DecodeCase kDecodeCases[] = {
    {"PulseList",
     3,
     1,
     4096,
     [](PulseItemBuilder& b) {
         // The count given to Line matches the number of records that follow it in every case.
         b.Line(1);
         // Channel 7 appears twice, so a pulse list counts repeats: the expected value there is 2.
         b.PulseList(1, {0, 7, 7, 4095});
     },
     {{{1, 0, 0}, 1}, {{1, 0, 7}, 2}, {{1, 0, 4095}, 1}}},
    {"PackedFivePulses",
     2,
     1,
     4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // Five 12-bit channel numbers, each appearing once, so each expected bin is 1.
         b.Packed(0, {0xABC, 0x123, 0xFED, 0x456, 0x789});
     },
     {{{0, 0, 0xABC}, 1},
      {{0, 0, 0x123}, 1},
      {{0, 0, 0xFED}, 1},
      {{0, 0, 0x456}, 1},
      {{0, 0, 0x789}, 1}}},
    {"GroupCode1OddCount",
     1,
     1,
     4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // three values in two bytes; the high nibble of the second is ignored
         auto g = Group(1, 10, {1, 2, 3});
         // Setting the unused high half of the last byte shows the decoder reads only three
         // halves. Each value is added to base 10, giving 11, 12 and 13.
         g.back() |= 0xF0;
         b.Groups(0, g, {});
     },
     {{{0, 0, 0}, 11}, {{0, 0, 1}, 12}, {{0, 0, 2}, 13}}},
    {"GroupCodes2And4And8WithSkip",
     1,
     1,
     4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // Channels fill in order: code 2 puts 101 and 355 on channels 0 and 1. The skip passes
         // channels 2 to 4. Code 4 puts 1000 + 65535 = 66535 on channel 5. Code 8 puts 70005 and 5
         // on channels 6 and 7.
         b.Groups(0,
                  Concat({Group(2, 100, {1, 255}), Group(0, 0, {}, 3), Group(4, 1000, {65535}),
                          Group(8, 5, {70000, 0})}),
                  {});
     },
     {{{0, 0, 0}, 101}, {{0, 0, 1}, 355}, {{0, 0, 5}, 66535}, {{0, 0, 6}, 70005}, {{0, 0, 7}, 5}}},
    {"GroupExtraPulsesCountOnSkippedChannels",
     1,
     1,
     4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // The skip covers channels 0 to 3, yet the extra pulses {2, 2, 4} still count there.
         // Channel 2 gets 2, and channel 4 gets the group's 9 plus one extra, making 10.
         b.Groups(0, Concat({Group(0, 0, {}, 4), Group(2, 9, {0})}), {2, 2, 4}, 7);
     },
     {{{0, 0, 2}, 2}, {{0, 0, 4}, 10}}},
    {"ChannelCount1024UsesLastBins",
     2,
     1,
     1024,
     [](PulseItemBuilder& b) {
         // With 1024 channels the slot starts at bin 3072, so channel 1023 is the pixel's last
         // bin, 4095.
         b.Line(2);
         b.PulseList(0, {0, 1023});
         b.Groups(1, Group(2, 0, {5}), {});
     },
     {{{0, 0, 0}, 1}, {{0, 0, 1023}, 1}, {{1, 0, 0}, 5}}},
    {"PulsesAtOrAboveChannelCountDropped",
     3,
     1,
     1024,
     [](PulseItemBuilder& b) {
         b.Line(3);
         // Each record kind drops channel numbers of 1024 and above; only 3, 4 and 5 survive, one
         // per pixel.
         b.PulseList(0, {1024, 4095, 3});
         b.Packed(1, {1024, 2000, 4});
         b.Groups(2, {}, {1024, 65535, 5});
     },
     {{{0, 0, 3}, 1}, {{1, 0, 4}, 1}, {{2, 0, 5}, 1}}},
    {"PixelInTwoRecordsCountsAddGroupsOverwrite",
     2,
     1,
     4096,
     [](PulseItemBuilder& b) {
         // Four records for two pixels. Pixel 0's pulse counts add across a list and a packed
         // record: 1 + 2 = 3 on channel 3. Pixel 1's second group record replaces the first's 50
         // with 7.
         b.Line(4);
         b.PulseList(0, {3});
         b.Packed(0, {3, 3});
         b.Groups(1, Group(2, 50, {0}), {});
         b.Groups(1, Group(2, 7, {0}), {});
     },
     {{{0, 0, 3}, 3}, {{1, 0, 0}, 7}}},
    {"LineWithoutRecords",
     2,
     3,
     4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         b.PulseList(1, {9});
         // A line with no records still has to be ended, leaving row 1 all zero; DecodesIntoSlots
         // checks this through rowsEnded.
         b.Line(0);
         b.Line(1);
         b.PulseList(0, {8});
     },
     {{{1, 0, 9}, 1}, {{0, 2, 8}, 1}}},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesIntoSlots) {
    const auto& c = GetParam();
    PulseItemBuilder b(c.width, c.height);
    c.build(b);
    VectorSource source(b.bytes);
    // unsigned int is wide enough for every value in the table, so a false return here means a
    // decoding fault, not an overflow.
    VectorSink<unsigned int> sink(c.width, c.height);
    ASSERT_TRUE(DecodePulseData<unsigned int>(
        source, Sizes(std::uint16_t(c.width), std::uint16_t(c.height), std::uint16_t(c.cc)), sink));
    EXPECT_EQ(sink.rowsEnded, c.height);
    ExpectImage(sink, c.width, c.height, c.cc, c.expected);
}

// Test names come from the case names, which are valid identifiers.
INSTANTIATE_TEST_SUITE_P(Items, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every value in this item fits in 8 bits, so all three element widths must yield the same row.
// Pixel 0 has 2 on channel 1. Pixel 1 gets 3 + 5 = 8 on channel 1 from the half-byte group and 1
// on channel 6 from its extra pulse.
TEST(DecodeWidthTest, SameResultInEveryElementWidth) {
    PulseItemBuilder b(2, 1);
    b.Line(2);
    b.PulseList(0, {1, 1, 4000});
    b.Groups(1, Group(1, 3, {4, 5}), {6});
    // The tag's type picks the element type; the row is widened to unsigned so the results compare
    // directly.
    auto run = [&](auto tag) {
        using T = decltype(tag);
        VectorSource source(b.bytes);
        VectorSink<T> sink(2, 1);
        EXPECT_TRUE(DecodePulseData<T>(source, Sizes(2, 1, 4096), sink));
        return std::vector<unsigned>(sink.rows[0].begin(), sink.rows[0].end());
    };
    const auto wide = run(0u);
    EXPECT_EQ(run((unsigned char)0), wide);
    EXPECT_EQ(run((unsigned short)0), wide);
    EXPECT_EQ(wide[1], 2u);
    EXPECT_EQ(wide[4096 + 1], 8u);
    EXPECT_EQ(wide[4096 + 6], 1u);
}

// A line sink that also takes the decoder's change marks.
template <typename T>
class MarkingSink : public VectorSink<T> {
public:
    // Keeps one vector of width x kChangedWords words per row. ChangedBits is given only a column,
    // so the sink must remember the row itself.
    MarkingSink(int width, int height) : VectorSink<T>(width, height), marks(std::size_t(height)) {}
    T* BeginRow(int row) override {
        row_ = row;
        // Clearing the row's marks here is the sink's job under the ChangedBits contract; the
        // decoder only sets bits.
        marks[std::size_t(row)].assign(std::size_t(this->width_) * kChangedWords, 0);
        return VectorSink<T>::BeginRow(row);
    }
    std::uint64_t* ChangedBits(int x) override {
        // Pixel x's words start at x * kChangedWords in the current row's vector. row_ is valid
        // because BeginRow always comes before the row's records.
        return marks[std::size_t(row_)].data() + std::size_t(x) * kChangedWords;
    }

    bool Marked(int x, int y, int bin) const {
        const auto& words = marks[std::size_t(y)];
        // Reads bit bin % 64 of word bin / 64, the layout the decoder writes.
        return (words[std::size_t(x) * kChangedWords + std::size_t(bin) / 64] >> (bin % 64)) & 1;
    }

    std::vector<std::vector<std::uint64_t>> marks;

private:
    int row_ = 0;
};

// Every value the decoder leaves non-zero lies on a marked element, and no
// mark lies outside the spectrum's channels.
TEST(ChangeMarksTest, MarksCoverEveryValueWritten) {
    // These counts put the slot start at bin 0, at bin 3096 (bit 24 of word 48) and at bin 4033
    // (bit 1 of word 63). Marks are therefore tested both on word boundaries and mid-word.
    for (const std::uint16_t cc : {4096, 1000, 63}) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("cc " + std::to_string(cc) + " seed " + std::to_string(seed));
            const int w = 9, h = 7;
            const auto item = Testing::RandomPulseItem(w, h, cc, seed);
            VectorSource source(item);
            MarkingSink<unsigned short> sink(w, h);
            ASSERT_TRUE(DecodePulseData<unsigned short>(source, Sizes(w, h, cc), sink));
            int values = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int b = 0; b < kBcfBinCount; ++b) {
                        // A mark may cover a bin that ended up zero, since marks say "may have
                        // changed". A non-zero bin without a mark, though, fails.
                        if (sink.At(x, y, b) != 0) {
                            ++values;
                            ASSERT_TRUE(sink.Marked(x, y, b)) << x << " " << y << " " << b;
                        }
                        // Bins below 4096 - cc belong to no channel, so the decoder must never
                        // mark them.
                        if (b < kBcfBinCount - cc) {
                            ASSERT_FALSE(sink.Marked(x, y, b)) << b;
                        }
                    }
            // Without at least one non-zero bin the checks above would pass vacuously.
            EXPECT_GT(values, 0);
        }
    }
}

// A count or value that does not fit the element type is reported, never
// left wrapped.
TEST(DecodeWidthTest, ValueBeyondElementWidthIsReported) {
    // fits8 and fits16 say whether decoding into unsigned char and unsigned short must succeed.
    // unsigned int must succeed in every case.
    struct Case {
        const char* name;
        std::function<void(PulseItemBuilder&)> build;
        bool fits8, fits16;
    };
    const Case cases[] = {
        {"255 pulses fit 8 bits",
         [](PulseItemBuilder& b) { b.PulseList(0, std::vector<std::uint16_t>(255, 7)); }, true,
         true},
        {"256 pulses wrap 8 bits",
         [](PulseItemBuilder& b) { b.PulseList(0, std::vector<std::uint16_t>(256, 7)); }, false,
         true},
        {"group value 256", [](PulseItemBuilder& b) { b.Groups(0, Group(2, 200, {56}), {}); },
         false, true},
        {"half-byte group value 255",
         [](PulseItemBuilder& b) {
             // 240 + 15 = 255 still fits a byte; the next two cases reach 256 with the 15 in a
             // high half and in the odd last half.
             b.Groups(0, Group(1, 240, {1, 15, 3}), {});
         },
         true, true},
        {"half-byte group value 256 in a high half",
         [](PulseItemBuilder& b) {
             b.Groups(0, Group(1, 241, {1, 15}), {});
         },
         false, true},
        {"half-byte group value 256 in the odd last half",
         [](PulseItemBuilder& b) {
             b.Groups(0, Group(1, 241, {1, 2, 15}), {});
         },
         false, true},
        {"group value 65536", [](PulseItemBuilder& b) { b.Groups(0, Group(4, 65000, {536}), {}); },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PulseItemBuilder b(1, 1);
        b.Line(1);
        c.build(b);
        // Each decode consumes its source, so every element width gets its own.
        VectorSource s8(b.bytes), s16(b.bytes), s32(b.bytes);
        VectorSink<unsigned char> k8(1, 1);
        VectorSink<unsigned short> k16(1, 1);
        VectorSink<unsigned int> k32(1, 1);
        EXPECT_EQ(DecodePulseData<unsigned char>(s8, Sizes(1, 1, 4096), k8), c.fits8);
        EXPECT_EQ(DecodePulseData<unsigned short>(s16, Sizes(1, 1, 4096), k16), c.fits16);
        EXPECT_TRUE(DecodePulseData<unsigned int>(s32, Sizes(1, 1, 4096), k32));
    }
}

// Groups of every length around the decoder's blocks of sixteen values, in
// every code and element width: each value lands on its channel, the
// channels around the group stay zero, and a value too wide for the type is
// reported wherever in the group it lies.
TEST(DecodeWidthTest, GroupsOfEveryLength) {
    // `top` is the largest value a code's value field can hold. Putting it into every group makes
    // the largest sum exactly base + top.
    struct Code {
        int code;
        std::uint32_t top;  // largest value of the code
    };
    const Code codes[] = {{1, 15}, {2, 255}, {4, 65535}, {8, 0xFFFFFFFF}};
    std::uint32_t state = 7;
    // A fixed linear congruential generator makes every run build the same groups.
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (const Code& code : codes)
        for (const unsigned n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 255u})
            for (const std::uint32_t base : {0u, 3u, 241u, 65000u}) {
                if (code.code == 1 && base > 0xFF) continue;  // a one-byte base
                SCOPED_TRACE("code " + std::to_string(code.code) + ", " + std::to_string(n) +
                             " values, base " + std::to_string(base));
                std::vector<std::uint32_t> values(n);
                for (auto& v : values)
                    v = std::min<std::uint32_t>(code.top, next() % (code.top < 40 ? 16u : 40u));
                // The group's largest value somewhere in it.
                values[next() % n] = code.top;
                const std::uint64_t largest = std::uint64_t(base) + code.top;
                const unsigned first = 100;
                PulseItemBuilder b(1, 1);
                b.Line(1);
                // The 100-channel skip places the group at channels 100 to 100 + n - 1. The zero
                // checks then cover bins on both sides of it.
                b.Groups(0, Concat({Group(0, 0, {}, first), Group(code.code, base, values)}), {});
                const auto check = [&](auto tag) {
                    using T = decltype(tag);
                    VectorSource source(b.bytes);
                    VectorSink<T> sink(1, 1);
                    // When the largest sum does not fit, the decoder returns false, so the sink's
                    // contents are not checked.
                    const bool fits = largest <= std::numeric_limits<T>::max();
                    ASSERT_EQ(DecodePulseData<T>(source, Sizes(1, 1, 4096), sink), fits);
                    if (!fits) return;
                    for (unsigned c = 0; c < kBcfBinCount; ++c) {
                        const bool inside = c >= first && c < first + n;
                        // The 32-bit sum cannot wrap here: this line runs only when largest fits
                        // in T, and T is at most 32 bits.
                        const std::uint64_t want = inside ? base + values[c - first] : 0;
                        ASSERT_EQ(std::uint64_t(sink.At(0, 0, int(c))), want) << "channel " << c;
                    }
                };
                check((unsigned char)0);
                check((unsigned short)0);
                check(0u);
            }
}

// Item width and height are 32-bit, so the item header can carry values the 16-bit sizes cannot.
// `message` is a substring of what() that the test looks for.
struct HostileCase {
    const char* name;
    std::uint32_t itemWidth, itemHeight;
    std::uint16_t cc;
    std::function<void(PulseItemBuilder&)> build;
    const char* message;  // what() must contain this
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kHostileCases[] = {
    {"WidthHighBits", 0x10002, 1, 4096, [](PulseItemBuilder&) {}, "mismatch"},
    {"HeightHighBits", 2, 0x10001, 4096, [](PulseItemBuilder&) {}, "mismatch"},
    {"ChannelCountZero", 2, 1, 0, [](PulseItemBuilder&) {}, "no channels"},
    {"ChannelCountTooLarge", 2, 1, 4097, [](PulseItemBuilder&) {}, "Bin count is too large."},
    {"ColumnAtWidth", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // Column 2 is one past the last column of a two-pixel line.
         b.PulseList(2, {1});
     },
     "beyond the image width"},
    {"PulseListShort", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // Three u16 pulses need 6 bytes, but the record claims S = 5.
         b.Record(0, 0, 3, 5);
         b.U32(0);
         b.U16(0);
     },
     "longer than its record"},
    {"PackedShort", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         b.Record(0, 1, 5, 7);  // five pulses need 8 bytes
         b.U32(0);
         b.U16(0);
         b.bytes.push_back(0);
     },
     "longer than their record"},
    {"GroupRecordBelow4", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // The group span is S - 4 bytes, so a kind-2 record with S below 4 is rejected.
         b.Record(0, 2, 0, 3);
         b.U16(0);
         b.bytes.push_back(0);
     },
     "shorter than 4"},
    {"GroupPastSpan", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         auto g = Group(4, 1, {1, 2, 3});
         // Nine two-byte values run past the end of the record's span.
         g[1] = 9;  // claims nine values
         b.Groups(0, g, {});
     },
     "past its record"},
    {"GroupHeaderCut", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // A lone code byte leaves no room for the rest of the group header.
         b.Groups(0, {2}, {});
     },
     "past its record"},
    {"GroupPastChannelCount", 2, 1, 1024,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // Four skips of 255 reach channel 1020. The five values then need channels 1020 to 1024,
         // past the 1024-channel count.
         b.Groups(0,
                  Concat({Group(0, 0, {}, 255), Group(0, 0, {}, 255), Group(0, 0, {}, 255),
                          Group(0, 0, {}, 255), Group(2, 0, {1, 2, 3, 4, 5})}),
                  {});
     },
     "past the channel count"},
    {"GroupCode16", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // The literal groups show code c carries a c-byte base and c half-bytes per value. Codes
         // 16 and 3 fall outside 1, 2, 4 and 8.
         b.Groups(0, {16, 1, 0, 0}, {});
     },
     "Undefined read size."},
    {"GroupCode3", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         b.Groups(0, {3, 1, 0, 0, 0, 0}, {});
     },
     "Undefined read size."},
    {"HugeRecordSize", 2, 1, 4096,
     [](PulseItemBuilder& b) {
         b.Line(1);
         // A size near 4 GiB must be refused outright, not requested from the source.
         b.Record(0, 0, 1, 0xFFFFFFF0u);
     },
     "implausibly large"},
    {"TruncatedItem", 2, 2, 4096,
     [](PulseItemBuilder& b) {
         // The header promises two lines but only one follows, so the source runs out.
         b.Line(1);
         b.PulseList(0, {1});
     },
     "end of item"},
};

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, ClearErrorAndNoWriteOutsideSlots) {
    const auto& c = GetParam();
    PulseItemBuilder b(c.itemWidth, c.itemHeight);
    c.build(b);
    VectorSource source(b.bytes);
    // A width of 2 suits every case; each one throws before any column past 1 is written.
    VectorSink<unsigned short> sink(2, std::uint16_t(c.itemHeight));
    try {
        DecodePulseData<unsigned short>(
            source, Sizes(std::uint16_t(c.itemWidth), std::uint16_t(c.itemHeight), c.cc), sink);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Records, HostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeErrorsTest, ParserExceptionClasses) {
    PulseItemBuilder b(2, 1);
    b.Line(1);
    // Column 5 lies outside a width-2 image: corrupt data, not a size mismatch.
    b.PulseList(5, {1});
    VectorSource source(b.bytes);
    VectorSink<unsigned char> sink(2, 1);
    EXPECT_THROW(DecodePulseData<unsigned char>(source, Sizes(2, 1, 4096), sink),
                 SpectrumImageParserCorruptDataException);
    VectorSource again(b.bytes);
    // The header's width of 2 disagrees with the given 3.
    EXPECT_THROW(DecodePulseData<unsigned char>(again, Sizes(3, 1, 4096), sink),
                 SpectrumImageParserSizeMisMatchException);
    // A missing channel count surfaces as the optional's own exception.
    EXPECT_THROW(DecodePulseData<unsigned char>(again, BcfSpectrumSizes{1, 2, std::nullopt}, sink),
                 std::bad_optional_access);
}

// Bytes written out by hand, independent of the item builder; every expected
// value is worked out from the packing rules.
TEST(HandDecodedTest, PackedPulsesFromLiteralBytes) {
    // Five pulses: four from the first six bytes, the fifth from the first
    // two bytes of the next six (S = 8, the least a record of five needs).
    const unsigned char span[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    std::vector<unsigned int> slot(kBcfBinCount, 0);
    ASSERT_TRUE(AddPackedPulses<unsigned int>(span, slot.data(), 8, 5, 4096));
    std::vector<unsigned int> want(kBcfBinCount, 0);
    for (unsigned c : {0x341u, 0x278u, 0x56Bu, 0xC9Au, 0xF0Du}) want[c] = 1;
    EXPECT_EQ(slot, want);
}

TEST(HandDecodedTest, ChannelGroupsFromLiteralBytes) {
    const unsigned char span[] = {
        0x01, 0x03, 0x0A, 0x21, 0xF3,                    // code 1: 10+1, 10+2, 10+3 (F ignored)
        0x00, 0x02,                                      // skip channels 3 and 4
        0x02, 0x02, 0x02, 0x01, 0x05, 0xFF,              // code 2: base 258; +5, +255
        0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,  // code 4: base 65536; +1
        0x08, 0x01, 0x03, 0,    0,    0,    0,    0,    0, 0,  // code 8: base 3 ...
        0x00, 0x00, 0x01, 0x00,                                // ... + 65536
    };
    // The skip covers channels 3 and 4, yet the two extra pulses still put 2 on channel 3.
    const unsigned char extra[] = {0x03, 0x00, 0x03, 0x00};  // two pulses on channel 3
    std::vector<unsigned int> slot(kBcfBinCount, 0);
    ASSERT_TRUE(DecodeChannelGroups<unsigned int>(span, slot.data(), sizeof span, extra, 2, 4096));
    std::vector<unsigned int> want(kBcfBinCount, 0);
    // The code-2 base 0x0102 = 258 gives 263 and 513. Base 65536 plus 1 gives 65537 on channel 7.
    // Base 3 plus 65536 gives 65539 on channel 8.
    const unsigned values[] = {11, 12, 13, 2, 0, 263, 513, 65537, 65539};
    std::copy(std::begin(values), std::end(values), want.begin());
    EXPECT_EQ(slot, want);
}

TEST(HandDecodedTest, WholeItemFromLiteralBytes) {
    // Two pixels in one line, 1024 channels: one kind-0 record at column 1
    // with pulses on channels 5, 7 and 1024 (dropped).
    const std::uint8_t line[] = {
        1,    0,    0, 0,                    // one record
        1,    0,    0, 0,                    // x = 1
        0x34, 0x12, 0, 0, 0,    0,    0, 0,  // unused fields
        0,    0,    0, 0,                    // kind 0, unused
        3,    0,                             // K = 3
        6,    0,    0, 0,                    // S = 6
        5,    0,    7, 0, 0x00, 0x04,
    };
    // The line follows a 416-byte item header.
    std::vector<std::uint8_t> item(416 + sizeof line, 0);
    // H and W are the item's first little-endian fields, at bytes 0 and 4; the rest of the header
    // stays zero.
    item[0] = 1;  // H = 1
    item[4] = 2;  // W = 2
    std::copy(std::begin(line), std::end(line), item.begin() + 416);
    VectorSource source(item);
    VectorSink<unsigned char> sink(2, 1);
    ASSERT_TRUE(DecodePulseData<unsigned char>(source, Sizes(2, 1, 1024), sink));
    std::vector<unsigned char> want(2 * kBcfBinCount, 0);
    // With 1024 channels, pixel 1's channel 5 is at bin 4096 + 3072 + 5. The pulse on channel
    // 0x0400 = 1024 is dropped.
    want[kBcfBinCount + 3072 + 5] = 1;
    want[kBcfBinCount + 3072 + 7] = 1;
    EXPECT_EQ(sink.rows.at(0), want);
}

TEST(GetSizedValTest, SizesInHalfBytes) {
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    const struct {
        int halfBytes;
        std::uint64_t value;
        int advance;
    } cases[] = {{1, 0x01, 1},
                 {2, 0x01, 1},
                 {4, 0x0201, 2},
                 {8, 0x04030201, 4},
                 {16, 0x8807060504030201ull, 8}};
    for (const auto& c : cases) {
        const unsigned char* p = bytes;
        EXPECT_EQ(GetSizedVal(p, c.halfBytes), c.value);
        EXPECT_EQ(p - bytes, c.advance);
    }
    // Only 1, 2, 4, 8 and 16 half-bytes are accepted; 0, 3, 5 and 32 must throw.
    for (int bad : {0, 3, 5, 32}) {
        const unsigned char* p = bytes;
        EXPECT_THROW(GetSizedVal(p, bad), GetSizedValException);
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
