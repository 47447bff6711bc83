#include "bcf/pulse_data_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "bcf/bcf_reader_exceptions.h"

namespace Norwel::Imaging::Spectrum {

namespace {

// Far above what any pixel record needs (K <= 65535 pulses, at most 4096
// channel values); it keeps a corrupt size from pulling a whole item into
// memory.
constexpr std::uint32_t kMaxRecordBytes = 16u << 20;
constexpr std::size_t kRecordBytes = 22;
constexpr std::size_t kSkippedHeaderBytes = 408;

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
    explicit Marks(const ChangedBins* changed)
        : words_(changed ? changed->words : Unread()), offset_(changed ? changed->slotOffset : 0) {}

    void One(unsigned channel) {
        const unsigned b = channel + offset_;
        words_[(b >> 6) & (kChangedWords - 1)] |= std::uint64_t(1) << (b & 63);
    }
    // Channels [first, end), end > first.
    void Range(std::uint64_t first, std::uint64_t end) {
        const std::uint64_t b0 = first + offset_, b1 = end + offset_ - 1;
        const unsigned w0 = unsigned(b0 >> 6) & (kChangedWords - 1);
        const unsigned w1 = unsigned(b1 >> 6) & (kChangedWords - 1);
        const std::uint64_t low = ~std::uint64_t(0) << (b0 & 63);
        const std::uint64_t high = ~std::uint64_t(0) >> (63 - (b1 & 63));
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
        thread_local std::uint64_t words[kChangedWords];
        return words;
    }

    std::uint64_t* words_;
    unsigned offset_;
};

// Counts one pulse; false when the element wrapped.
template <typename T>
inline bool Count(T* channel0, unsigned channel, unsigned channelCount, Marks& marks) {
    if (channel >= channelCount) return true;
    marks.One(channel);
    return ++channel0[channel] != 0;
}

// Bytes of one value of a group code (and of its base with twice the code).
inline int BytesOfHalfBytes(int halfBytes) {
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

}  // namespace

std::uint16_t SlotOffsetOf(const std::optional<std::uint16_t>& channelCount) {
    const std::uint16_t cc = channelCount.value();
    if (cc > kBcfBinCount) throw SpectrumImageParserLargeBinCountException();
    if (cc == 0) Corrupt("the spectrum has no channels");
    return std::uint16_t(kBcfBinCount - cc);
}

std::uint64_t GetSizedVal(const unsigned char*& cursor, int halfBytes) {
    const int bytes = BytesOfHalfBytes(halfBytes);
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(cursor[i]) << (8 * i);
    cursor += bytes;
    return v;
}

std::uint64_t PackedPulseBytes(std::uint16_t pulses) {
    if (pulses == 0) return 0;
    static constexpr unsigned kLastByte[4] = {2, 4, 6, 6};
    const unsigned last = pulses - 1u;
    return std::uint64_t(last / 4) * 6 + kLastByte[last % 4];
}

template <typename T>
bool AddPulseList(const unsigned char* span, T* channel0, std::uint32_t size, std::uint16_t pulses,
                  std::uint16_t channelCount, const ChangedBins* changed) {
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
    const unsigned whole = pulses & ~3u;
    for (const unsigned char* b = span; k < whole; k += 4, b += 6) {
        ok &= Count(channel0, (unsigned(b[1]) << 4) | (b[0] >> 4), channelCount, marks);
        ok &= Count(channel0, (unsigned(b[0] & 0x0F) << 8) | b[3], channelCount, marks);
        ok &= Count(channel0, (unsigned(b[2]) << 4) | (b[5] >> 4), channelCount, marks);
        ok &= Count(channel0, (unsigned(b[5] & 0x0F) << 8) | b[4], channelCount, marks);
    }
    const unsigned char* b = span + (k / 4) * 6;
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

template <typename T>
bool DecodeChannelGroups(const unsigned char* span, T* channel0, std::uint32_t size,
                         const unsigned char* extra, std::uint16_t pulses,
                         std::uint16_t channelCount, const ChangedBins* changed) {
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
        if (code == 0) {
            channel += n;
            continue;
        }
        const std::size_t baseBytes = std::size_t(BytesOfHalfBytes(2 * code));
        const std::size_t valueBytes =
            code == 1 ? (n + 1) / 2 : std::size_t(n) * std::size_t(BytesOfHalfBytes(code));
        if (std::size_t(end - p) < baseBytes + valueBytes)
            Corrupt("a channel group runs past its record");
        if (channel + n > channelCount) Corrupt("a channel group runs past the channel count");
        const std::uint64_t base = GetSizedVal(p, 2 * code);
        if (n != 0) marks.Range(channel, channel + n);
        T* out = channel0 + channel;
        // Each value fits when the largest does, so the stores run without
        // a check of their own.
        std::uint64_t high = 0;
        switch (code) {
        case 1: {
            // Two values a byte, low half first.
            unsigned low = 0, top = 0;
            for (unsigned k = 0; k < n / 2; ++k) {
                const unsigned byte = p[k];
                low = std::max(low, byte & 0x0Fu);
                top = std::max(top, byte >> 4);
                out[2 * k] = static_cast<T>(base + (byte & 0x0F));
                out[2 * k + 1] = static_cast<T>(base + (byte >> 4));
            }
            if (n & 1) {
                const unsigned v = p[n / 2] & 0x0Fu;
                low = std::max(low, v);
                out[n - 1] = static_cast<T>(base + v);
            }
            high = std::max(low, top);
            break;
        }
        case 2:
            for (unsigned j = 0; j < n; ++j) {
                high = std::max<std::uint64_t>(high, p[j]);
                out[j] = static_cast<T>(base + p[j]);
            }
            break;
        case 4:
            for (unsigned j = 0; j < n; ++j) {
                const std::uint64_t v = U16(p + 2 * j);
                high = std::max(high, v);
                out[j] = static_cast<T>(base + v);
            }
            break;
        default:  // 8
            for (unsigned j = 0; j < n; ++j) {
                const std::uint64_t v = U32(p + 4 * j);
                high = std::max(high, v);
                out[j] = static_cast<T>(base + v);
            }
            break;
        }
        constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
        ok &= n == 0 || (base <= kMax && high <= kMax - base);
        p += valueBytes;
        channel += n;
    }
    for (unsigned k = 0; k < pulses; ++k)
        ok &= Count(channel0, U16(extra + 2 * k), channelCount, marks);
    return ok;
}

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
    std::uint64_t* const changedBits = sink.ChangedBits();
    const std::uint32_t records = U32(source.Take(4));
    for (std::uint32_t r = 0; r < records; ++r) {
        const unsigned char* rec = source.Take(kRecordBytes);
        const std::uint32_t x = U32(rec);
        const std::uint16_t kind = U16(rec + 12);
        const std::uint16_t pulses = U16(rec + 16);
        const std::uint32_t size = U32(rec + 18);
        if (x >= shape.width) Corrupt("a pixel column lies beyond the image width");
        if (size > kMaxRecordBytes) Corrupt("a pixel record is implausibly large");
        T* const slot = sink.BeginRecord(int(x));
        T* channel0 = (slot != nullptr ? slot : line + std::size_t(x) * kBcfBinCount) + slotOffset;
        const ChangedBins pixelBits{changedBits + std::size_t(x) * kChangedWords, slotOffset};
        const ChangedBins* changed = changedBits != nullptr ? &pixelBits : nullptr;
        bool ok;
        if (kind == 0) {
            ok = AddPulseList(source.Take(size), channel0, size, pulses, channelCount, changed);
        } else if (kind == 1) {
            ok = AddPackedPulses(source.Take(size), channel0, size, pulses, channelCount, changed);
        } else {
            if (size < 4) Corrupt("a channel-group record is shorter than 4 bytes");
            const unsigned char* data = source.Take(std::size_t(size) + 2u * pulses);
            ok = DecodeChannelGroups(data, channel0, size - 4, data + size, pulses, channelCount,
                                     changed);
        }
        if (!ok) return false;
    }
    sink.EndRow(row);
    return true;
}

bool CopyPulseRow(PulseDataSource& source, std::vector<unsigned char>& out, std::size_t maxBytes) {
    const auto take = [&](std::size_t n) {
        const unsigned char* p = source.Take(n);
        out.insert(out.end(), p, p + n);
        return p;
    };
    const std::uint32_t records = U32(take(4));
    for (std::uint32_t r = 0; r < records; ++r) {
        if (out.size() > maxBytes) return false;
        const unsigned char* rec = take(kRecordBytes);
        const std::uint16_t kind = U16(rec + 12);
        const std::uint16_t pulses = U16(rec + 16);
        const std::uint32_t size = U32(rec + 18);
        // The decoder refuses it at this point too; the bytes are not taken.
        if (size > kMaxRecordBytes) Corrupt("a pixel record is implausibly large");
        take(kind < 2 ? std::size_t(size) : std::size_t(size) + 2u * pulses);
    }
    return true;
}

template <typename T>
bool DecodePulseData(PulseDataSource& source, const BcfSpectrumSizes& sizes,
                     SpectrumRowSink<T>& sink) {
    const PulseRowShape shape = ReadPulseDataHeader(source, sizes);
    sink.BeginImage();
    SkipPulseDataHeader(source);
    for (int row = 0; row < int(shape.lines); ++row)
        if (!DecodePulseRow(source, row, shape, sink)) return false;
    return true;
}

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
