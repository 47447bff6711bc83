#pragma once
// Decoding of the packed pulse data of one BCF spectrum item into per-pixel
// histograms of 4096 bins, one scan line at a time.  The byte input and the
// line output are small interfaces, so the decoder knows neither the
// container nor COM.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bcf/bcf_limits.h"

namespace Norwel::Imaging::Spectrum {

inline constexpr int kChangedWords = kBcfBinCount / 64;

// Image height, width and channel count of one spectrum image, as its XML
// header gives them.
struct BcfSpectrumSizes {
    std::optional<std::uint16_t> height;
    std::optional<std::uint16_t> width;
    std::optional<std::uint16_t> channelCount;
};

// Sequential byte input.  Take hands out the next n bytes as one contiguous
// span and moves past them; the span stays valid until the next call.  A
// source that cannot deliver n more bytes throws.
class PulseDataSource {
public:
    virtual ~PulseDataSource() = default;
    virtual const unsigned char* Take(std::size_t n) = 0;
    // Bytes the source holds at its cursor: Takes within them hand out spans
    // that follow each other and all stay valid until a Take asks for more
    // (0 when the source does not say).
    virtual std::size_t Buffered() const { return 0; }
    // Called once every row has been taken: nothing more will be read, so
    // a source that reads ahead can stop.
    virtual void EndOfData() {}
};

// Line output: BeginRow hands out width x 4096 zeroed elements for scan row
// `row`; EndRow stores them.
template <typename T>
class SpectrumRowSink {
public:
    virtual ~SpectrumRowSink() = default;
    // Called once the item's sizes are known to match, before the first row.
    virtual void BeginImage() {}
    virtual T* BeginRow(int row) = 0;
    // Called before each pixel record of the row is decoded, with its
    // column: the 4096 elements to decode it into, or null for the pixel's
    // slot in the row from BeginRow.  A sink that hands out other elements
    // keeps what they hold for the pixel until the row ends.
    virtual T* BeginRecord(int /*x*/) { return nullptr; }
    // A sink that wants to know where a record changed its elements returns
    // here, after BeginRecord(x), kChangedWords words of one bit per slot
    // element of the record's pixel; the decoder sets the bit of every
    // element it may have changed (bit b % 64 of word b / 64 for element b).
    // The sink keeps and clears them: a pixel's records may come one after
    // another, each adding bits.
    virtual std::uint64_t* ChangedBits(int /*x*/) { return nullptr; }
    virtual void EndRow(int row) = 0;
};

// Checks the channel count (1..4096) and returns the slot offset 4096 - CC.
std::uint16_t SlotOffsetOf(const std::optional<std::uint16_t>& channelCount);

// Reads an unsigned little-endian value of `halfBytes` half-bytes (1 or 2:
// one byte, 4: two, 8: four, 16: eight) at the cursor and moves past it.
// Any other size throws GetSizedValException.  The caller makes sure the
// bytes are there.
std::uint64_t GetSizedVal(const unsigned char*& cursor, int halfBytes);

// Where a per-pixel decoder marks the slot elements it changes: one bit per
// slot element of the pixel in `words` (kChangedWords words), channel 0 at
// element `slotOffset`.
struct ChangedBins {
    std::uint64_t* words;
    std::uint16_t slotOffset;
};

// The per-pixel decoders.  `channel0` points at the pixel's channel 0 (its
// slot element 4096 - CC); `channelCount` is CC.  Pulses on channels at or
// above CC are dropped.  Each returns false when a count did not fit in T;
// the caller then decodes the spectrum again with a wider type.  When
// `changed` is given, every element whose value may have changed is marked
// there.
template <typename T>
bool AddPulseList(const unsigned char* span, T* channel0, std::uint32_t size, std::uint16_t pulses,
                  std::uint16_t channelCount, const ChangedBins* changed = nullptr);
template <typename T>
bool AddPackedPulses(const unsigned char* span, T* channel0, std::uint32_t size,
                     std::uint16_t pulses, std::uint16_t channelCount,
                     const ChangedBins* changed = nullptr);
// `span` holds the channel groups (`size` bytes, S - 4 of the record); the
// `extra` span holds the pixel's `pulses` extra u16 channel numbers.
template <typename T>
bool DecodeChannelGroups(const unsigned char* span, T* channel0, std::uint32_t size,
                         const unsigned char* extra, std::uint16_t pulses,
                         std::uint16_t channelCount, const ChangedBins* changed = nullptr);

// Decodes a whole spectrum item (from its first byte) into `sink`.  Returns
// false, having stopped early, when a count does not fit in T.  Throws the
// parser's exceptions for data that disagrees with the sizes or is corrupt.
template <typename T>
bool DecodePulseData(PulseDataSource& source, const BcfSpectrumSizes& sizes,
                     SpectrumRowSink<T>& sink);

// What the rows of an item need to know of it once its header matched.
struct PulseRowShape {
    std::uint32_t lines = 0;
    std::uint32_t width = 0;
    std::uint16_t slotOffset = 0;
    std::uint16_t channelCount = 0;
};

// Reads the item's header (from its first byte) and checks it against the
// sizes: SpectrumImageParserSizeMisMatchException when they differ.
PulseRowShape ReadPulseDataHeader(PulseDataSource& source, const BcfSpectrumSizes& sizes);
// Skips the rest of the header, up to the first row.
void SkipPulseDataHeader(PulseDataSource& source);

// Decodes scan row `row`, whose records start at the source's cursor, into
// the sink (BeginRow to EndRow).  False when a count does not fit in T.
template <typename T>
bool DecodePulseRow(PulseDataSource& source, int row, const PulseRowShape& shape,
                    SpectrumRowSink<T>& sink);

// Takes the bytes of the row at the source's cursor exactly as DecodePulseRow
// would and appends them to `out`, every span taken before a throw too, so
// that what was appended can be decoded up to where the input failed.
// Stops after the span that takes `out` past `maxBytes` and returns false;
// the row then goes on at the source's cursor.
bool CopyPulseRow(PulseDataSource& source, std::vector<unsigned char>& out, std::size_t maxBytes);

// Bytes a kind-1 record needs for `pulses` packed 12-bit channel numbers.
std::uint64_t PackedPulseBytes(std::uint16_t pulses);

}  // namespace Norwel::Imaging::Spectrum
