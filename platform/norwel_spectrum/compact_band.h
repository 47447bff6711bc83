#pragma once
// The compact form in which a spectrum image holds its values: the scan rows
// are grouped into bands, and a band holds, per pixel, only its runs of
// non-zero values.  Values are handled by their bits: a value is zero when
// all its bytes are, so -0.0 and NaN come back exactly as written.
//
// Sparse band: u32 offsets[pixels + 1] into the run bytes that follow them;
// pixel p's runs lie in [offsets[p], offsets[p + 1]).  A run is a varint gap
// (zero bins since the previous run or bin 0), a varint count and count
// values of the element width.  Bins after the last run are zero.  A band
// whose runs would be no smaller than its dense values is held dense; a band
// without a non-zero value holds nothing.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace NorwelSpectrumServer {

// Dense bands above this are never held as runs.
inline constexpr std::size_t kMaxSparseBandBytes = std::size_t(1) << 31;

// Whether the runs of a band of `denseBytes` dense bytes, elements of
// `element` bytes, fit the 32-bit offsets whatever its values.  A run of n
// values takes n elements and two varints, which together take at most two
// bytes per bin of the run and of the zeros before it, so runs take at most
// (element + 2) / element bytes per dense byte: 3 for one-bin 8-bit pixels,
// 1.5 for 32-bit ones.  The builder holds all runs before it decides on the
// dense form, so the worst case must fit, not only the final size.
inline constexpr bool RunsFitOffsets(std::size_t denseBytes, std::size_t element) {
    if (element == 0 || denseBytes > kMaxSparseBandBytes) return false;
    return denseBytes + denseBytes / element * 2 <= std::size_t(UINT32_MAX);
}

class CompactBand {
public:
    enum class Form : std::uint8_t { Empty, Dense, Sparse };

    CompactBand() = default;
    CompactBand(std::size_t pixels, std::size_t pixelBytes)
        : pixels_(pixels), pixelBytes_(pixelBytes) {}

    // A dense band of zeros.  Throws std::bad_alloc.
    static CompactBand ZeroedDense(std::size_t pixels, std::size_t pixelBytes) {
        CompactBand band(pixels, pixelBytes);
        const std::size_t bytes = pixels * pixelBytes;
        band.bytes_.reset(static_cast<std::uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
        if (!band.bytes_) throw std::bad_alloc();
        band.size_ = bytes;
        band.form_ = Form::Dense;
        return band;
    }

    Form GetForm() const { return form_; }
    std::size_t Pixels() const { return pixels_; }
    std::size_t PixelBytes() const { return pixelBytes_; }
    // Bytes held.
    std::size_t Size() const { return size_; }

    // Dense: pixel after pixel.
    const std::uint8_t* DenseValues() const { return bytes_.get(); }
    std::uint8_t* MutableDenseValues() { return bytes_.get(); }
    // Sparse: the runs of pixel p.
    const std::uint8_t* RunsBegin(std::size_t p) const { return Runs() + Offsets()[p]; }
    const std::uint8_t* RunsEnd(std::size_t p) const { return Runs() + Offsets()[p + 1]; }

private:
    template <class U>
    friend class BandBuilder;

    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };

    const std::uint32_t* Offsets() const {
        return reinterpret_cast<const std::uint32_t*>(bytes_.get());
    }
    const std::uint8_t* Runs() const {
        return bytes_.get() + sizeof(std::uint32_t) * (pixels_ + 1);
    }

    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
    std::size_t pixels_ = 0;
    std::size_t pixelBytes_ = 0;
    Form form_ = Form::Empty;
};

namespace detail {

inline std::uint8_t* PutVarint(std::uint8_t* out, std::uint32_t v) {
    while (v >= 0x80) {
        *out++ = std::uint8_t(v | 0x80);
        v >>= 7;
    }
    *out++ = std::uint8_t(v);
    return out;
}

// The gap and count varints of a run with a gap below 2^14 and a count
// below 128, in one four-byte store and without a branch.
inline std::uint8_t* PutShortRunHeader(std::uint8_t* out, std::uint32_t gap, std::uint32_t count) {
    const std::uint32_t two = gap >= 0x80 ? 1 : 0;
    const std::uint32_t narrow = gap | (count << 8);
    const std::uint32_t wide = (gap & 0x7F) | 0x80 | ((gap >> 7) << 8) | (count << 16);
    const std::uint32_t header = narrow ^ ((narrow ^ wide) & (0u - two));
    std::memcpy(out, &header, sizeof header);
    return out + 2 + two;
}

// The gap and count varints of a run.
inline std::uint8_t* PutRunHeader(std::uint8_t* out, std::uint32_t gap, std::uint32_t count) {
    if (((gap >> 14) | (count >> 7)) != 0) return PutVarint(PutVarint(out, gap), count);
    return PutShortRunHeader(out, gap, count);
}

inline std::uint32_t GetVarint(const std::uint8_t*& in) {
    std::uint32_t v = *in++;
    if (v < 0x80) return v;
    v &= 0x7F;
    for (int shift = 7;; shift += 7) {
        const std::uint32_t b = *in++;
        v |= (b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

// Runs are copied in pieces of this many bytes.
inline constexpr std::size_t kPiece = 16;

// kPiece bytes of ones, then kPiece of zeros: the mask of the first n bytes
// of a piece starts at kPiece - n.
alignas(kPiece) inline constexpr std::uint8_t kPieceMask[2 * kPiece] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Copies n >= kPiece bytes in whole pieces, the last one ending at n.
inline void CopyPieces(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    for (std::size_t k = 0; k + kPiece < n; k += kPiece) std::memcpy(out + k, in + k, kPiece);
    std::memcpy(out + n - kPiece, in + n - kPiece, kPiece);
}

// Copies the n bytes of a run to out, which holds zeros from there on, in
// whole pieces instead of a call to memcpy: runs are mostly one or a few
// values long.  A short run is written as a piece that carries zeros after
// its values, where `outRoom` and `inRoom` (bytes that may be written at out
// and read at in) allow it.
inline void CopyRun(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::size_t outRoom,
                    std::size_t inRoom) {
    if (n >= kPiece) return CopyPieces(out, in, n);
    if (outRoom < kPiece || inRoom < kPiece) {
        std::memcpy(out, in, n);
        return;
    }
    using Piece = std::uint8_t __attribute__((vector_size(kPiece)));
    Piece piece, mask;
    std::memcpy(&piece, in, kPiece);
    std::memcpy(&mask, kPieceMask + kPiece - n, kPiece);
    piece &= mask;
    std::memcpy(out, &piece, kPiece);
}

}  // namespace detail

// Writes bins [begin, end) of a pixel whose runs are [runs, runsEnd) to out
// ((end - begin) values of U, any alignment).  Unless `zeroed` (out already
// holds zeros), the bins outside the runs are written as zeros too: zeroing
// the pixel first brings it into the cache for the runs that follow, which
// is faster than zeroing a whole row of pixels before decoding them.
template <class U>
void DecodePixel(const std::uint8_t* runs, const std::uint8_t* runsEnd, std::uint32_t begin,
                 std::uint32_t end, std::uint8_t* out, bool zeroed) {
    constexpr std::size_t e = sizeof(U);
    if (begin >= end) return;
    const std::size_t bytes = std::size_t(end - begin) * e;
    if (!zeroed) std::memset(out, 0, bytes);
    // Runs that end before `begin` only move the bin on; one that reaches
    // into the range is cut at both ends.
    std::uint64_t bin = 0;
    while (runs != runsEnd && bin < begin) {
        const std::uint64_t start = bin + detail::GetVarint(runs);
        const std::uint32_t count = detail::GetVarint(runs);
        if (start >= end) return;
        const std::uint64_t runEnd = start + count;
        if (runEnd > begin) {
            const std::uint64_t lo = start > begin ? start : begin;
            const std::uint64_t hi = runEnd < end ? runEnd : end;
            std::memcpy(out + (lo - begin) * e, runs + (lo - start) * e, std::size_t(hi - lo) * e);
        }
        runs += std::size_t(count) * e;
        bin = runEnd;
    }
    if (bin >= end) return;
    // The rest start inside the range; only the last one may pass its end.
    std::size_t at = std::size_t(bin - begin) * e;
    while (runs != runsEnd) {
        at += std::size_t(detail::GetVarint(runs)) * e;
        const std::size_t n = std::size_t(detail::GetVarint(runs)) * e;
        const std::size_t readable = std::size_t(runsEnd - runs);
        if (at + n > bytes || n > readable) {
            if (at < bytes) std::memcpy(out + at, runs, std::min({n, bytes - at, readable}));
            return;
        }
        detail::CopyRun(out + at, runs, n, bytes - at, readable);
        at += n;
        runs += n;
    }
}

// Every bin of pixel p of a band, whatever its form, to out.
template <class U>
void DecodeBandPixel(const CompactBand& band, std::size_t p, std::uint8_t* out) {
    const std::size_t bins = band.PixelBytes() / sizeof(U);
    switch (band.GetForm()) {
    case CompactBand::Form::Empty:
        std::memset(out, 0, band.PixelBytes());
        break;
    case CompactBand::Form::Dense:
        std::memcpy(out, band.DenseValues() + p * band.PixelBytes(), band.PixelBytes());
        break;
    case CompactBand::Form::Sparse:
        DecodePixel<U>(band.RunsBegin(p), band.RunsEnd(p), 0, std::uint32_t(bins), out, false);
        break;
    }
}

// Builds a band pixel by pixel from spans of values.  U is the unsigned type
// of the element width.
template <class U>
class BandBuilder {
public:
    // `pixels` pixels of `bins` values each; the dense band must pass
    // RunsFitOffsets.  `expectedRunBytes` sizes the first allocation.
    BandBuilder(std::size_t pixels, std::uint32_t bins, std::size_t expectedRunBytes = 0)
        : band_(pixels, std::size_t(bins) * sizeof(U)), bins_(bins) {
        head_ = sizeof(std::uint32_t) * (pixels + 1);
        Reserve(head_ + expectedRunBytes);
        size_ = head_;
    }

    // Starts pixel p; pixels come in ascending order, and one never started
    // stays zero.
    void BeginPixel(std::size_t p) {
        std::uint32_t* offsets = reinterpret_cast<std::uint32_t*>(buffer_.get());
        const std::uint32_t at = std::uint32_t(size_ - head_);
        for (std::size_t q = next_; q <= p; ++q) offsets[q] = at;
        next_ = p + 1;
        bin_ = 0;
    }

    // Adds bins [first, first + count) of the current pixel; zeros among them
    // are fine.  Spans come in ascending order and do not overlap.
    void AddValues(std::uint32_t first, std::uint32_t count, const void* span) {
        const std::uint8_t* const values = static_cast<const std::uint8_t*>(span);
        const auto zero = [values](std::uint32_t k) {
            return Load(values + std::size_t(k) * sizeof(U)) == 0;
        };
        std::uint32_t i = 0;
        while (i < count) {
            while (i < count && zero(i)) ++i;
            if (i == count) return;
            const std::uint32_t start = i;
            while (i < count) {
                if (!zero(i)) {
                    ++i;
                    continue;
                }
                // A hole of up to two bytes costs no more inside the run than
                // the header of a new run.
                std::uint32_t j = i;
                while (j < count && j - i < kMaxHole && zero(j)) ++j;
                if (j == i || j == count || zero(j)) break;
                i = j;
            }
            PutRun(first + start, i - start, values + std::size_t(start) * sizeof(U));
        }
    }

    // Extra elements after a pixel's last bin that TakeMarked may read.
    static constexpr std::size_t kTakeSlack = 16 / sizeof(U);

    // Pixel p (as BeginPixel) takes the values at the bins marked in
    // `marks` (bit b % 64 of word b / 64 for bin b) from `values`, the
    // caller's scratch of bins + kTakeSlack elements, and leaves the marks
    // and the marked values zero: the fast path of a decoder that builds
    // pixels in a zeroed scratch and marks what it changes.  Each span of
    // marked bins becomes one run, zeros and all.
    void TakeMarked(std::size_t p, std::uint64_t* marks, U* values) {
        // First the bins where the marks change (a span's first bin, then
        // the first bin after it, in turn), then the runs between them.  A
        // pixel's marks lie in nearly every word and their spans are short,
        // so every word is looked at and its first changes are written
        // whether it has them or not: branches that depend on where the
        // marks lie would be mispredicted about once a run.
        const std::size_t words = (std::size_t(bins_) + 63) / 64;
        // Every bin may be a change, and one after the last word.
        if (edges_.empty()) edges_.resize(words * 64 + kEdgesAtOnce + 1);
        std::uint32_t* const edges = edges_.data();
        std::size_t n = 0;
        std::uint64_t below = 0;  // the mark of the bin before the word
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t m = marks[w];
            marks[w] = 0;
            std::uint64_t changes = m ^ ((m << 1) | below);
            below = m >> 63;
            const std::uint32_t base = std::uint32_t(w * 64);
            std::uint32_t* const at = edges + n;
            std::size_t found = 0;
            for (std::size_t k = 0; k < kEdgesAtOnce; ++k) {
                // The top bit keeps the count defined once no change is left.
                at[k] = base + std::uint32_t(std::countr_zero(changes | kTopBit));
                found += changes != 0 ? 1 : 0;
                changes &= changes - 1;
            }
            n += found;
            for (; changes != 0; changes &= changes - 1)
                edges[n++] = base + std::uint32_t(std::countr_zero(changes));
        }
        if (n == 0) return;
        // A span through the last bin of the last word ends after it.
        if (n % 2 != 0) edges[n++] = std::uint32_t(words * 64);
        BeginPixel(p);
        // Room for the worst case: every other bin a run.
        const std::size_t most = words * 64 * (sizeof(U) + 10) + 32;
        if (size_ + most > capacity_) Reserve(std::max(size_ + most, capacity_ + capacity_ / 2));
        std::uint8_t* out = buffer_.get() + size_;
        std::uint32_t end = 0;  // one past the last run
        for (std::size_t i = 0; i < n; i += 2) {
            const std::uint32_t begin = edges[i];
            const std::uint32_t stop = edges[i + 1];
            const std::uint32_t gap = begin - end;
            const std::size_t bytes = std::size_t(stop - begin) * sizeof(U);
            if (bytes <= detail::kPiece && gap < (1u << 14)) {
                // Most runs: a short header and one piece of values.
                out = detail::PutShortRunHeader(out, gap, stop - begin);
                out = TakePiece(out, values + begin, bytes);
            } else {
                out = detail::PutRunHeader(out, gap, stop - begin);
                out = TakeValues(out, values + begin, bytes);
            }
            end = stop;
        }
        bin_ = end;
        size_ = std::size_t(out - buffer_.get());
    }

    // Pixel p takes the runs of a pixel of another band as they are.
    void CopyRuns(std::size_t p, const std::uint8_t* runs, const std::uint8_t* runsEnd) {
        BeginPixel(p);
        const std::size_t bytes = std::size_t(runsEnd - runs);
        if (bytes == 0) return;
        if (size_ + bytes > capacity_) Reserve(std::max(size_ + bytes, capacity_ + capacity_ / 2));
        std::memcpy(buffer_.get() + size_, runs, bytes);
        size_ += bytes;
    }

    // The finished band; Empty when nothing non-zero was added, Dense when
    // that is no larger.  Throws std::bad_alloc.
    CompactBand Finish() {
        BeginPixel(band_.pixels_);
        const std::size_t runBytes = size_ - head_;
        const std::size_t dense = band_.pixels_ * band_.pixelBytes_;
        if (runBytes == 0) {
            buffer_.reset();
            return std::move(band_);
        }
        if (size_ >= dense) {
            CompactBand::Free free;
            std::unique_ptr<std::uint8_t[], CompactBand::Free> values(
                static_cast<std::uint8_t*>(std::malloc(dense == 0 ? 1 : dense)), free);
            if (!values) throw std::bad_alloc();
            band_.bytes_ = std::move(buffer_);
            band_.form_ = CompactBand::Form::Sparse;
            std::uint8_t* out = values.get();
            for (std::size_t p = 0; p < band_.pixels_; ++p, out += band_.pixelBytes_)
                DecodePixel<U>(band_.RunsBegin(p), band_.RunsEnd(p), 0, bins_, out, false);
            band_.bytes_ = std::move(values);
            band_.size_ = dense;
            band_.form_ = CompactBand::Form::Dense;
            return std::move(band_);
        }
        if (void* shrunk = std::realloc(buffer_.get(), size_)) {
            buffer_.release();
            buffer_.reset(static_cast<std::uint8_t*>(shrunk));
        }
        band_.bytes_ = std::move(buffer_);
        band_.size_ = size_;
        band_.form_ = CompactBand::Form::Sparse;
        return std::move(band_);
    }

private:
    static constexpr std::uint32_t kMaxHole = std::uint32_t(2 / sizeof(U));

    void Reserve(std::size_t bytes) {
        if (bytes <= capacity_) return;
        void* grown = std::realloc(buffer_.get(), bytes);
        if (grown == nullptr) throw std::bad_alloc();
        buffer_.release();
        buffer_.reset(static_cast<std::uint8_t*>(grown));
        capacity_ = bytes;
    }

    static U Load(const std::uint8_t* p) {
        U v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    static constexpr std::size_t kEdgesAtOnce = 4;
    static constexpr std::uint64_t kTopBit = std::uint64_t(1) << 63;

    // TakeValues for n <= kPiece: one piece copied, its run's bytes masked
    // off where they were.
    static std::uint8_t* TakePiece(std::uint8_t* out, U* from, std::size_t n) {
        using Piece = std::uint8_t __attribute__((vector_size(detail::kPiece)));
        std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(from);
        Piece piece, mask;
        std::memcpy(&piece, bytes, detail::kPiece);
        std::memcpy(out, &piece, detail::kPiece);
        std::memcpy(&mask, detail::kPieceMask + detail::kPiece - n, detail::kPiece);
        piece &= ~mask;
        std::memcpy(bytes, &piece, detail::kPiece);
        return out + n;
    }

    // Copies the n bytes at `from` to out and zeros them there; `from` may be
    // read and written kPiece bytes on (the scratch's slack).
    static std::uint8_t* TakeValues(std::uint8_t* out, U* from, std::size_t n) {
        if (n <= detail::kPiece) return TakePiece(out, from, n);
        using Piece = std::uint8_t __attribute__((vector_size(detail::kPiece)));
        std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(from);
        // In pieces, not a call: these runs are mostly a few pieces long.
        detail::CopyPieces(out, bytes, n);
        const Piece zeros = {};
        for (std::size_t k = 0; k + detail::kPiece < n; k += detail::kPiece)
            std::memcpy(bytes + k, &zeros, detail::kPiece);
        std::memcpy(bytes + n - detail::kPiece, &zeros, detail::kPiece);
        return out + n;
    }

    void PutRun(std::uint32_t first, std::uint32_t count, const std::uint8_t* values) {
        const std::size_t bytes = std::size_t(count) * sizeof(U);
        if (size_ + bytes + 10 > capacity_)
            Reserve(std::max(size_ + bytes + 10, capacity_ + capacity_ / 2));
        std::uint8_t* out = buffer_.get() + size_;
        out = detail::PutVarint(out, first - bin_);
        out = detail::PutVarint(out, count);
        std::memcpy(out, values, bytes);
        size_ = std::size_t(out - buffer_.get()) + bytes;
        bin_ = first + count;
    }

    CompactBand band_;
    std::unique_ptr<std::uint8_t[], CompactBand::Free> buffer_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t head_ = 0;
    std::size_t next_ = 0;
    std::uint32_t bins_;
    std::uint32_t bin_ = 0;
    // TakeMarked's bins where the marks change, with room for the changes
    // written past the last.
    std::vector<std::uint32_t> edges_;
};

}  // namespace NorwelSpectrumServer
