#include "bcf/bcf_exporter.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "bcf/bcf_limits.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/non_zero_mask.h"
#include "imaging/thread/multi_threaded_pool.h"
#include "imaging/thread/ordered_pieces.h"
#include "imaging/thread/thread_pool.h"

namespace Norwel::Imaging::Spectrum {

BcfExporter::BcfExporter(std::u16string outputPath, std::u16string detFilePath,
                         std::u16string libraryName)
    : outputPath_(std::move(outputPath)), detFilePath_(std::move(detFilePath)),
      libraryName_(std::move(libraryName)) {}

SpectrumHeader MakeSpectrumHeader(const SpectrumImageView& view) {
    SpectrumHeader header;
    header.size = view.GetSize();
    header.bin_count = view.GetBinCount();
    header.encoding = view.GetEncoding();
    header.info = view.GetSpectrumInfo();
    header.kind = SpectrumKind::Map;
    return header;
}

RowPieces PlanRowPieces(size_2d<int> size, std::int32_t binCount, SpectrumEncoding encoding) {
    RowPieces plan;
    if (size.width <= 0 || size.height <= 0) return plan;
    // The larger of a pixel's values and its int32 counts.
    const std::uint64_t pixelBytes =
        std::uint64_t(std::max(binCount, 1)) *
        std::uint64_t(std::max<std::int32_t>(SpectrumEncodingSize(encoding), 4));
    plan.pixels = std::int32_t(
        std::clamp<std::uint64_t>(kRowPieceBytes / pixelBytes, 1, std::uint64_t(size.width)));
    // Pieces of one row as even as the budget allows.
    plan.perRow = (size.width + plan.pixels - 1) / plan.pixels;
    plan.pixels = (size.width + plan.perRow - 1) / plan.perRow;
    plan.count = std::int64_t(plan.perRow) * size.height;
    return plan;
}

SpectrumArea RowPieces::Area(std::int64_t piece, std::int32_t width) const {
    const auto y = std::int32_t(piece / perRow);
    const auto left = std::int32_t(piece % perRow) * pixels;
    return {left, y, std::min(width, left + pixels), y + 1};
}

namespace {

// The view's data access a worker may run beside others: a compressed image
// reads under its shared lock through the form that takes a pool; every
// other view is read through the plain form.
class PieceReader {
public:
    explicit PieceReader(SpectrumImageView& view)
        : view_(view), compressed_(dynamic_cast<CompressedSpectrumImage*>(&view) != nullptr) {}

    dynamic_spectrum_image_ref Read(const SpectrumArea& area, const BinRange& bins,
                                    const dynamic_spectrum_image_ref* reuse) const {
        if (!compressed_) return view_.GetData(area, bins, reuse);
        Thread::SingleThreadedPool pool(nullptr);
        return view_.GetData(pool, area, bins, reuse);
    }

private:
    SpectrumImageView& view_;
    bool compressed_;
};

// The channels with counts of every pixel of a piece, found by the worker
// that read it: the library's thread then only scatters them into a zeroed
// buffer instead of widening every value.  Pieces of floating values, of
// samples apart, or with more channels with counts than `capacity` (8 bytes
// each) stay dense: their pixels are converted on the library's thread as
// they are.
class SparsePiece {
public:
    SparsePiece(std::int32_t pixels, std::int32_t binCount, std::size_t capacity)
        : pixels_(pixels), binCount_(binCount), capacity_(capacity),
          ends_(std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t(pixels))),
          channels_(std::make_unique_for_overwrite<std::uint32_t[]>(capacity_)),
          counts_(std::make_unique_for_overwrite<std::int32_t[]>(capacity_)) {}

    void Make(const dynamic_spectrum_image_ref& block) {
        sparse_ = false;
        if (block.width < pixels_ || block.height < 1 || block.bins != binCount_) return;
        DispatchEncoding(block.encoding, [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
                const spectrum_image_data<T> data = block.template get_spectrum_image_data<T>();
                if (data.sample_size == sizeof(T)) sparse_ = Gather(data);
            }
        });
    }

    // The pixels of `area` (one row, as wide as the piece) from a sparse
    // image's own arrays: only the values it stores are visited, so an empty
    // pixel costs the same however many bins it has.  False when they do not
    // fit or are not integral: the piece is then read as a block.
    bool Take(SpectrumImageView& view, const SpectrumArea& area) {
        sparse_ = false;
        if (area.right - area.left != pixels_ || area.bottom - area.top != 1) return false;
        DynamicSparseMatrix row;
        view.GetRowPixelMajor(area.top, row);
        if (row.cols != binCount_ || row.rows < area.right || row.outer == nullptr) return false;
        DispatchEncoding(row.encoding, [&](auto tag) {
            using T = typename decltype(tag)::type;
            if constexpr (std::is_integral_v<T> && sizeof(T) <= 4)
                sparse_ = GatherStored(row.template typed_values<T>(), row, area.left);
        });
        return sparse_;
    }

    bool Sparse() const { return sparse_; }

    // Puts pixel i's counts into `zeroed`, hands it over, and zeroes it again.
    template <class F>
    void Hand(std::int32_t i, std::int32_t* zeroed, F&& hand) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[std::size_t(i) - 1];
        const std::uint32_t end = ends_[std::size_t(i)];
        for (std::uint32_t j = begin; j < end; ++j) zeroed[channels_[j]] = counts_[j];
        hand();
        for (std::uint32_t j = begin; j < end; ++j) zeroed[channels_[j]] = 0;
    }

private:
    template <class T>
    bool Gather(const spectrum_image_data<T>& data) {
        const auto bins = std::uint32_t(binCount_);
        std::size_t n = 0;
        for (std::int32_t i = 0; i < pixels_; ++i) {
            const T* values =
                reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(data.data) +
                                           std::uint64_t(i) * data.pixel_stride);
            std::uint32_t c = 0;
            for (; c + 64 <= bins; c += 64) {
                std::uint64_t mask = NonZeroMask64(values + c);
                if (mask == 0) continue;
                if (capacity_ - n < 64) return false;
                for (; mask != 0; mask &= mask - 1) {
                    const std::uint32_t k = c + std::uint32_t(__builtin_ctzll(mask));
                    channels_[n] = k;
                    counts_[n] = std::int32_t(std::uint32_t(values[k]));
                    ++n;
                }
            }
            if (capacity_ - n < bins - c) return false;
            for (; c < bins; ++c) {
                channels_[n] = c;
                counts_[n] = std::int32_t(std::uint32_t(values[c]));
                n += values[c] != 0;
            }
            ends_[std::size_t(i)] = std::uint32_t(n);
        }
        return true;
    }

    template <class T>
    bool GatherStored(const T* values, const DynamicSparseMatrix& row, std::int32_t left) {
        std::size_t n = 0;
        for (std::int32_t i = 0; i < pixels_; ++i) {
            const std::int32_t begin = row.outer[left + i];
            const std::int32_t end = row.outer[left + i + 1];
            if (end < begin || std::size_t(end - begin) > capacity_ - n) return false;
            // In stored order, so a bin stored twice ends as the block would
            // hold it: its last value.
            for (std::int32_t k = begin; k < end; ++k) {
                const std::int32_t c = row.inner[k];
                if (c < 0 || c >= binCount_) return false;
                channels_[n] = std::uint32_t(c);
                counts_[n] = std::int32_t(std::uint32_t(values[k]));
                n += values[k] != 0;
            }
            ends_[std::size_t(i)] = std::uint32_t(n);
        }
        return true;
    }

    std::int32_t pixels_;
    std::int32_t binCount_;
    std::size_t capacity_;
    std::unique_ptr<std::uint32_t[]> ends_;
    std::unique_ptr<std::uint32_t[]> channels_;
    std::unique_ptr<std::int32_t[]> counts_;
    bool sparse_ = false;
};

}  // namespace

std::size_t RowPieceReaders(std::size_t jobWorkers) {
    return std::clamp<std::size_t>(jobWorkers / 2, 1, kMaxRowPieceWorkers);
}

void CopySpectrumRows(const SpectrumImageView& view, const SpectrumHeader& header,
                      BcfWriter& writer, Thread::StageThreads& stages, std::size_t readers) {
    const RowPieces plan = PlanRowPieces(header.size, header.bin_count, header.encoding);
    if (plan.count == 0) return;
    // Reading changes nothing in the image; the view's data access is not
    // declared const.
    const PieceReader reader(const_cast<SpectrumImageView&>(view));
    const BinRange bins{0, header.bin_count};
    const std::size_t binCount = std::size_t(std::max(header.bin_count, 0));
    const std::size_t pieceBytes =
        std::size_t(plan.pixels) * binCount * std::size_t(SpectrumEncodingSize(header.encoding));
    const std::size_t workers = std::clamp<std::size_t>(readers, 1, kMaxRowPieceWorkers);
    // Two pieces per worker keep the workers busy while the library takes
    // one, as far as the bytes held ahead allow.
    const std::size_t slots = std::clamp<std::size_t>(
        kRowPiecesAheadBytes / std::max<std::size_t>(pieceBytes, 1), 2, 2 * workers);
    // One block per slot, reused for every piece it holds, and its channels
    // with counts, in no more bytes than the block's values.
    std::vector<dynamic_spectrum_image_ref> blocks(slots);
    const bool integral =
        header.encoding != SpectrumEncoding::Float && header.encoding != SpectrumEncoding::Double;
    std::vector<SparsePiece> sparse;
    sparse.reserve(slots);
    for (std::size_t i = 0; i < slots; ++i)
        sparse.emplace_back(plan.pixels, header.bin_count, integral ? pieceBytes / 8 : 0);
    const std::int32_t width = header.size.width;
    // A row's narrower last piece is read as wide as the others, ending at
    // the row's end, so that every block keeps its size.
    auto readArea = [&](std::int64_t piece) {
        SpectrumArea area = plan.Area(piece, width);
        area.left = std::max(0, area.right - plan.pixels);
        return area;
    };
    // A sparse image hands its rows out as views of its own arrays.
    auto* stored = dynamic_cast<SparseSpectrumImage*>(const_cast<SpectrumImageView*>(&view));
    Thread::OrderedPieces pieces(stages, plan.count, workers, slots,
                                 [&](std::int64_t piece, std::size_t slot, std::size_t) {
                                     const SpectrumArea area = readArea(piece);
                                     if (stored != nullptr && sparse[slot].Take(*stored, area))
                                         return;
                                     dynamic_spectrum_image_ref& block = blocks[slot];
                                     block = reader.Read(area, bins, block.data ? &block : nullptr);
                                     sparse[slot].Make(block);
                                 });
    // One pixel's counts at a time: they stay in the nearest cache, where
    // the library reads them.  Zeroed once; a sparse pixel puts its counts in
    // and takes them out again.
    const auto counts = std::make_unique<std::int32_t[]>(binCount);
    // The library takes the pixels in order on this thread.
    for (std::int64_t piece = 0; piece < plan.count; ++piece) {
        const std::size_t slot = pieces.Next();
        const SpectrumArea area = plan.Area(piece, width);
        const std::int32_t offset = area.left - readArea(piece).left;
        const SparsePiece& made = sparse[slot];
        for (std::int32_t x = area.left; x < area.right; ++x) {
            const std::int32_t i = offset + x - area.left;
            if (made.Sparse()) {
                made.Hand(i, counts.get(), [&] {
                    writer.AddPixelCounts(x, area.top, 1, header.bin_count, counts.get());
                });
                continue;
            }
            ToLibraryCounts(blocks[slot], i, 0, 1, x, area.top, counts.get());
            writer.AddPixelCounts(x, area.top, 1, header.bin_count, counts.get());
        }
        // A dense piece leaves its last pixel's counts; a sparse one needs zeros.
        if (!made.Sparse()) std::fill_n(counts.get(), binCount, 0);
        pieces.Release();
    }
}

void SetImages(const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
               BcfWriter& writer) {
    for (std::size_t i = 0; i < planes.size(); ++i) writer.SetImage(int(i), planes[i], names.at(i));
}

void BcfExporter::Export(const SpectrumImageView& view, const ScanGeometry& geometry,
                         IMetadata* metadata, const std::vector<BcfImagePlane>& planes,
                         const std::vector<std::u16string>& names, bool compress,
                         Thread::JobContext& job) {
    const SpectrumHeader header = MakeSpectrumHeader(view);
    // A map the reader would refuse is refused before any work on it, its
    // header before the first pixel.
    CheckBcfScanSize(header.size.width, header.size.height);
    CheckBcfBinCount(header.bin_count);
    BcfWriter writer(outputPath_, header, geometry, 1, int(planes.size()), compress, metadata,
                     detFilePath_, libraryName_);
    writer.CheckHeaderFits(planes, names);
    for (std::size_t i = 0; i < planes.size(); ++i)
        CheckBcfImageSize("STEM image " + std::to_string(i + 1), planes[i].width, planes[i].height,
                          header.size.width, header.size.height);
    CopySpectrumRows(view, header, writer, job.Stages(), RowPieceReaders(job.Workers()));
    // The readers' blocks were freed into their threads' malloc arenas, which
    // the library's own threads can take over only once those threads ended.
    // Whole pellinor processes converting a 512 x 512 map of 4096 16-bit
    // channels from EMD to compressed BCF, medians of 6 alternating pairs on
    // a shared 8-core machine: peak 297 MB with this against 312 MB without
    // it, 13.0 s against 13.4 s.
    job.Stages().EndIdle();
    SetImages(planes, names, writer);
    writer.Save();
}

}  // namespace Norwel::Imaging::Spectrum
