#pragma once
// A spectrum image kept as a row-major sparse matrix: one matrix row per scan
// pixel (y * width + x), one column per bin, only non-zero counts stored.

#include <Eigen/SparseCore>

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "imaging/spectrum/spectrum_image_view.h"

namespace Norwel::Imaging::Spectrum {

template <typename T>
class SparseSpectrumImageTyped final : public SparseSpectrumImage {
public:
    using Matrix = Eigen::SparseMatrix<T, Eigen::RowMajor, int>;

    // Reads the sparse payload when the stream is given, else starts all zero.
    // A payload that does not match the shape, is cut short or holds indices
    // outside the matrix is refused with std::runtime_error.
    SparseSpectrumImageTyped(std::int32_t bin_count, size_2d<int> size, spectrum_info info,
                             std::istream* stream);

    size_2d<int> GetSize() const override { return header_.size; }
    std::int32_t GetBinCount() const override { return header_.bin_count; }
    void SetSpectrumInfo(const spectrum_info& info) override { header_.info = info; }
    const spectrum_info& GetSpectrumInfo() const override { return header_.info; }
    SpectrumEncoding GetEncoding() const override { return EncodingOf<T>(); }
    dynamic_spectrum_image_ref GetData(ThreadPool& pool, SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override;
    dynamic_spectrum_image_ref GetData(SpectrumArea area, BinRange bins,
                                       const dynamic_spectrum_image_ref* reuse) override;
    void SetSlice(SpectrumArea area, BinRange bins,
                  const dynamic_spectrum_image_ref& block) override;
    bool IsSparse() const override { return true; }
    void GetRowBinMajor(ThreadPool& pool, std::int32_t row, DynamicSparseMatrix& matrix) override;
    void GetRowBinMajor(std::int32_t row, DynamicSparseMatrix& matrix) override;
    void GetRowPixelMajor(ThreadPool& pool, std::int32_t row, DynamicSparseMatrix& matrix) override;
    // A view into the image's own arrays, valid while the image lives unchanged.
    void GetRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) override;
    void AddEvents(const SpectrumEvent* events, std::size_t count) override;
    void RemoveEvents(const SpectrumEvent* events, std::size_t count) override;
    std::int64_t GetSerializedSize() override;
    std::int64_t Write(char* buffer, std::size_t size) override;
    std::int64_t Write(std::ostream& stream) override;

    const SpectrumHeader& GetHeader() const { return header_; }
    // Always in compressed form.
    const Matrix& GetMatrix() const { return matrix_; }

private:
    void ApplyEvents(const SpectrumEvent* events, std::size_t count, int delta);

    SpectrumHeader header_;
    Matrix matrix_;
};

extern template class SparseSpectrumImageTyped<unsigned char>;
extern template class SparseSpectrumImageTyped<unsigned short>;
extern template class SparseSpectrumImageTyped<unsigned int>;
extern template class SparseSpectrumImageTyped<float>;
extern template class SparseSpectrumImageTyped<double>;

// The sparse image of the encoding's element type, its payload read from the
// stream (positioned at the payload) when one is given.
std::unique_ptr<SpectrumImageView> LoadSparseSpectrumImage(SpectrumEncoding encoding,
                                                           std::int32_t bin_count,
                                                           size_2d<int> size, spectrum_info info,
                                                           std::istream* stream);

}  // namespace Norwel::Imaging::Spectrum
