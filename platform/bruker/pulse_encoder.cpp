#include "platform/bruker/pulse_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Norwel::Bruker {

namespace {

// The real files never make a group longer than this.
constexpr std::uint32_t kMaxGroup = 254;
constexpr std::uint32_t kMaxSkip = 255;
constexpr std::uint64_t kMaxPulses = 65535;
// A field the real files set to this in every record.
constexpr std::uint32_t kRecordFlags = 0x000C0000;

// Value width in half-bytes for a range of values above the group's base.
std::uint32_t CodeFor(std::uint64_t range)
{
    return range <= 0xF ? 1 : range <= 0xFF ? 2 : range <= 0xFFFF ? 4 : 8;
}

// Size of a value group in half-bytes: code and count, the base (twice the
// value width), the values (a byte holds two 4-bit values).
std::uint64_t GroupHalfBytes(std::uint32_t code, std::uint32_t count)
{
    std::uint64_t values = std::uint64_t(count) * code;
    if (code == 1) values += count & 1;
    return 4 + 2 * code + values;
}

std::size_t GroupBytes(std::uint32_t code, std::uint32_t count)
{
    if (code == 0) return 2;
    const std::size_t base = code == 1 ? 1 : code;
    const std::size_t values = code == 1 ? (count + 1) / 2 : std::size_t(count) * code / 2;
    return 2 + base + values;
}

inline void Put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

inline void Put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

void PutHeader(std::uint8_t* p, std::uint32_t x, std::uint32_t span, std::uint32_t decoded,
               std::uint16_t kind, std::uint32_t groupSize, std::uint32_t pulses,
               std::uint32_t size)
{
    Put32(p, x);
    Put16(p + 4, span);
    Put16(p + 6, decoded);
    Put32(p + 8, kRecordFlags);
    Put16(p + 12, kind);
    Put16(p + 14, groupSize);
    Put16(p + 16, pulses);
    Put32(p + 18, size);
}

// One past the last channel with counts; 0 when there is none.
std::uint32_t UsedChannels(const std::uint32_t* counts, std::uint32_t channels)
{
    std::uint32_t n = channels;
    while (n >= 8) {
        const std::uint32_t* c = counts + n - 8;
        if ((c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) != 0) break;
        n -= 8;
    }
    while (n > 0 && counts[n - 1] == 0) --n;
    return n;
}

}  // namespace

std::size_t PixelEncoder::PlanGroups(const std::uint32_t* counts, std::uint32_t used)
{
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
    std::uint32_t i = 0;
    while (i < used) {
        const std::uint32_t v = counts[i];
        if (v == 0) {
            std::uint32_t end = i + 1;
            while (counts[end] == 0) ++end;  // counts[used - 1] is not zero
            const std::uint32_t zeros = end - i;
            if (active && current.count + zeros <= kMaxGroup) {
                // Zeros inside a group cost their width; a skip costs its own
                // group and the next group's head.
                const std::uint32_t code = CodeFor(high);
                const std::uint64_t inside = GroupHalfBytes(code, current.count + zeros) -
                                             GroupHalfBytes(current.code, current.count);
                const std::uint64_t apart = 4 * ((zeros + kMaxSkip - 1) / kMaxSkip) + 6;
                if (inside <= apart) {
                    low = 0;
                    current.code = code;
                    current.count += zeros;
                    i = end;
                    continue;
                }
            }
            close();
            for (std::uint32_t left = zeros; left > 0;) {
                const std::uint32_t n = std::min(left, kMaxSkip);
                groups_.push_back(Group{i, n, 0, 0});
                i += n;
                left -= n;
            }
            continue;
        }
        if (active && current.count < kMaxGroup) {
            const std::uint32_t newLow = std::min(low, v), newHigh = std::max(high, v);
            const std::uint32_t code = CodeFor(std::uint64_t(newHigh) - newLow);
            if (code == current.code ||
                GroupHalfBytes(code, current.count + 1) -
                        GroupHalfBytes(current.code, current.count) <=
                    GroupHalfBytes(1, 1)) {
                low = newLow;
                high = newHigh;
                current.code = code;
                ++current.count;
                ++i;
                continue;
            }
        }
        close();
        active = true;
        current = Group{i, 1, 1, 0};
        low = high = v;
        ++i;
    }
    close();
    std::size_t bytes = 0;
    for (const Group& g : groups_) bytes += GroupBytes(g.code, g.count);
    return bytes;
}

std::size_t PixelEncoder::Encode(std::uint32_t x, const std::uint32_t* counts,
                                 std::uint32_t channels, std::vector<std::uint8_t>& out)
{
    const std::uint32_t used = UsedChannels(counts, channels);
    if (used == 0) return 0;
    std::uint64_t pulses = 0;
    std::uint32_t nonZero = 0;
    for (std::uint32_t c = 0; c < used; ++c) {
        pulses += counts[c];
        nonZero += counts[c] != 0;
    }

    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t list12 = pulses <= kMaxPulses && used <= 4096 ? 2 * ((3 * pulses + 3) / 4) : kNone;
    const std::uint64_t list16 = pulses <= kMaxPulses ? 2 * pulses : kNone;
    const std::uint64_t lists = std::min(list12, list16);
    // Groups need at least a head, a one-byte base and half a byte per
    // channel with counts, and the four trailing bytes.
    std::uint64_t grouped = kNone;
    if (lists > 4 + 3 + (nonZero + 1) / 2) grouped = PlanGroups(counts, used) + 4;

    const std::size_t at = out.size();
    if (grouped < lists) {
        lastKind_ = kChannelGroups;
        const std::uint32_t size = std::uint32_t(grouped);
        out.resize(at + kPixelRecordHeaderSize + size);
        std::uint8_t* p = out.data() + at;
        PutHeader(p, x, used, used, kChannelGroups, size & 0xFFFF, 0, size);
        p += kPixelRecordHeaderSize;
        for (const Group& g : groups_) {
            *p++ = std::uint8_t(g.code);
            *p++ = std::uint8_t(g.count);
            if (g.code == 0) continue;
            const std::uint32_t* v = counts + g.start;
            switch (g.code) {
            case 1:
                *p++ = std::uint8_t(g.base);
                for (std::uint32_t k = 0; k < g.count; k += 2) {
                    std::uint32_t b = (v[k] - g.base) & 0xF;
                    if (k + 1 < g.count) b |= ((v[k + 1] - g.base) & 0xF) << 4;
                    *p++ = std::uint8_t(b);
                }
                break;
            case 2:
                Put16(p, g.base);
                p += 2;
                for (std::uint32_t k = 0; k < g.count; ++k) *p++ = std::uint8_t(v[k] - g.base);
                break;
            case 4:
                Put32(p, g.base);
                p += 4;
                for (std::uint32_t k = 0; k < g.count; ++k, p += 2) Put16(p, v[k] - g.base);
                break;
            default:
                Put32(p, g.base);
                Put32(p + 4, 0);
                p += 8;
                for (std::uint32_t k = 0; k < g.count; ++k, p += 4) Put32(p, v[k] - g.base);
                break;
            }
        }
        std::memset(p, 0, 4);
        return kPixelRecordHeaderSize + size;
    }

    const std::uint32_t n = std::uint32_t(pulses);
    if (list12 <= list16) {
        lastKind_ = kPulseList12;
        const std::uint32_t size = std::uint32_t(list12);
        out.resize(at + kPixelRecordHeaderSize + size);
        std::uint8_t* p = out.data() + at;
        PutHeader(p, x, used, 0, kPulseList12, 0, n, size);
        p += kPixelRecordHeaderSize;
        // 12-bit channel numbers, most significant bits first, in 16-bit
        // little-endian words; the last word is padded with zero bits.
        std::uint32_t acc = 0;
        int bits = 0;
        for (std::uint32_t c = 0; c < used; ++c) {
            for (std::uint32_t k = counts[c]; k > 0; --k) {
                acc = ((acc << 12) | c) & 0x0FFFFFFF;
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
    PutHeader(p, x, used, 0, kPulseList16, 0, n, size);
    p += kPixelRecordHeaderSize;
    for (std::uint32_t c = 0; c < used; ++c)
        for (std::uint32_t k = counts[c]; k > 0; --k, p += 2) Put16(p, c);
    return kPixelRecordHeaderSize + size;
}

}  // namespace Norwel::Bruker
