#pragma once
// A spectrum image kept as one zero-run-compressed cell per scan row and bin.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "imaging/spectrum/compressed_cell_table.h"
#include "imaging/spectrum/spectrum_image_view.h"

namespace Norwel::Imaging::Spectrum {

struct CompressedSpectrumImageTestAccess;

class CompressedSpectrumImage final : public SparseSpectrumImageBase {
public:
    // The pool only sizes per-worker scratch space and is not kept.  With a
    // stream the cells are read from it (the compressed payload).  A shape
    // refused by CheckSpectrumShape throws before anything is allocated.
    CompressedSpectrumImage(ThreadPool& pool, SpectrumEncoding encoding, std::int32_t bin_count,
                            size_2d<int> size, spectrum_info info, std::istream* stream);
    // The same with the payload at stream[payload, ...), whose bytes the image
    // keeps for its cells instead of copying them.
    CompressedSpectrumImage(ThreadPool& pool, SpectrumEncoding encoding, std::int32_t bin_count,
                            size_2d<int> size, spectrum_info info, std::vector<char> stream,
                            std::size_t payload);
    ~CompressedSpectrumImage() override;
    CompressedSpectrumImage(const CompressedSpectrumImage&) = delete;
    CompressedSpectrumImage& operator=(const CompressedSpectrumImage&) = delete;

    size_2d<int> GetSize() const override { return header_.size; }
    std::int32_t GetBinCount() const override { return header_.bin_count; }
    void SetSpectrumInfo(const spectrum_info& info) override { header_.info = info; }
    const spectrum_info& GetSpectrumInfo() const override { return header_.info; }
    SpectrumEncoding GetEncoding() const override { return header_.encoding; }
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
    void GetRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix) override;
    void AddEvents(const SpectrumEvent* events, std::size_t count) override;
    void RemoveEvents(const SpectrumEvent* events, std::size_t count) override;
    std::int64_t GetSerializedSize() override;
    std::int64_t Write(char* buffer, std::size_t size) override;
    std::int64_t Write(std::ostream& stream) override;

    const SpectrumHeader& GetHeader() const { return header_; }

private:
    friend struct CompressedSpectrumImageTestAccess;

    dynamic_spectrum_image_ref ReadData(ThreadPool& pool, const SpectrumArea& area,
                                        const BinRange& bins,
                                        const dynamic_spectrum_image_ref* reuse);
    void ReadRowBinMajor(std::int32_t row, DynamicSparseMatrix& matrix);
    void ReadRowPixelMajor(std::int32_t row, DynamicSparseMatrix& matrix);
    void FitMatrix(DynamicSparseMatrix& matrix, std::int32_t row, std::int32_t rows,
                   std::int32_t cols) const;
    std::size_t CountRowValues(std::int32_t row) const;

    // Guards the cells, the cache and the event scratch.
    std::shared_mutex lock_;
    SpectrumHeader header_;
    std::unique_ptr<CompressedCellTable> cells_;
    // Next item of the piecewise Write: -1 the stream header, k >= 0 cell k.
    std::int64_t write_item_ = -1;
    // Bytes of that item already delivered.
    std::uint64_t write_offset_ = 0;
    // Event sort scratch, kept between calls: first pass and result, and the
    // counters by bin and by row.
    std::vector<SpectrumEvent> event_pass_;
    std::vector<SpectrumEvent> event_sorted_;
    std::vector<std::uint64_t> bin_counters_;
    std::vector<std::uint64_t> row_counters_;
};

}  // namespace Norwel::Imaging::Spectrum
