#pragma once
// Builds spectrum items of packed pulse data for tests, fuzz seeds and
// benchmarks, and the in-memory byte input and line output the decoder
// runs on there.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "bcf/parallel_pulse_decoder.h"
#include "bcf/pulse_data_decoder.h"

namespace Norwel::Imaging::Spectrum::Testing {

class PulseItemBuilder {
public:
    PulseItemBuilder(std::uint32_t width, std::uint32_t height) {
        U32(height);
        U32(width);
        bytes.resize(bytes.size() + 408, 0);
    }

    void Line(std::uint32_t records) { U32(records); }

    // Record header; `size` is the record's S.
    void Record(std::uint32_t x, std::uint16_t kind, std::uint16_t pulses, std::uint32_t size) {
        U32(x);
        U16(0x1234);
        U16(0);
        U32(0);
        U16(kind);
        U16(0);
        U16(pulses);
        U32(size);
    }

    // Kind 0: one u16 per pulse.
    void PulseList(std::uint32_t x, const std::vector<std::uint16_t>& channels) {
        Record(x, 0, std::uint16_t(channels.size()), std::uint32_t(2 * channels.size()));
        for (auto c : channels) U16(c);
    }

    // Kind 1: 12-bit channel numbers, four in six bytes, padded to whole groups.
    void Packed(std::uint32_t x, const std::vector<std::uint16_t>& channels) {
        const std::size_t groups = (channels.size() + 3) / 4;
        Record(x, 1, std::uint16_t(channels.size()), std::uint32_t(groups * 6));
        for (std::size_t g = 0; g < groups; ++g) {
            unsigned c[4] = {0, 0, 0, 0};
            for (std::size_t i = 0; i < 4 && g * 4 + i < channels.size(); ++i)
                c[i] = channels[g * 4 + i] & 0xFFF;
            bytes.push_back(std::uint8_t(((c[0] & 0xF) << 4) | (c[1] >> 8)));
            bytes.push_back(std::uint8_t(c[0] >> 4));
            bytes.push_back(std::uint8_t(c[2] >> 4));
            bytes.push_back(std::uint8_t(c[1] & 0xFF));
            bytes.push_back(std::uint8_t(c[3] & 0xFF));
            bytes.push_back(std::uint8_t(((c[2] & 0xF) << 4) | (c[3] >> 8)));
        }
    }

    // Any other kind: channel groups (see Group), 4 unread bytes, extra pulses.
    void Groups(std::uint32_t x, const std::vector<std::uint8_t>& groups,
                const std::vector<std::uint16_t>& extra, std::uint16_t kind = 2) {
        Record(x, kind, std::uint16_t(extra.size()), std::uint32_t(groups.size() + 4));
        bytes.insert(bytes.end(), groups.begin(), groups.end());
        U32(0xDEADBEEF);
        for (auto c : extra) U16(c);
    }

    void U16(std::uint16_t v) {
        bytes.push_back(std::uint8_t(v));
        bytes.push_back(std::uint8_t(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(std::uint16_t(v));
        U16(std::uint16_t(v >> 16));
    }

    std::vector<std::uint8_t> bytes;
};

// One channel group: code 0 skips n channels (values ignored, pass n as
// `skip`); codes 1, 2, 4, 8 store base + value into the next channels.
inline std::vector<std::uint8_t>
Group(int code, std::uint64_t base, const std::vector<std::uint32_t>& values, unsigned skip = 0) {
    std::vector<std::uint8_t> out;
    out.push_back(std::uint8_t(code));
    if (code == 0) {
        out.push_back(std::uint8_t(skip));
        return out;
    }
    out.push_back(std::uint8_t(values.size()));
    const int baseBytes = code == 1 ? 1 : code;  // twice the code in half-bytes
    for (int i = 0; i < baseBytes; ++i) out.push_back(std::uint8_t(base >> (8 * i)));
    if (code == 1) {
        for (std::size_t j = 0; j < values.size(); j += 2) {
            std::uint8_t b = std::uint8_t(values[j] & 0x0F);
            if (j + 1 < values.size()) b = std::uint8_t(b | ((values[j + 1] & 0x0F) << 4));
            out.push_back(b);
        }
    } else {
        const int valueBytes = code / 2;
        for (auto v : values)
            for (int i = 0; i < valueBytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    return out;
}

inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A random item of every encoding kind: empty lines, pixels in two records,
// pulses beyond the channel count, skips, and group values that may be zero.
// Values stay small; a pixel in many records may still pass 255.
// With `ascending`, the records of a line come in column order, as real
// files lay them out.
inline std::vector<std::uint8_t> RandomPulseItem(std::uint32_t width, std::uint32_t height,
                                                 std::uint16_t channelCount, std::uint32_t seed,
                                                 bool ascending = false) {
    std::mt19937 random(seed);
    auto below = [&](std::uint32_t n) { return std::uint32_t(random() % n); };
    PulseItemBuilder b(width, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t records = below(4) == 0 ? 0 : 1 + below(width + 2);
        b.Line(records);
        std::vector<std::uint32_t> columns(records);
        for (auto& x : columns) x = below(width);
        if (ascending) std::sort(columns.begin(), columns.end());
        for (const std::uint32_t x : columns) {
            std::vector<std::uint16_t> pulses(below(30));
            for (auto& c : pulses)
                c = std::uint16_t(below(4) == 0 ? below(4096) : below(channelCount));
            const std::uint32_t kind = below(3);
            if (kind == 0) {
                b.PulseList(x, pulses);
            } else if (kind == 1) {
                b.Packed(x, pulses);
            } else {
                std::vector<std::uint8_t> groups;
                for (std::uint32_t at = 0; at < channelCount && below(5) != 0;) {
                    const std::uint32_t n =
                        std::min<std::uint32_t>(channelCount - at, 1 + below(70));
                    std::vector<std::uint8_t> g;
                    if (below(2) == 0) {
                        g = Group(0, 0, {}, n);
                    } else {
                        static const int kCodes[] = {1, 2, 4, 8};
                        const int code = kCodes[below(4)];
                        std::vector<std::uint32_t> values(n);
                        for (auto& v : values) v = below(3) == 0 ? 0 : below(code == 1 ? 16 : 100);
                        g = Group(code, below(3), values);
                    }
                    groups.insert(groups.end(), g.begin(), g.end());
                    at += n;
                }
                b.Groups(x, groups, pulses);
            }
        }
    }
    return std::move(b.bytes);
}

class VectorSource : public PulseDataSource {
public:
    explicit VectorSource(const std::vector<std::uint8_t>& data) : data_(data) {}
    const unsigned char* Take(std::size_t n) override {
        if (n > data_.size() - pos_) throw std::runtime_error("end of item");
        const unsigned char* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }
    std::size_t Buffered() const override { return data_.size() - pos_; }

private:
    const std::vector<std::uint8_t>& data_;
    std::size_t pos_ = 0;
};

template <typename T>
class VectorSink : public SpectrumRowSink<T> {
public:
    VectorSink(int width, int height) : width_(width), rows(std::size_t(height)) {}
    T* BeginRow(int row) override {
        auto& r = rows.at(std::size_t(row));
        r.assign(std::size_t(width_) * kBcfBinCount, 0);
        return r.data();
    }
    void EndRow(int) override { ++rowsEnded; }

    T At(int x, int y, int bin) const {
        return rows.at(std::size_t(y)).at(std::size_t(x) * kBcfBinCount + std::size_t(bin));
    }

    int width_;
    std::vector<std::vector<T>> rows;
    int rowsEnded = 0;
};

// Sinks for decoding on several threads into one image of rows; each row is
// written by the one thread that decodes it.
template <typename T>
class VectorSinks : public SpectrumRowSinks<T> {
public:
    VectorSinks(int width, int height, bool parallel = true)
        : width_(width), parallel_(parallel), rows(std::size_t(height)) {}

    void BeginImage() override { ++imagesBegun; }
    bool RowsInParallel() const override { return parallel_; }
    std::unique_ptr<SpectrumRowSink<T>> NewSink() override {
        ++sinksMade;
        return std::make_unique<Sink>(*this);
    }

    int width_;
    bool parallel_;
    std::vector<std::vector<T>> rows;
    int imagesBegun = 0;
    int sinksMade = 0;
    std::atomic<int> rowsEnded{0};

private:
    class Sink : public SpectrumRowSink<T> {
    public:
        explicit Sink(VectorSinks& owner) : owner_(owner) {}
        T* BeginRow(int row) override {
            auto& r = owner_.rows.at(std::size_t(row));
            r.assign(std::size_t(owner_.width_) * kBcfBinCount, 0);
            return r.data();
        }
        void EndRow(int) override { ++owner_.rowsEnded; }

    private:
        VectorSinks& owner_;
    };
};

}  // namespace Norwel::Imaging::Spectrum::Testing
