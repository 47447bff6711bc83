#pragma once
// The pixel records of a map's pulse data.  A pixel's counts become one
// record in the smallest of the three forms: a list of 16-bit channel
// numbers, a list of 12-bit channel numbers, or channel groups that store the
// counts themselves.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Norwel::Bruker {

inline constexpr std::size_t kPixelRecordHeaderSize = 22;

// Little-endian words as the pulse data stores them.
inline void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

enum PulseRecordKind : std::uint16_t {
    kPulseList16 = 0,
    kPulseList12 = 1,
    kChannelGroups = 2,
};

// The channels of counts[0, channelCount) that hold counts, ascending, and
// their counts; returns how many there are.  Both outputs hold channelCount.
std::uint32_t GatherCounts(const std::uint32_t* counts, std::uint32_t channelCount,
                           std::uint32_t* channels, std::uint32_t* values);

class PixelEncoder {
public:
    // Appends the record of pixel column x, whose channels with counts
    // (ascending, at most 65535, n > 0) and counts are given, to out and
    // returns its size.
    std::size_t Encode(std::uint32_t x, const std::uint32_t* channels, const std::uint32_t* values,
                       std::uint32_t n, std::vector<std::uint8_t>& out);

    // An upper bound of the size of the record Encode makes of these counts,
    // without making it.
    static std::size_t SizeBound(const std::uint32_t* channels, const std::uint32_t* values,
                                 std::uint32_t n);

    // The form of the last record made.
    PulseRecordKind LastKind() const { return lastKind_; }

private:
    struct Group {
        std::uint32_t start;
        std::uint32_t count;
        std::uint32_t code;  // 0: skip
        std::uint32_t base;
    };

    // The channel groups up to the last channel with counts, and their size
    // in bytes.
    std::size_t PlanGroups(const std::uint32_t* channels, const std::uint32_t* values,
                           std::uint32_t n);

    std::vector<Group> groups_;
    PulseRecordKind lastKind_ = kPulseList12;
};

}  // namespace Norwel::Bruker
