#include "platform/bruker/pulse_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Norwel::Bruker {

namespace {

// The real files never make a group longer than this.
constexpr std::uint32_t kMaxGroup = 254;
constexpr std::uint32_t kMaxSkip = 255;
constexpr std::uint64_t kMaxPulses = 65535;
// A field the real files set to this in every record.
constexpr std::uint32_t kRecordFlags = 0x000C0000;

// Value width in half-bytes of a group of values from low to high: the
// values above the base must fit it, and the base (twice as wide) must hold
// low.
std::uint32_t CodeFor(std::uint32_t low, std::uint32_t high) {
    const std::uint32_t range = high - low;
    if (range <= 0xF && low <= 0xFF) return 1;
    if (range <= 0xFF && low <= 0xFFFF) return 2;
    if (range <= 0xFFFF) return 4;
    return 8;
}

// Size of a value group in half-bytes: code and count, the base (twice the
// value width), the values (a byte holds two 4-bit values).
std::uint64_t GroupHalfBytes(std::uint32_t code, std::uint32_t count) {
    std::uint64_t values = std::uint64_t(count) * code;
    if (code == 1) values += count & 1;
    return 4 + 2 * code + values;
}

std::size_t GroupBytes(std::uint32_t code, std::uint32_t count) {
    if (code == 0) return 2;
    const std::size_t base = code == 1 ? 1 : code;
    const std::size_t values = code == 1 ? (count + 1) / 2 : std::size_t(count) * code / 2;
    return 2 + base + values;
}

void PutHeader(std::uint8_t* p, std::uint32_t x, std::uint32_t span, std::uint32_t decoded,
               std::uint16_t kind, std::uint32_t groupSize, std::uint32_t pulses,
               std::uint32_t size) {
    Put32(p, x);
    Put16(p + 4, span);
    Put16(p + 6, decoded);
    Put32(p + 8, kRecordFlags);
    Put16(p + 12, kind);
    Put16(p + 14, groupSize);
    Put16(p + 16, pulses);
    Put32(p + 18, size);
}

}  // namespace

std::size_t PixelEncoder::PlanGroups(const std::uint32_t* channels, const std::uint32_t* values,
                                     std::uint32_t n) {
    groups_.clear();
    bool active = false;
    Group current{};
    std::uint32_t low = 0, high = 0;
    auto close = [&] {
        if (!active) return;
        current.base = low;
        groups_.push_back(current);
        active = false;
    };
    std::uint32_t next = 0;  // the first channel not yet in a group
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint32_t channel = channels[j];
        const std::uint32_t v = values[j];
        const std::uint32_t zeros = channel - next;
        if (zeros > 0) {
            bool inside = false;
            if (active && current.count + zeros < kMaxGroup) {
                // Zeros inside a group cost their width; a skip costs its own
                // group and the next group's head.
                const std::uint32_t code = CodeFor(0, high);
                const std::uint64_t cost = GroupHalfBytes(code, current.count + zeros) -
                                           GroupHalfBytes(current.code, current.count);
                const std::uint64_t apart = 4 * ((zeros + kMaxSkip - 1) / kMaxSkip) + 6;
                if (cost <= apart) {
                    low = 0;
                    current.code = code;
                    current.count += zeros;
                    inside = true;
                }
            }
            if (!inside) {
                close();
                for (std::uint32_t at = next, left = zeros; left > 0;) {
                    const std::uint32_t n = std::min(left, kMaxSkip);
                    groups_.push_back(Group{at, n, 0, 0});
                    at += n;
                    left -= n;
                }
            }
        }
        next = channel + 1;
        if (active && current.count < kMaxGroup) {
            const std::uint32_t newLow = std::min(low, v), newHigh = std::max(high, v);
            const std::uint32_t code = CodeFor(newLow, newHigh);
            if (code == current.code || GroupHalfBytes(code, current.count + 1) -
                                                GroupHalfBytes(current.code, current.count) <=
                                            GroupHalfBytes(1, 1)) {
                low = newLow;
                high = newHigh;
                current.code = code;
                ++current.count;
                continue;
            }
        }
        close();
        active = true;
        current = Group{channel, 1, CodeFor(v, v), 0};
        low = high = v;
    }
    close();
    std::size_t bytes = 0;
    for (const Group& g : groups_) bytes += GroupBytes(g.code, g.count);
    return bytes;
}

namespace {

// Whether 64 counts are all zero: one OR across them, as wide as the
// vectors of the GatherCounts clone it is inlined into.
inline bool NoCounts64(const std::uint32_t* counts) {
    std::uint32_t any = 0;
    for (int k = 0; k < 64; ++k) any |= counts[k];
    return any == 0;
}

}  // namespace

// A pixel of few counts costs mostly the test of its empty blocks: wider
// vectors, where the processor has them, halve it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
std::uint32_t
GatherCounts(const std::uint32_t* counts, std::uint32_t channelCount, std::uint32_t* channels,
             std::uint32_t* values) {
    std::uint32_t n = 0;
    std::uint32_t c = 0;
#ifdef __SSE2__
    // A bit per channel with counts, 64 channels per word without a branch,
    // then the set bits: the loops run per word and per channel with counts,
    // not per channel.
    const __m128i zero = _mm_setzero_si128();
    for (; c + 64 <= channelCount; c += 64) {
        // Most blocks of a spectrum hold no counts: one test passes them.
        if (NoCounts64(counts + c)) continue;
        const auto* p = reinterpret_cast<const __m128i*>(counts + c);
        std::uint64_t zeros = 0;
        for (int k = 0; k < 4; ++k) {
            // Sixteen comparisons packed into one byte mask.
            const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k), zero);
            const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 1), zero);
            const __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 2), zero);
            const __m128i e = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 3), zero);
            const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(d, e));
            zeros |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(packed))) << (16 * k);
        }
        for (std::uint64_t mask = ~zeros; mask != 0; mask &= mask - 1) {
            const std::uint32_t k = std::uint32_t(__builtin_ctzll(mask));
            channels[n] = c + k;
            values[n] = counts[c + k];
            ++n;
        }
    }
#endif
    for (; c < channelCount; ++c) {
        channels[n] = c;
        values[n] = counts[c];
        n += counts[c] != 0;
    }
    return n;
}

std::size_t PixelEncoder::Encode(std::uint32_t x, const std::uint32_t* channels,
                                 const std::uint32_t* values, std::uint32_t n,
                                 std::vector<std::uint8_t>& out) {
    std::uint64_t pulses = 0;
    for (std::uint32_t j = 0; j < n; ++j) pulses += values[j];
    const std::uint32_t used = channels[n - 1] + 1;

    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t list12 =
        pulses <= kMaxPulses && used <= 4096 ? 2 * ((3 * pulses + 3) / 4) : kNone;
    const std::uint64_t list16 = pulses <= kMaxPulses ? 2 * pulses : kNone;
    const std::uint64_t lists = std::min(list12, list16);
    // Groups need at least a head, a one-byte base and half a byte per
    // channel with counts, and the four trailing bytes.
    std::uint64_t grouped = kNone;
    if (lists > 4 + 3 + (n + 1) / 2) grouped = PlanGroups(channels, values, n) + 4;

    const std::size_t at = out.size();
    if (grouped < lists) {
        lastKind_ = kChannelGroups;
        const std::uint32_t size = std::uint32_t(grouped);
        out.resize(at + kPixelRecordHeaderSize + size);
        std::uint8_t* p = out.data() + at;
        PutHeader(p, x, used, used, kChannelGroups, size & 0xFFFF, 0, size);
        p += kPixelRecordHeaderSize;
        std::uint32_t j = 0;  // the next channel with counts
        for (const Group& g : groups_) {
            *p++ = std::uint8_t(g.code);
            *p++ = std::uint8_t(g.count);
            if (g.code == 0) continue;
            // Values above the base, zeros where a channel has no counts.
            auto next = [&, channel = g.start]() mutable {
                std::uint32_t v = 0;
                if (j < n && channels[j] == channel) v = values[j++];
                ++channel;
                return v - g.base;
            };
            switch (g.code) {
            case 1:
                *p++ = std::uint8_t(g.base);
                for (std::uint32_t k = 0; k < g.count; k += 2) {
                    std::uint32_t b = next() & 0xF;
                    if (k + 1 < g.count) b |= (next() & 0xF) << 4;
                    *p++ = std::uint8_t(b);
                }
                break;
            case 2:
                Put16(p, g.base);
                p += 2;
                for (std::uint32_t k = 0; k < g.count; ++k) *p++ = std::uint8_t(next());
                break;
            case 4:
                Put32(p, g.base);
                p += 4;
                for (std::uint32_t k = 0; k < g.count; ++k, p += 2) Put16(p, next());
                break;
            default:
                Put32(p, g.base);
                Put32(p + 4, 0);
                p += 8;
                for (std::uint32_t k = 0; k < g.count; ++k, p += 4) Put32(p, next());
                break;
            }
        }
        std::memset(p, 0, 4);
        return kPixelRecordHeaderSize + size;
    }

    const std::uint32_t pulseCount = std::uint32_t(pulses);
    if (list12 <= list16) {
        lastKind_ = kPulseList12;
        const std::uint32_t size = std::uint32_t(list12);
        out.resize(at + kPixelRecordHeaderSize + size);
        std::uint8_t* p = out.data() + at;
        PutHeader(p, x, used, 0, kPulseList12, 0, pulseCount, size);
        p += kPixelRecordHeaderSize;
        // 12-bit channel numbers, most significant bits first, in 16-bit
        // little-endian words; the last word is padded with zero bits.
        std::uint32_t acc = 0;
        int bits = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t channel = channels[j];
            for (std::uint32_t k = values[j]; k > 0; --k) {
                acc = ((acc << 12) | channel) & 0x0FFFFFFF;
                bits += 12;
                if (bits >= 16) {
                    bits -= 16;
                    Put16(p, acc >> bits);
                    p += 2;
                }
            }
        }
        if (bits > 0) Put16(p, (acc << (16 - bits)) & 0xFFFF);
        return kPixelRecordHeaderSize + size;
    }

    lastKind_ = kPulseList16;
    const std::uint32_t size = std::uint32_t(list16);
    out.resize(at + kPixelRecordHeaderSize + size);
    std::uint8_t* p = out.data() + at;
    PutHeader(p, x, used, 0, kPulseList16, 0, pulseCount, size);
    p += kPixelRecordHeaderSize;
    for (std::uint32_t j = 0; j < n; ++j)
        for (std::uint32_t k = values[j]; k > 0; --k, p += 2) Put16(p, channels[j]);
    return kPixelRecordHeaderSize + size;
}

std::size_t PixelEncoder::SizeBound(const std::uint32_t* channels, const std::uint32_t* values,
                                    std::uint32_t n) {
    std::uint64_t pulses = 0;
    for (std::uint32_t j = 0; j < n; ++j) pulses += values[j];
    // Encode takes channel groups only when they are smaller than a list.
    if (pulses <= kMaxPulses) {
        const std::uint64_t list12 = 2 * ((3 * pulses + 3) / 4);
        const bool fits12 = channels[n - 1] < 4096;
        return kPixelRecordHeaderSize + std::size_t(fits12 ? list12 : 2 * pulses);
    }
    // Each channel with counts adds at most 8 bytes to the groups (a group
    // of its own, or a wider value in one), the zeros before it their skips
    // and at most 3 bytes more (zeros inside a group); then the four zero
    // bytes.
    std::size_t bytes = kPixelRecordHeaderSize + 4;
    for (std::uint32_t j = 0, next = 0; j < n; next = channels[j++] + 1)
        bytes += 11 + 2 * ((channels[j] - next + kMaxSkip - 1) / kMaxSkip);
    return bytes;
}

}  // namespace Norwel::Bruker
