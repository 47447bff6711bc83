/*
 * Holds a spectrum image of T values as a compressed sparse matrix with one row per pixel,
 * numbered y times width plus x, and one column per bin. The constructor reads a payload of the
 * counts R and N, then R row offsets, N bin indices and N values, and validates all of them; Write
 * emits the same order after the stream header. GetData expands a rectangle and a bin range into a
 * dense block in the block's own encoding. SetSlice and the event methods rebuild the matrix
 * through MatrixRebuild and swap the result in. GetRowPixelMajor returns pointers into the current
 * matrix storage, which such a rebuild replaces.
 */
#include "imaging/spectrum/sparse_spectrum_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/spectrum/spectrum_stream.h"

namespace Norwel::Imaging::Spectrum {

// The counts and arrays are copied as raw bytes, so the stored layout is the little-endian one of
// this machine.
static_assert(std::endian::native == std::endian::little,
              "the payload is read and written in place");

namespace {

[[noreturn]] void ThrowPayload(const std::string& what) {
    throw std::runtime_error("SparseSpectrumImage: invalid payload: " + what);
}

// Reads count values, growing the vector only with what the stream delivers,
// so a payload that claims more than it holds costs no more than it holds.
template <typename U>
bool ReadArray(std::streambuf& buffer, std::uint64_t count, std::vector<U>& out) {
    // Grows the vector by at most 65,536 elements per step, so a claim of a billion values over a
    // 10-byte stream fails after allocating only the first chunk.
    constexpr std::uint64_t kChunk = std::uint64_t(1) << 16;
    out.clear();
    while (out.size() < count) {
        const std::size_t done = out.size();
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kChunk));
        out.resize(done + step);
        const auto bytes = static_cast<std::streamsize>(step * sizeof(U));
        // A short read returns false and leaves the last chunk partly unfilled.
        if (buffer.sgetn(reinterpret_cast<char*>(out.data() + done), bytes) != bytes) return false;
    }
    return true;
}

// Reads straight into memory the caller has already sized for count elements.
template <typename U>
bool ReadInto(std::streambuf& buffer, U* out, std::uint64_t count) {
    const auto bytes = static_cast<std::streamsize>(count * sizeof(U));
    return buffer.sgetn(reinterpret_cast<char*>(out), bytes) == bytes;
}

bool ReadUInt32(std::streambuf& buffer, std::uint32_t& value) {
    return buffer.sgetn(reinterpret_cast<char*>(&value), 4) == 4;
}

// A changed copy of a matrix, built row by row in compressed form; Commit
// puts it in place, so the matrix never has gaps.
template <typename T>
class MatrixRebuild {
public:
    using Matrix = typename SparseSpectrumImageTyped<T>::Matrix;

    // outer, inner and values point into the old matrix and stay valid until Commit swaps it out;
    // extra reserves room for entries that are added beyond the old ones.
    MatrixRebuild(const Matrix& m, std::size_t extra)
        : outer(m.outerIndexPtr()), inner(m.innerIndexPtr()), values(m.valuePtr()),
          outer_(static_cast<std::size_t>(m.rows())) {
        inner_.reserve(static_cast<std::size_t>(m.nonZeros()) + extra);
        values_.reserve(static_cast<std::size_t>(m.nonZeros()) + extra);
    }

    // Each row must be started in order before its entries are kept or added, because the offset
    // recorded here is the count of values so far.
    void StartRow(int r) { outer_[static_cast<std::size_t>(r)] = static_cast<int>(values_.size()); }
    // Keeps the stored entries [from, to) of the old matrix.
    void Keep(int from, int to) {
        inner_.insert(inner_.end(), inner + from, inner + to);
        values_.insert(values_.end(), values + from, values + to);
    }
    void Add(int bin, T value) {
        inner_.push_back(bin);
        values_.push_back(value);
    }
    // Builds the new matrix completely before the swap, so m is replaced only once all rows are in
    // place; more values than an int index can hold throws and leaves m untouched.
    void Commit(Matrix& m) {
        if (values_.size() > std::size_t(std::numeric_limits<int>::max()))
            throw std::runtime_error("SparseSpectrumImageTyped: too many values for the matrix");
        const auto rows = static_cast<Eigen::Index>(outer_.size());
        Matrix next(rows, m.cols());
        next.resizeNonZeros(static_cast<Eigen::Index>(values_.size()));
        std::copy(outer_.begin(), outer_.end(), next.outerIndexPtr());
        // The closing offset is the total number of values, which ends the last row.
        next.outerIndexPtr()[rows] = static_cast<int>(values_.size());
        std::copy(inner_.begin(), inner_.end(), next.innerIndexPtr());
        std::copy(values_.begin(), values_.end(), next.valuePtr());
        m.swap(next);
    }

    const int* const outer;
    const int* const inner;
    const T* const values;

private:
    std::vector<int> outer_;
    std::vector<int> inner_;
    std::vector<T> values_;
};

// A NaN never compares equal to zero, so it is kept, while -0.0 does compare equal and is dropped.
template <typename T>
bool IsStoredValue(T v) {
    // Only exact zeros are dropped; NaN is kept.
    return !(v == T(0));
}

// In T's arithmetic: unsigned values wrap.
template <typename T>
T AddDelta(T v, int delta) {
    // For unsigned char, removing from 0 gives 0 + 255, which is 255; for float it gives -1.
    return static_cast<T>(v + static_cast<T>(delta));
}

// Computed in 64 bits so that a large width times height cannot overflow int.
std::int64_t PixelCount(size_2d<int> size) { return std::int64_t(size.width) * size.height; }

}  // namespace

template <typename T>
SparseSpectrumImageTyped<T>::SparseSpectrumImageTyped(std::int32_t bin_count, size_2d<int> size,
                                                      spectrum_info info, std::istream* stream) {
    CheckSpectrumShape(size, bin_count, EncodingOf<T>());
    const std::int64_t pixels = PixelCount(size);
    // Row numbers and offsets are int, so the pixel count must stay below the int maximum.
    if (pixels >= std::numeric_limits<int>::max())
        throw std::runtime_error("SparseSpectrumImage: " + std::to_string(pixels) +
                                 " pixels are more than a sparse image holds");
    header_.size = size;
    header_.bin_count = bin_count;
    header_.encoding = EncodingOf<T>();
    header_.info = std::move(info);
    header_.kind = SpectrumKind::Map;
    const int rows = static_cast<int>(pixels);
    // With no stream, the image is all rows by bin_count with no stored values.
    if (!stream) {
        matrix_.resize(rows, bin_count);
        return;
    }

    std::streambuf* buffer = stream->rdbuf();
    std::uint32_t r = 0;
    std::uint32_t n = 0;
    if (!buffer || !ReadUInt32(*buffer, r) || !ReadUInt32(*buffer, n))
        ThrowPayload("cut short in its counts");
    // R must equal the pixel count, for example 12 for a 4 by 3 image.
    if (std::int64_t(r) != pixels)
        ThrowPayload("R=" + std::to_string(r) +
                     " differs from width x height=" + std::to_string(pixels));
    if (n > std::uint32_t(std::numeric_limits<int>::max()))
        ThrowPayload("N=" + std::to_string(n) + " is beyond the matrix index range");

    // A stream that knows its size is checked up front and read straight into
    // the matrix; any other grows its arrays only with the bytes it delivers.
    const std::int64_t left = BytesLeftInStream(*buffer);
    if (left >= 0) {
        std::int64_t need = 4 * std::int64_t(r);
        if (need > left) ThrowPayload("cut short in the row offsets");
        need += 4 * std::int64_t(n);
        if (need > left) ThrowPayload("cut short in the bin indices");
        need += std::int64_t(n) * std::int64_t(sizeof(T));
        if (need > left) ThrowPayload("cut short in the values");
    }
    std::vector<int> outer;
    if (!ReadArray(*buffer, r, outer)) ThrowPayload("cut short in the row offsets");
    int previous = 0;
    // Offsets must start at 0, never fall and never exceed N. For N=5, the offsets 0, 2, 2, 4 are
    // valid: pixel 1 is empty and pixel 3 spans entries 4 to 5.
    for (std::uint32_t p = 0; p < r; ++p) {
        const int o = outer[p];
        if ((p == 0 && o != 0) || o < previous || o > static_cast<int>(n))
            ThrowPayload("row offset " + std::to_string(p) + " is " + std::to_string(o) +
                         ", offsets must start at 0 and rise to N=" + std::to_string(n));
        previous = o;
    }
    if (r == 0 && n != 0) ThrowPayload("N=" + std::to_string(n) + " values without pixels");

    Matrix matrix(rows, bin_count);
    std::copy(outer.begin(), outer.end(), matrix.outerIndexPtr());
    matrix.outerIndexPtr()[rows] = static_cast<int>(n);
    // Only after the size check has passed is matrix storage allocated for all N values; otherwise
    // ReadArray bounds the allocation by what arrives.
    if (left >= 0) {
        matrix.resizeNonZeros(n);
        if (!ReadInto(*buffer, matrix.innerIndexPtr(), n))
            ThrowPayload("cut short in the bin indices");
        if (!ReadInto(*buffer, matrix.valuePtr(), n)) ThrowPayload("cut short in the values");
    } else {
        std::vector<int> inner;
        if (!ReadArray(*buffer, n, inner)) ThrowPayload("cut short in the bin indices");
        std::vector<T> values;
        if (!ReadArray(*buffer, n, values)) ThrowPayload("cut short in the values");
        matrix.resizeNonZeros(n);
        std::copy(inner.begin(), inner.end(), matrix.innerIndexPtr());
        std::copy(values.begin(), values.end(), matrix.valuePtr());
    }
    const int* const inner = matrix.innerIndexPtr();
    // Within each pixel the bins must rise strictly, so duplicates are rejected, and every bin
    // must lie in [0, bin_count).
    for (int p = 0; p < rows; ++p) {
        int last = -1;
        for (int k = outer[p], end = matrix.outerIndexPtr()[p + 1]; k < end; ++k) {
            if (inner[k] <= last || inner[k] >= bin_count)
                ThrowPayload("bin index " + std::to_string(inner[k]) + " of pixel " +
                             std::to_string(p) + " is out of order or outside [0, " +
                             std::to_string(bin_count) + ")");
            last = inner[k];
        }
    }
    // matrix_ receives the payload only after every check has passed.
    matrix_.swap(matrix);
}

template <typename T>
dynamic_spectrum_image_ref SparseSpectrumImageTyped<T>::GetData(ThreadPool&, SpectrumArea, BinRange,
                                                                const dynamic_spectrum_image_ref*) {
    ThrowNotImplemented();
}

template <typename T>
dynamic_spectrum_image_ref
SparseSpectrumImageTyped<T>::GetData(SpectrumArea area, BinRange bins,
                                     const dynamic_spectrum_image_ref* reuse) {
    // The block may use another encoding than T, so stored values are converted per sample.
    dynamic_spectrum_image_ref block = PrepareDataBlock(
        area, bins, reuse, EncodingOf<T>(), header_.info, header_.size, header_.bin_count);
    DispatchEncoding(block.encoding, [&](auto tag) {
        using U = typename decltype(tag)::type;
        const spectrum_image_data<U> view = block.get_spectrum_image_data<U>();
        const int* const outer = matrix_.outerIndexPtr();
        const int* const inner = matrix_.innerIndexPtr();
        const T* const values = matrix_.valuePtr();
        const std::size_t pixel_bytes = std::size_t(view.bins) * view.sample_size;
        const std::int64_t width = header_.size.width;
        for (std::int32_t y = area.top; y < area.bottom; ++y) {
            unsigned char* const row_base =
                block.data + std::uint64_t(y - area.top) * view.row_stride;
            for (std::int32_t j = 0; j < view.width; ++j) {
                unsigned char* const pixel = row_base + std::uint64_t(j) * view.pixel_stride;
                // Every pixel is cleared first, and block columns past area.right stay zero.
                std::memset(pixel, 0, pixel_bytes);
                if (area.left + j >= area.right) continue;
                const std::int64_t r = std::int64_t(y) * width + area.left + j;
                const int* first =
                    std::lower_bound(inner + outer[r], inner + outer[r + 1], bins.begin);
                const int* const last = inner + outer[r + 1];
                for (; first != last && *first < bins.end; ++first) {
                    const U v = ConvertSpectrumValue<U>(values[first - inner]);
                    std::memcpy(pixel + std::uint64_t(*first - bins.begin) * view.sample_size, &v,
                                sizeof(U));
                }
            }
        }
    });
    return block;
}

template <typename T>
void SparseSpectrumImageTyped<T>::SetSlice(SpectrumArea area, BinRange bins,
                                           const dynamic_spectrum_image_ref& block) {
    const spectrum_image_data<T> src = block.get_spectrum_image_data<T>();
    // Before any change, the block must match the area and the bin range exactly.
    if (block.width != area.right - area.left || block.height != area.bottom - area.top ||
        block.bins != bins.end - bins.begin)
        throw std::runtime_error(
            "SparseSpectrumImageTyped::SetSlice: input spectrum has wrong dimensions");
    CheckSpectrumRanges(area, bins, block.width, block.height, block.bins, header_.size,
                        header_.bin_count);

    const int rows = static_cast<int>(matrix_.rows());
    const int width = header_.size.width;
    // Every pixel row is rebuilt, so the cost is a pass over the whole matrix even for a small
    // area.
    MatrixRebuild<T> rebuild(matrix_, 0);
    for (int r = 0; r < rows; ++r) {
        rebuild.StartRow(r);
        const int y = r / width;
        const int x = r % width;
        if (y >= area.top && y < area.bottom && x >= area.left && x < area.right) {
            // The pixel's values become those of the block, nothing outside [begin, end).
            for (int k = 0; k < block.bins; ++k) {
                // Zeros are not stored, and rising k keeps each row's bins in order.
                const T v = src.at(x - area.left, y - area.top, k);
                if (IsStoredValue(v)) rebuild.Add(bins.begin + k, v);
            }
        } else {
            // Rows outside the area are copied unchanged.
            rebuild.Keep(rebuild.outer[r], rebuild.outer[r + 1]);
        }
    }
    rebuild.Commit(matrix_);
}

template <typename T>
void SparseSpectrumImageTyped<T>::GetRowBinMajor(ThreadPool&, std::int32_t, DynamicSparseMatrix&) {
    ThrowNotImplemented();
}

template <typename T>
void SparseSpectrumImageTyped<T>::GetRowBinMajor(std::int32_t, DynamicSparseMatrix&) {
    ThrowNotImplemented();
}

template <typename T>
void SparseSpectrumImageTyped<T>::GetRowPixelMajor(ThreadPool&, std::int32_t,
                                                   DynamicSparseMatrix&) {
    ThrowNotImplemented();
}

template <typename T>
void SparseSpectrumImageTyped<T>::GetRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) {
    CheckSpectrumRow(row, header_.size.height);
    // The offsets are absolute into the whole matrix, so inner and values point at the array
    // starts while outer starts at the row's first pixel; for row 2 of width 100, that covers
    // pixels 200 to 300.
    const std::int64_t first = std::int64_t(row) * header_.size.width;
    const std::int64_t last = first + header_.size.width;
    DynamicSparseMatrix view;
    view.encoding = EncodingOf<T>();
    view.rows = header_.size.width;
    view.cols = header_.bin_count;
    view.outer = matrix_.outerIndexPtr() + first;
    view.inner = matrix_.innerIndexPtr();
    view.values = matrix_.valuePtr();
    view.nnz = matrix_.outerIndexPtr()[last] - matrix_.outerIndexPtr()[first];
    matrix = std::move(view);
}

template <typename T>
void SparseSpectrumImageTyped<T>::AddEvents(const SpectrumEvent* events, std::size_t count) {
    ApplyEvents(events, count, +1);
}

template <typename T>
void SparseSpectrumImageTyped<T>::RemoveEvents(const SpectrumEvent* events, std::size_t count) {
    ApplyEvents(events, count, -1);
}

template <typename T>
void SparseSpectrumImageTyped<T>::ApplyEvents(const SpectrumEvent* events, std::size_t count,
                                              int delta) {
    // Without events, nothing is checked or rebuilt.
    if (count == 0) return;
    CheckSpectrumEvents(events, count, header_.size, header_.bin_count);
    // Events as (matrix row, bin) keys in order, then one merge with the stored values.
    const std::uint64_t width = static_cast<std::uint64_t>(header_.size.width);
    std::vector<std::uint64_t> keys(count);
    for (std::size_t i = 0; i < count; ++i)
        keys[i] = ((events[i].y * width + events[i].x) << 32) | events[i].bin;
    std::sort(keys.begin(), keys.end());

    const int rows = static_cast<int>(matrix_.rows());
    MatrixRebuild<T> rebuild(matrix_, count);
    const int* const outer = rebuild.outer;
    const int* const inner = rebuild.inner;
    std::size_t e = 0;
    for (int r = 0; r < rows; ++r) {
        rebuild.StartRow(r);
        int k = outer[r];
        const int end = outer[r + 1];
        // Consumes every key of row r while the stored entries advance alongside.
        while (e < count && (keys[e] >> 32) == std::uint64_t(r)) {
            const int bin = static_cast<int>(keys[e] & 0xFFFFFFFFu);
            const int first = k;
            while (k < end && inner[k] < bin) ++k;
            rebuild.Keep(first, k);
            T v = T(0);
            // An existing value is taken, and k moves past it so that it is not kept a second
            // time.
            if (k < end && inner[k] == bin) v = rebuild.values[k++];
            // Each duplicate event applies the delta once; three additions to a stored 5 give 8.
            for (; e < count && keys[e] == ((std::uint64_t(r) << 32) | std::uint64_t(bin)); ++e)
                v = AddDelta(v, delta);
            // The result is stored even when it is zero.
            rebuild.Add(bin, v);
        }
        // The rest of the row after the last event is kept.
        rebuild.Keep(k, end);
    }
    rebuild.Commit(matrix_);
}

template <typename T>
std::int64_t SparseSpectrumImageTyped<T>::GetSerializedSize() {
    // For an archived header of 100 bytes, R=4 and N=3 floats, this is 24 + 100 + 16 + 24 = 164.
    const std::int64_t l = static_cast<std::int64_t>(SpectrumHeaderArchive(header_).size());
    return 24 + l + 4 * std::int64_t(matrix_.rows()) +
           std::int64_t(matrix_.nonZeros()) * (4 + sizeof(T));
}

template <typename T>
std::int64_t SparseSpectrumImageTyped<T>::Write(char*, std::size_t) {
    throw std::runtime_error(
        "SparseSpectrumImageTyped::Write(char*, size_t) This function is not implemented");
}

template <typename T>
std::int64_t SparseSpectrumImageTyped<T>::Write(std::ostream& stream) {
    // The payload follows in the order the constructor reads it.
    const std::int64_t envelope = WriteSpectrumStreamHeader(stream, header_, kSparseStreamMagic);
    const auto r = static_cast<std::uint32_t>(matrix_.rows());
    const auto n = static_cast<std::uint32_t>(matrix_.nonZeros());
    stream.write(reinterpret_cast<const char*>(&r), 4);
    stream.write(reinterpret_cast<const char*>(&n), 4);
    stream.write(reinterpret_cast<const char*>(matrix_.outerIndexPtr()), std::streamsize(r) * 4);
    stream.write(reinterpret_cast<const char*>(matrix_.innerIndexPtr()), std::streamsize(n) * 4);
    stream.write(reinterpret_cast<const char*>(matrix_.valuePtr()),
                 std::streamsize(n) * std::streamsize(sizeof(T)));
    // The returned size is computed from the counts, not measured on the stream.
    return envelope + 8 + 4 * std::int64_t(r) + std::int64_t(n) * (4 + std::int64_t(sizeof(T)));
}

// Instantiated for the five value types that an encoding can select.
template class SparseSpectrumImageTyped<unsigned char>;
template class SparseSpectrumImageTyped<unsigned short>;
template class SparseSpectrumImageTyped<unsigned int>;
template class SparseSpectrumImageTyped<float>;
template class SparseSpectrumImageTyped<double>;

std::unique_ptr<SpectrumImageView> LoadSparseSpectrumImage(SpectrumEncoding encoding,
                                                           std::int32_t bin_count,
                                                           size_2d<int> size, spectrum_info info,
                                                           std::istream* stream) {
    // T is chosen from the encoding tag, and that type's constructor reads and validates the
    // payload.
    return DispatchEncoding(encoding, [&](auto tag) -> std::unique_ptr<SpectrumImageView> {
        using T = typename decltype(tag)::type;
        return std::make_unique<SparseSpectrumImageTyped<T>>(bin_count, size, std::move(info),
                                                             stream);
    });
}

}  // namespace Norwel::Imaging::Spectrum
