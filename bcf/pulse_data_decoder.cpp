/*
 * Decodes a spectrum item's pulse data into per-pixel channel counts. ReadPulseDataHeader checks
 * the item's line count and width and derives the slot offset, and SkipPulseDataHeader drops the
 * rest of the header. DecodePulseRow then reads one row: a record count, then for each record a
 * 22-byte header giving column, kind, pulse count and size, followed by a pulse list, packed
 * 12-bit pulses, or channel groups with extra pulses. Corrupt data throws, and a count that wraps
 * in T makes the decoders return false. CopyPulseRow walks the same layout without decoding, so a
 * row's bytes can be decoded later.
 */
#include "bcf/pulse_data_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "bcf/bcf_limits.h"
#include "bcf/bcf_reader_exceptions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Norwel::Imaging::Spectrum {

namespace {

// Far above what any pixel record needs (K <= 65535 pulses, at most 4096
// channel values); it keeps a corrupt size from pulling a whole item into
// memory.
constexpr std::uint32_t kMaxRecordBytes = 16u << 20;
// Record header: column U32 at byte 0, kind U16 at 12, pulses U16 at 16, size U32 at 18.
constexpr std::size_t kRecordBytes = 22;
// Header bytes after the 8 that ReadPulseDataHeader reads, which must come first.
constexpr std::size_t kSkippedHeaderBytes = 408;

// Little-endian loads from unaligned bytes.
inline std::uint16_t U16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

[[noreturn]] void Corrupt(const std::string& what) {
    throw SpectrumImageParserCorruptDataException("Corrupt pulse data: " + what);
}

// Marks changed slot elements; without a caller's map, into one that is
// never read.
class Marks {
public:
    // Bit b of the map stands for channel b - offset, matching where channels sit in the slot.
    explicit Marks(const ChangedBins* changed)
        : words_(changed ? changed->words : Unread()), offset_(changed ? changed->slotOffset : 0) {}

    void One(unsigned channel) {
        // The word index wraps with kChangedWords - 1, which stays inside the map only when
        // kChangedWords is a power of two.
        const unsigned b = channel + offset_;
        words_[(b >> 6) & (kChangedWords - 1)] |= std::uint64_t(1) << (b & 63);
    }
    // Channels [first, end), end > first.
    void Range(std::uint64_t first, std::uint64_t end) {
        // b1 is the last bit, inclusive. Example: first 3, end 70, offset 0 gives b0 = 3 and b1 =
        // 69, so bits 3 to 63 of word 0 and bits 0 to 5 of word 1 are set.
        const std::uint64_t b0 = first + offset_, b1 = end + offset_ - 1;
        const unsigned w0 = unsigned(b0 >> 6) & (kChangedWords - 1);
        const unsigned w1 = unsigned(b1 >> 6) & (kChangedWords - 1);
        const std::uint64_t low = ~std::uint64_t(0) << (b0 & 63);
        const std::uint64_t high = ~std::uint64_t(0) >> (63 - (b1 & 63));
        // Both ends fall in one word, so only the bits between them are set.
        if (w0 >= w1) {
            words_[w0] |= low & high;
            return;
        }
        words_[w0] |= low;
        for (unsigned w = w0 + 1; w < w1; ++w) words_[w] = ~std::uint64_t(0);
        words_[w1] |= high;
    }

private:
    static std::uint64_t* Unread() {
        // One per thread, so threads decoding without a map never write the same words.
        thread_local std::uint64_t words[kChangedWords];
        return words;
    }

    std::uint64_t* words_;
    unsigned offset_;
};

// Counts one pulse; false when the element wrapped.
template <typename T>
inline bool Count(T* channel0, unsigned channel, unsigned channelCount, Marks& marks) {
    // Channels at or past channelCount are dropped, not treated as corrupt, and count as fitting.
    if (channel >= channelCount) return true;
    marks.One(channel);
    // A wrapped element reads 0 after the increment; for example, an unsigned char at 255 becomes
    // 0 and gives false. The wrapped value stays, and the caller keeps counting.
    return ++channel0[channel] != 0;
}

// Bytes of one value of a group code (and of its base with twice the code).
inline int BytesOfHalfBytes(int halfBytes) {
    // A group of code c has values of BytesOfHalfBytes(c) bytes and a base of BytesOfHalfBytes(2c)
    // bytes; code 4 gives 2 and 4. Any other code throws GetSizedValException.
    switch (halfBytes) {
    case 1:
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 4;
    case 16:
        return 8;
    default:
        throw GetSizedValException();
    }
}

// An unsigned value of `bytes` (1, 2, 4 or 8) little-endian bytes.
inline std::uint64_t LoadLittleEndian(const unsigned char* p, std::size_t bytes) {
    switch (bytes) {
    case 1:
        return p[0];
    case 2:
        return U16(p);
    case 4:
        return U32(p);
    default:
        // 8 bytes: two 32-bit halves, low first.
        return std::uint64_t(U32(p)) | (std::uint64_t(U32(p + 4)) << 32);
    }
}

}  // namespace

// value() throws std::bad_optional_access when the count is absent. Example: channelCount 300
// gives kBcfBinCount - 300, so channels fill the last 300 elements of a pixel slot.
std::uint16_t SlotOffsetOf(const std::optional<std::uint16_t>& channelCount) {
    const std::uint16_t cc = channelCount.value();
    if (cc > kBcfBinCount) throw SpectrumImageParserLargeBinCountException();
    if (cc == 0) Corrupt("the spectrum has no channels");
    return std::uint16_t(kBcfBinCount - cc);
}

// Advances cursor past the value; code 1 still reads a whole byte here.
std::uint64_t GetSizedVal(const unsigned char*& cursor, int halfBytes) {
    const int bytes = BytesOfHalfBytes(halfBytes);
    const std::uint64_t v = LoadLittleEndian(cursor, std::size_t(bytes));
    cursor += bytes;
    return v;
}

// Four 12-bit pulses take 6 bytes, and a partial group needs bytes up to the last one its final
// value reads. Example: 5 pulses gives last = 4, so one whole group of 6 plus kLastByte[0] = 2
// makes 8; 4 pulses give 6.
std::uint64_t PackedPulseBytes(std::uint16_t pulses) {
    if (pulses == 0) return 0;
    static constexpr unsigned kLastByte[4] = {2, 4, 6, 6};
    const unsigned last = pulses - 1u;
    return std::uint64_t(last / 4) * 6 + kLastByte[last % 4];
}

template <typename T>
bool AddPulseList(const unsigned char* span, T* channel0, std::uint32_t size, std::uint16_t pulses,
                  std::uint16_t channelCount, const ChangedBins* changed) {
    // The product is formed in 64 bits; 3 pulses need 6 bytes.
    if (std::uint64_t(pulses) * 2 > size) Corrupt("a pulse list is longer than its record");
    bool ok = true;
    Marks marks(changed);
    for (unsigned k = 0; k < pulses; ++k)
        ok &= Count(channel0, U16(span + 2 * k), channelCount, marks);
    return ok;
}

template <typename T>
bool AddPackedPulses(const unsigned char* span, T* channel0, std::uint32_t size,
                     std::uint16_t pulses, std::uint16_t channelCount, const ChangedBins* changed) {
    if (PackedPulseBytes(pulses) > size) Corrupt("packed pulses are longer than their record");
    bool ok = true;
    Marks marks(changed);
    unsigned k = 0;
    // Whole groups of four pulses; the remaining 0 to 3 are handled below.
    const unsigned whole = pulses & ~3u;
    for (const unsigned char* b = span; k < whole; k += 4, b += 6) {
        // Within 6 bytes: pulse 0 is b1 then the high half of b0, pulse 1 the low half of b0 then
        // b3, pulse 2 b2 then the high half of b5, and pulse 3 the low half of b5 then b4.
        ok &= Count(channel0, (unsigned(b[1]) << 4) | (b[0] >> 4), channelCount, marks);
        ok &= Count(channel0, (unsigned(b[0] & 0x0F) << 8) | b[3], channelCount, marks);
        ok &= Count(channel0, (unsigned(b[2]) << 4) | (b[5] >> 4), channelCount, marks);
        ok &= Count(channel0, (unsigned(b[5] & 0x0F) << 8) | b[4], channelCount, marks);
    }
    const unsigned char* b = span + (k / 4) * 6;
    // r runs 0 to 2, since at most three pulses remain after the whole groups.
    for (unsigned r = 0; k < pulses; ++k, ++r) {
        unsigned c;
        switch (r) {
        case 0:
            c = (unsigned(b[1]) << 4) | (b[0] >> 4);
            break;
        case 1:
            c = (unsigned(b[0] & 0x0F) << 8) | b[3];
            break;
        default:
            c = (unsigned(b[2]) << 4) | (b[5] >> 4);
            break;
        }
        ok &= Count(channel0, c, channelCount, marks);
    }
    return ok;
}

namespace {

// Values of a channel group, `base` plus each value read; no check: the
// caller knows whether they fit in T.
template <typename T>
void StoreHalfBytes(const unsigned char* __restrict in, T* __restrict out, unsigned n, T base) {
    // Two values a byte, low half first.
    unsigned k = 0;
#if defined(__SSE2__)
    // Sixteen values from eight bytes at a time.
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= n; k += 16) {
        // Loads 8 bytes, splits each into its low and high half, and interleaves them low first,
        // giving 16 values in stream order.
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k / 2));
        const __m128i halves = _mm_unpacklo_epi8(_mm_and_si128(bytes, low),
                                                 _mm_and_si128(_mm_srli_epi16(bytes, 4), low));
        // Adds base in T's width, which wraps like the scalar T(...) casts below.
        if constexpr (sizeof(T) == 1) {
            const __m128i v = _mm_add_epi8(halves, _mm_set1_epi8(char(base)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
        } else {
            const __m128i words[2] = {_mm_unpacklo_epi8(halves, zero),
                                      _mm_unpackhi_epi8(halves, zero)};
            for (int h = 0; h < 2; ++h) {
                if constexpr (sizeof(T) == 2) {
                    const __m128i v = _mm_add_epi16(words[h], _mm_set1_epi16(short(base)));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8 * h), v);
                } else {
                    const __m128i b = _mm_set1_epi32(int(base));
                    const __m128i v0 = _mm_add_epi32(_mm_unpacklo_epi16(words[h], zero), b);
                    const __m128i v1 = _mm_add_epi32(_mm_unpackhi_epi16(words[h], zero), b);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8 * h), v0);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8 * h + 4), v1);
                }
            }
        }
    }
#endif
    for (; k + 2 <= n; k += 2) {
        out[k] = T(base + (in[k / 2] & 0x0F));
        out[k + 1] = T(base + (in[k / 2] >> 4));
    }
    // An odd n ends on the low half of the last byte.
    if (k < n) out[k] = T(base + (in[k / 2] & 0x0F));
}

template <typename T>
void StoreBytes(const unsigned char* __restrict in, T* __restrict out, unsigned n, T base) {
    for (unsigned j = 0; j < n; ++j) out[j] = T(base + in[j]);
}

// Values of `bytes` (2 or 4) little-endian bytes each.
template <typename T, std::size_t bytes>
void StoreWords(const unsigned char* __restrict in, T* __restrict out, unsigned n, T base) {
    for (unsigned j = 0; j < n; ++j)
        out[j] = T(base + (bytes == 2 ? U16(in + 2 * j) : U32(in + 4 * j)));
}

// The largest value of a group of `n` values of the code.
std::uint64_t LargestOfGroup(const unsigned char* in, unsigned n, int code) {
    // Code 1 reads half bytes low first, as StoreHalfBytes does; codes 2, 4 and 8 read 1, 2 and 4
    // bytes.
    std::uint64_t high = 0;
    switch (code) {
    case 1:
        for (unsigned k = 0; k < n; ++k)
            high = std::max<std::uint64_t>(high, (in[k / 2] >> (4 * (k & 1))) & 0x0F);
        break;
    case 2:
        for (unsigned j = 0; j < n; ++j) high = std::max<std::uint64_t>(high, in[j]);
        break;
    case 4:
        for (unsigned j = 0; j < n; ++j) high = std::max<std::uint64_t>(high, U16(in + 2 * j));
        break;
    default:  // 8
        for (unsigned j = 0; j < n; ++j) high = std::max<std::uint64_t>(high, U32(in + 4 * j));
        break;
    }
    return high;
}

}  // namespace

// Each group header is a code byte and a value count n. Code 0 skips n channels with no bytes;
// other codes give a base and n values, stored as base + value into channels channel through
// channel + n - 1. After the groups, `pulses` 16-bit channel numbers at extra are counted as
// single pulses.
template <typename T>
bool DecodeChannelGroups(const unsigned char* span, T* channel0, std::uint32_t size,
                         const unsigned char* extra, std::uint16_t pulses,
                         std::uint16_t channelCount, const ChangedBins* changed) {
    constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
    bool ok = true;
    Marks marks(changed);
    const unsigned char* p = span;
    const unsigned char* const end = span + size;
    std::uint64_t channel = 0;
    while (p != end) {
        if (end - p < 2) Corrupt("a channel group runs past its record");
        const int code = p[0];
        const unsigned n = p[1];
        p += 2;
        // Skips are not checked against the count here; a following group catches them.
        if (code == 0) {
            channel += n;
            continue;
        }
        const std::size_t baseBytes = std::size_t(BytesOfHalfBytes(2 * code));
        const std::size_t valueBytes =
            code == 1 ? (n + 1) / 2 : std::size_t(n) * std::size_t(BytesOfHalfBytes(code));
        if (std::size_t(end - p) < baseBytes + valueBytes)
            Corrupt("a channel group runs past its record");
        // Example: sixteen skips of 255 put channel at 4080, and a group of 20 values then reaches
        // 4100, which throws when channelCount is 4096.
        if (channel + n > channelCount) Corrupt("a channel group runs past the channel count");
        const std::uint64_t base = LoadLittleEndian(p, baseBytes);
        p += baseBytes;
        if (n != 0) {
            marks.Range(channel, channel + n);
            // Each value fits when the largest the code can hold does; only
            // otherwise are the values looked at.
            const std::uint64_t most = code == 1   ? 0x0F
                                       : code == 2 ? 0xFF
                                       : code == 4 ? 0xFFFF
                                                   : 0xFFFFFFFF;
            // Example for unsigned char: code 1 with base 240 needs no scan, since 240 + 15 = 255;
            // base 241 scans the values.
            if (base > kMax || most > kMax - base)
                ok &= base <= kMax && LargestOfGroup(p, n, code) <= kMax - base;
            T* out = channel0 + channel;
            // Stores run even when ok turns false, truncated to T.
            const T b = static_cast<T>(base);
            switch (code) {
            case 1:
                StoreHalfBytes(p, out, n, b);
                break;
            case 2:
                StoreBytes(p, out, n, b);
                break;
            case 4:
                StoreWords<T, 2>(p, out, n, b);
                break;
            default:
                StoreWords<T, 4>(p, out, n, b);
                break;
            }
        }
        p += valueBytes;
        channel += n;
    }
    // The extra pulses go through Count, so they are range-checked and wrap-checked like list
    // pulses.
    for (unsigned k = 0; k < pulses; ++k)
        ok &= Count(channel0, U16(extra + 2 * k), channelCount, marks);
    return ok;
}

// Validates the channel count before taking any item bytes; value() throws when width or height is
// absent.
PulseRowShape ReadPulseDataHeader(PulseDataSource& source, const BcfSpectrumSizes& sizes) {
    PulseRowShape shape;
    const std::uint16_t width = sizes.width.value();
    const std::uint16_t height = sizes.height.value();
    shape.slotOffset = SlotOffsetOf(sizes.channelCount);
    shape.channelCount = *sizes.channelCount;
    const unsigned char* head = source.Take(8);
    shape.lines = U32(head);
    shape.width = U32(head + 4);
    if (shape.lines != height || shape.width != width)
        throw SpectrumImageParserSizeMisMatchException();
    return shape;
}

void SkipPulseDataHeader(PulseDataSource& source) { source.Take(kSkippedHeaderBytes); }

template <typename T>
bool DecodePulseRow(PulseDataSource& source, int row, const PulseRowShape& shape,
                    SpectrumRowSink<T>& sink) {
    const std::uint16_t slotOffset = shape.slotOffset;
    const std::uint16_t channelCount = shape.channelCount;
    T* line = sink.BeginRow(row);
    // BeginRow comes before the row's record count is read.
    const std::uint32_t records = U32(source.Take(4));
    for (std::uint32_t r = 0; r < records; ++r) {
        const unsigned char* rec = source.Take(kRecordBytes);
        const std::uint32_t x = U32(rec);
        const std::uint16_t kind = U16(rec + 12);
        const std::uint16_t pulses = U16(rec + 16);
        const std::uint32_t size = U32(rec + 18);
        // Both checks come before BeginRecord, so the sink never sees an out-of-range column.
        if (x >= shape.width) Corrupt("a pixel column lies beyond the image width");
        if (size > kMaxRecordBytes) Corrupt("a pixel record is implausibly large");
        T* const slot = sink.BeginRecord(int(x));
        // A sink with no slot for x gets one inside the row line; for example, x = 2 writes from
        // element 2 * kBcfBinCount + slotOffset.
        T* channel0 = (slot != nullptr ? slot : line + std::size_t(x) * kBcfBinCount) + slotOffset;
        std::uint64_t* const changedBits = sink.ChangedBits(int(x));
        const ChangedBins pixelBits{changedBits, slotOffset};
        // With no map from the sink, Marks writes into its thread-local scratch.
        const ChangedBins* changed = changedBits != nullptr ? &pixelBits : nullptr;
        bool ok;
        if (kind == 0) {
            ok = AddPulseList(source.Take(size), channel0, size, pulses, channelCount, changed);
        } else if (kind == 1) {
            ok = AddPackedPulses(source.Take(size), channel0, size, pulses, channelCount, changed);
        } else {
            if (size < 4) Corrupt("a channel-group record is shorter than 4 bytes");
            // One Take covers the groups and the extra pulses, so extra = data + size lies in the
            // same span; the 4 bytes before it are not read as groups.
            const unsigned char* data = source.Take(std::size_t(size) + 2u * pulses);
            ok = DecodeChannelGroups(data, channel0, size - 4, data + size, pulses, channelCount,
                                     changed);
        }
        // Returns at the first record that wraps, without EndRow, leaving the rest of the row
        // unread in the source.
        if (!ok) return false;
    }
    sink.EndRow(row);
    return true;
}

// Copies one row's bytes as DecodePulseRow would take them, without decoding; returns false once
// the copy has passed maxBytes.
bool CopyPulseRow(PulseDataSource& source, std::vector<unsigned char>& out, std::size_t maxBytes) {
    // Spans that follow each other in the source's buffer are appended in one
    // piece: before a Take that may refill the buffer, before anything is
    // thrown and at the end.
    const unsigned char* pending = nullptr;
    std::size_t pendingBytes = 0;
    const auto flush = [&] {
        if (pendingBytes != 0) out.insert(out.end(), pending, pending + pendingBytes);
        pendingBytes = 0;
    };
    const auto take = [&](std::size_t n) {
        // A Take that must refill may reuse the buffer pending points into, so pending is copied
        // first.
        if (n > source.Buffered()) flush();
        const unsigned char* p = source.Take(n);
        // A span that starts where the pending one ends extends it instead of being copied on its
        // own.
        if (pendingBytes != 0 && p == pending + pendingBytes) {
            pendingBytes += n;
        } else {
            flush();
            pending = p;
            pendingBytes = n;
        }
        return p;
    };
    try {
        const std::uint32_t records = U32(take(4));
        for (std::uint32_t r = 0; r < records; ++r) {
            // Checked only before each record, so the copy can pass maxBytes by one record.
            if (out.size() + pendingBytes > maxBytes) {
                flush();
                return false;
            }
            const unsigned char* rec = take(kRecordBytes);
            const std::uint16_t kind = U16(rec + 12);
            const std::uint16_t pulses = U16(rec + 16);
            const std::uint32_t size = U32(rec + 18);
            // The decoder refuses it at this point too; the bytes are not taken.
            if (size > kMaxRecordBytes) Corrupt("a pixel record is implausibly large");
            // The same byte counts DecodePulseRow takes for each kind.
            take(kind < 2 ? std::size_t(size) : std::size_t(size) + 2u * pulses);
        }
    } catch (...) {
        // Everything taken, including a failing record's header, reaches out, so a later decode of
        // these bytes meets the same record first.
        flush();
        throw;
    }
    flush();
    return true;
}

// BeginImage is called only after the header sizes match and before the skipped header bytes;
// EndOfData follows only when every row returned true.
template <typename T>
bool DecodePulseData(PulseDataSource& source, const BcfSpectrumSizes& sizes,
                     SpectrumRowSink<T>& sink) {
    const PulseRowShape shape = ReadPulseDataHeader(source, sizes);
    sink.BeginImage();
    SkipPulseDataHeader(source);
    for (int row = 0; row < int(shape.lines); ++row)
        if (!DecodePulseRow(source, row, shape, sink)) return false;
    source.EndOfData();
    return true;
}

// Instantiated here for 8-, 16- and 32-bit elements.
#define NORWEL_PULSE_DECODER(T)                                                                    \
    template bool AddPulseList<T>(const unsigned char*, T*, std::uint32_t, std::uint16_t,          \
                                  std::uint16_t, const ChangedBins*);                              \
    template bool AddPackedPulses<T>(const unsigned char*, T*, std::uint32_t, std::uint16_t,       \
                                     std::uint16_t, const ChangedBins*);                           \
    template bool DecodeChannelGroups<T>(const unsigned char*, T*, std::uint32_t,                  \
                                         const unsigned char*, std::uint16_t, std::uint16_t,       \
                                         const ChangedBins*);                                      \
    template bool DecodePulseData<T>(PulseDataSource&, const BcfSpectrumSizes&,                    \
                                     SpectrumRowSink<T>&);                                         \
    template bool DecodePulseRow<T>(PulseDataSource&, int, const PulseRowShape&,                   \
                                    SpectrumRowSink<T>&);
NORWEL_PULSE_DECODER(unsigned char)
NORWEL_PULSE_DECODER(unsigned short)
NORWEL_PULSE_DECODER(unsigned int)
#undef NORWEL_PULSE_DECODER

}  // namespace Norwel::Imaging::Spectrum
