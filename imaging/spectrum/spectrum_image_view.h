#pragma once
// The interface every spectrum image offers, and the values that cross it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <vector>

#include "imaging/spectrum/base_object.h"
#include "imaging/spectrum/spectrum_encoding.h"
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/thread/thread_pool.h"

namespace Norwel::Imaging::Spectrum {

using Thread::ThreadPool;

// Scan pixels; right and bottom exclusive.
struct SpectrumArea {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// Bins; end exclusive.
struct BinRange {
    std::int32_t begin = 0;
    std::int32_t end = 0;
};

// One count at pixel x of scan row y, bin bin.
struct SpectrumEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t bin = 0;
};
static_assert(sizeof(SpectrumEvent) == 6);

// Typed view of a dense block; strides in bytes.
template <typename T>
struct spectrum_image_data {
    T* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bins = 0;
    std::uint64_t pixel_stride = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t sample_size = 0;

    T& at(std::int64_t x, std::int64_t y, std::int64_t bin) const {
        return *reinterpret_cast<T*>(
            reinterpret_cast<unsigned char*>(data) + std::uint64_t(y) * row_stride +
            std::uint64_t(x) * pixel_stride + std::uint64_t(bin) * sample_size);
    }
};

// A dense block of spectrum values, type-erased.  The value of block pixel
// (x, y), bin b lies at y * row_stride + x * pixel_stride + b * sample_size.
struct dynamic_spectrum_image_ref {
    spectrum_info info;
    unsigned char* data = nullptr;
    SpectrumEncoding encoding = SpectrumEncoding(0);
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bins = 0;
    std::uint64_t pixel_stride = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t sample_size = 0;
    std::shared_ptr<BaseObject> owner;

    template <typename T>
    spectrum_image_data<T> get_spectrum_image_data() const {
        if (encoding != EncodingOf<T>())
            throw std::runtime_error(
                "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
        return {
            reinterpret_cast<T*>(data), width, height, bins, pixel_stride, row_stride, sample_size};
    }
};

// A compressed-sparse-row matrix, type-erased.
struct DynamicSparseMatrix {
    struct Container : BaseObject {
        std::vector<std::int32_t> inner;
        std::vector<std::int32_t> outer;
        std::vector<unsigned char> values;
    };

    SpectrumEncoding encoding = SpectrumEncoding(0);
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t nnz = 0;
    std::int32_t* inner = nullptr;
    std::int32_t* outer = nullptr;
    void* values = nullptr;
    std::shared_ptr<BaseObject> owner;

    DynamicSparseMatrix() = default;
    // Room for the dense worst case: rows * cols values, zero-filled.
    DynamicSparseMatrix(std::int32_t rows, std::int32_t cols, SpectrumEncoding encoding);
    // Room for the given number of values.
    DynamicSparseMatrix(std::int32_t rows, std::int32_t cols, SpectrumEncoding encoding,
                        std::size_t room);

    // Values the storage can take; -1 when the arrays are not those of its own
    // container (a view into someone else's storage).
    std::int64_t Room() const;

    template <typename T>
    T* typed_values() const {
        if (encoding != EncodingOf<T>())
            throw std::runtime_error("DynamicSparseMatrix: invalid typecast");
        return static_cast<T*>(values);
    }
};

// Largest accepted scan width and height, and bin count.  Stored files are
// outside input: a shape beyond these is refused before anything is allocated.
inline constexpr std::int32_t kMaxScanExtent = 65535;
inline constexpr std::int32_t kMaxBinCount = 65536;
inline constexpr std::int64_t kMaxSpectrumValues = std::int64_t(1) << 40;
// Values of one scan row (width x bin_count): 65535 pixels of 4096 bins, or
// 4096 pixels of 65536.  No scan makes wider rows, and readers of an image
// go row by row.
inline constexpr std::int64_t kMaxScanRowValues = std::int64_t(1) << 28;

// Bytes a new block of one data request may take (256 MiB); larger regions
// are read in several requests.
inline constexpr std::uint64_t kMaxDataBlockBytes = std::uint64_t(1) << 28;

// Throws std::runtime_error naming the values and the limits when a shape is
// negative, beyond the limits above, or its encoding unknown.
void CheckSpectrumShape(size_2d<int> size, std::int32_t bin_count, SpectrumEncoding encoding);

// One axis of the data-access range check; format holds four "%d".
void CheckSpectrumRange(const char* format, std::int32_t lo, std::int32_t hi,
                        std::int32_t block_extent, std::int32_t total);

// The three checks (width, height, bins) against the block's extents.
void CheckSpectrumRanges(const SpectrumArea& area, const BinRange& bins, std::int32_t block_width,
                         std::int32_t block_height, std::int32_t block_bins, size_2d<int> size,
                         std::int32_t bin_count);

// The block GetData fills: the reuse block when its width and height match
// the area, else a new one of the image's encoding.  The ranges are checked
// before any allocation.
dynamic_spectrum_image_ref PrepareDataBlock(const SpectrumArea& area, const BinRange& bins,
                                            const dynamic_spectrum_image_ref* reuse,
                                            SpectrumEncoding encoding, const spectrum_info& info,
                                            size_2d<int> size, std::int32_t bin_count);

// std::invalid_argument naming the first event outside the image.
void CheckSpectrumEvents(const SpectrumEvent* events, std::size_t count, size_2d<int> size,
                         std::int32_t bin_count);

// std::invalid_argument when row is not a scan row.
void CheckSpectrumRow(std::int32_t row, std::int32_t height);

[[noreturn]] void ThrowNotImplemented();

class SpectrumImageView : public BaseObject {
public:
    ~SpectrumImageView() override = default;

    virtual size_2d<int> GetSize() const = 0;
    virtual std::int32_t GetBinCount() const = 0;
    virtual void SetSpectrumInfo(const spectrum_info& info) = 0;
    virtual const spectrum_info& GetSpectrumInfo() const = 0;
    virtual SpectrumEncoding GetEncoding() const = 0;
    virtual dynamic_spectrum_image_ref GetData(ThreadPool& pool, SpectrumArea area, BinRange bins,
                                               const dynamic_spectrum_image_ref* reuse) = 0;
    virtual dynamic_spectrum_image_ref GetData(SpectrumArea area, BinRange bins,
                                               const dynamic_spectrum_image_ref* reuse) = 0;
    virtual void SetSlice(SpectrumArea area, BinRange bins,
                          const dynamic_spectrum_image_ref& block) = 0;
    virtual bool IsSparse() const = 0;
    virtual void GetRowBinMajor(ThreadPool& pool, std::int32_t row,
                                DynamicSparseMatrix& matrix) = 0;
    virtual void GetRowBinMajor(std::int32_t row, DynamicSparseMatrix& matrix) = 0;
    virtual void GetRowPixelMajor(ThreadPool& pool, std::int32_t row,
                                  DynamicSparseMatrix& matrix) = 0;
    virtual void GetRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) = 0;
    virtual void AddEvents(const SpectrumEvent* events, std::size_t count) = 0;
    virtual void RemoveEvents(const SpectrumEvent* events, std::size_t count) = 0;
    virtual std::int64_t GetSerializedSize() = 0;
    virtual std::int64_t Write(char* buffer, std::size_t size) = 0;
    virtual std::int64_t Write(std::ostream& stream) = 0;
};

class SparseSpectrumImageBase : public SpectrumImageView {};

class SparseSpectrumImage : public SparseSpectrumImageBase {};

}  // namespace Norwel::Imaging::Spectrum
