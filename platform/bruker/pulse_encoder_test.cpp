// Pixel records: every form decodes (with the BCF reader's decoders) to the
// counts that went in, carries its fields as the vendor's files do, and is the
// smallest of the forms, within the size bound the map encoder reserves.

#include "platform/bruker/pulse_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bcf/pulse_data_decoder.h"

namespace Norwel::Bruker {
namespace {

using Norwel::Imaging::Spectrum::AddPackedPulses;
using Norwel::Imaging::Spectrum::AddPulseList;
using Norwel::Imaging::Spectrum::DecodeChannelGroups;

// The fields of a record's 22-byte header, as Parse reads them, and the bytes that follow it.
struct Record {
    std::uint32_t x;
    std::uint16_t span, decoded, kind, groupSize, pulses;
    std::uint32_t flags, size;
    std::vector<std::uint8_t> data;
};

Record Parse(const std::vector<std::uint8_t>& bytes) {
    // Little-endian, matching Put16 and Put32. The offsets match PutHeader: x 0, span 4, decoded
    // 6, flags 8, kind 12, groupSize 14, pulses 16, size 18.
    auto u16 = [&](std::size_t at) { return std::uint16_t(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(u16(at) | std::uint32_t(u16(at + 2)) << 16);
    };
    Record r{u32(0), u16(4), u16(6), u16(12), u16(14), u16(16), u32(8), u32(18), {}};
    r.data.assign(bytes.begin() + 22, bytes.end());
    return r;
}

// Encodes counts and decodes the record again.
struct RoundTrip {
    Record record;
    std::vector<std::uint32_t> decoded;
};

// Gathers the sparse channels and encodes them as column 3. It checks the returned size against
// the bytes appended and against SizeBound, then decodes the record with the decoder for its form
// into counts.size() channels.
RoundTrip Encode(const std::vector<std::uint32_t>& counts) {
    PixelEncoder encoder;
    std::vector<std::uint32_t> channels(counts.size()), values(counts.size());
    const std::uint32_t n =
        GatherCounts(counts.data(), std::uint32_t(counts.size()), channels.data(), values.data());
    EXPECT_GT(n, 0u);
    // A leading sentinel byte shows that Encode appends and leaves earlier bytes untouched.
    std::vector<std::uint8_t> out{0xAB};  // records append
    const std::size_t size = encoder.Encode(3, channels.data(), values.data(), n, out);
    EXPECT_EQ(size + 1, out.size());
    EXPECT_LE(size, PixelEncoder::SizeBound(channels.data(), values.data(), n));
    EXPECT_EQ(out[0], 0xAB);
    RoundTrip t{Parse(std::vector<std::uint8_t>(out.begin() + 1, out.end())),
                std::vector<std::uint32_t>(counts.size())};
    const Record& r = t.record;
    // The decoders are given at most 4096 channels.
    const auto cc = std::uint16_t(std::min<std::size_t>(counts.size(), 4096));
    bool ok = true;
    // A 16-bit list beyond 4096 channels is decoded here by hand: each 2-byte little-endian word
    // is one pulse's channel.
    if (r.kind == kPulseList16 && counts.size() > 4096) {
        for (std::uint32_t k = 0; k < r.pulses; ++k)
            ++t.decoded[r.data[2 * k] | r.data[2 * k + 1] << 8];
    } else if (r.kind == kPulseList16) {
        ok = AddPulseList(r.data.data(), t.decoded.data(), r.size, r.pulses, cc);
    } else if (r.kind == kPulseList12) {
        ok = AddPackedPulses(r.data.data(), t.decoded.data(), r.size, r.pulses, cc);
    } else {
        // size - 4 leaves out the four trailing zero bytes of a grouped record.
        ok = DecodeChannelGroups(r.data.data(), t.decoded.data(), r.size - 4, nullptr, 0, cc);
    }
    EXPECT_TRUE(ok);
    return t;
}

// The highest channel with counts, or 0 when there are none.
std::uint32_t LastChannel(const std::vector<std::uint32_t>& counts) {
    std::uint32_t last = 0;
    for (std::uint32_t c = 0; c < counts.size(); ++c)
        if (counts[c] != 0) last = c;
    return last;
}

// Counts of the given length, zero except at the listed channels.
std::vector<std::uint32_t>
Pixel(std::size_t channels, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at) {
    std::vector<std::uint32_t> counts(channels, 0);
    for (auto [c, v] : at) counts[c] = v;
    return counts;
}

struct Case {
    const char* name;
    std::vector<std::uint32_t> counts;
    PulseRecordKind kind;
};

std::vector<Case> Cases() {
    // 300 channels of 385 to 400 make at least 115500 pulses, too many for a list. With low above
    // 0xFF, CodeFor gives code 2: a 2-byte base and one byte per value.
    std::vector<std::uint32_t> ramp(4096, 0);
    for (int c = 0; c < 300; ++c) ramp[std::size_t(c)] = 385 + std::uint32_t(c % 16);
    std::vector<std::uint32_t> dense(4096);
    for (std::size_t c = 0; c < dense.size(); ++c) dense[c] = 1000 + std::uint32_t(c % 7);
    // One pulse at channel 0 gives a 2-byte list either way, and the tie goes to 12-bit. 3000 plus
    // 2900 pulses need an 8850-byte 12-bit list, so two small groups win. With channel 8191 a
    // 12-bit list is ruled out, and 3 pulses take a 6-byte 16-bit list; groups are not even
    // planned, as 6 is not above 8.
    return {
        {"OnePulseAtChannel0", Pixel(4096, {{0, 1}}), kPulseList12},
        {"OnePulseAtTheLastChannel", Pixel(4096, {{4095, 1}}), kPulseList12},
        {"TwoPulses", Pixel(4096, {{7, 1}, {9, 1}}), kPulseList12},
        {"ThreePulses", Pixel(4096, {{7, 2}, {4000, 1}}), kPulseList12},
        {"FivePulses", Pixel(4096, {{100, 5}}), kPulseList12},
        {"ManyCountsInFewChannels", Pixel(4096, {{10, 3000}, {11, 2900}}), kChannelGroups},
        {"CountsBeyond16Bits", Pixel(4096, {{5, 70000}, {6, 1}, {3000, 65536}}), kChannelGroups},
        {"LargestCounts", Pixel(4096, {{1, 0xFFFFFFFF}, {2, 0xFFFFFFF0}, {3, 1}}), kChannelGroups},
        {"NarrowRangeAboveAByte", ramp, kChannelGroups},
        {"EveryChannel", dense, kChannelGroups},
        {"ChannelsBeyond12Bits", Pixel(8192, {{5000, 2}, {8191, 1}}), kPulseList16},
    };
}

class PixelRecords : public ::testing::TestWithParam<Case> {};

TEST_P(PixelRecords, DecodeToTheCountsWithTheFieldsOfRealFiles) {
    const Case& c = GetParam();
    const RoundTrip t = Encode(c.counts);
    const Record& r = t.record;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(t.decoded, c.counts);
    EXPECT_EQ(r.x, 3u);
    EXPECT_EQ(r.flags, 0x000C0000u);
    // Span is the highest channel with counts plus one.
    EXPECT_EQ(r.span, LastChannel(c.counts) + 1);  // the highest channel + 1
    std::uint64_t pulses = 0;
    for (auto v : c.counts) pulses += v;
    if (r.kind == kChannelGroups) {
        EXPECT_EQ(r.decoded, r.span);  // the channels the groups decode
        // groupSize holds only the low 16 bits of size.
        EXPECT_EQ(r.groupSize, r.size & 0xFFFF);
        EXPECT_EQ(r.pulses, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(r.data.end() - 4, r.data.end()),
                  std::vector<std::uint8_t>(4, 0));
        // Smaller than the lists would be, when they can be made at all.
        if (pulses <= 65535) {
            EXPECT_LT(r.size, 2 * ((3 * pulses + 3) / 4));
        }
    } else {
        EXPECT_EQ(r.decoded, 0);
        EXPECT_EQ(r.groupSize, 0);
        EXPECT_EQ(r.pulses, pulses);
    }
    if (r.kind == kPulseList12) {
        // Whole 16-bit words, as the samples pad them, the unused bits zero.
        EXPECT_EQ(r.size, 2 * ((3 * pulses + 3) / 4));
        // Five pulses take 60 bits in four 16-bit words, so the last word's low 16 - 12 = 4 bits
        // must be zero.
        const std::size_t bits = 12 * pulses;
        if (bits % 16 != 0) {
            const std::size_t last = r.size - 2;
            const unsigned word = r.data[last] | r.data[last + 1] << 8;
            EXPECT_EQ(word & ((1u << (16 - bits % 16)) - 1), 0u);
        }
    }
    // The declared size matches the bytes after the header exactly.
    EXPECT_EQ(r.data.size(), r.size);
}

INSTANTIATE_TEST_SUITE_P(Forms, PixelRecords, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelRecords, RandomPixelsOfEveryDensityDecodeExactly) {
    std::mt19937 random(5);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        // 1 to 4096 channels, 1 to 100% of them holding counts, each count at most a random power
        // of two up to 2^31.
        const std::size_t channels = 1 + random() % 4096;
        const int density = 1 + int(random() % 100);
        const std::uint32_t high = std::uint32_t(1) << (random() % 32);
        std::vector<std::uint32_t> counts(channels, 0);
        for (auto& v : counts)
            if (int(random() % 100) < density) v = 1 + std::uint32_t(random() % high);
        // At least one channel always holds counts, since Encode requires n > 0.
        counts[random() % channels] += 1;
        const RoundTrip t = Encode(counts);
        ASSERT_EQ(t.decoded, counts);
        EXPECT_EQ(t.record.span, LastChannel(counts) + 1);
    }
}

// Sparse, dense, full and edge patterns of lengths around the 64-channel
// steps.
TEST(GatherCounts, FindsEveryChannelWithCountsInOrder) {
    using Pattern = bool (*)(std::uint32_t k, std::uint32_t channels);
    // The lengths sit around multiples of 16 and 64 to exercise both the 64-channel blocks and the
    // per-channel tail. For example, 4099 is 64 blocks plus a 3-channel tail, and 63 is a tail
    // only.
    const std::pair<const char*, Pattern> patterns[] = {
        {"none", [](std::uint32_t, std::uint32_t) { return false; }},
        {"every third and the last",
         [](std::uint32_t k, std::uint32_t n) { return k % 3 == 0 || k + 1 == n; }},
        {"all", [](std::uint32_t, std::uint32_t) { return true; }},
        {"first and last", [](std::uint32_t k, std::uint32_t n) { return k == 0 || k + 1 == n; }},
        {"scattered", [](std::uint32_t k, std::uint32_t) { return (k * 2654435761u) >> 29 == 0; }},
        // Blocks of 64 without counts between blocks holding one at an edge.
        {"block edges",
         [](std::uint32_t k, std::uint32_t) { return k % 256 == 191 || k % 256 == 64; }},
    };
    for (std::uint32_t channels : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 4096u, 4099u}) {
        for (const auto& [name, has] : patterns) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << name);
            std::vector<std::uint32_t> counts(channels, 0), c(channels), v(channels);
            for (std::uint32_t k = 0; k < channels; ++k)
                if (has(k, channels)) counts[k] = k % 7 == 0 ? 0xFFFFFFFFu : k + 1;
            const std::uint32_t n = GatherCounts(counts.data(), channels, c.data(), v.data());
            std::uint32_t expected = 0;
            for (std::uint32_t k = 0; k < channels; ++k)
                if (counts[k] != 0) {
                    ASSERT_LT(expected, n);
                    EXPECT_EQ(c[expected], k);
                    EXPECT_EQ(v[expected], counts[k]);
                    ++expected;
                }
            // GatherCounts reports exactly as many channels as the plain scan finds.
            EXPECT_EQ(n, expected);
        }
    }
}

}  // namespace
}  // namespace Norwel::Bruker
