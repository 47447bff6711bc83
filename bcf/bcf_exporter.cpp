#include "bcf/bcf_exporter.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bcf/ordered_pieces.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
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

}  // namespace

void CopySpectrumRows(const SpectrumImageView& view, const SpectrumHeader& header,
                      BcfWriter& writer) {
    const RowPieces plan = PlanRowPieces(header.size, header.bin_count, header.encoding);
    if (plan.count == 0) return;
    // Reading changes nothing in the image; the view's data access is not
    // declared const.
    const PieceReader reader(const_cast<SpectrumImageView&>(view));
    const BinRange bins{0, header.bin_count};
    const std::size_t binCount = std::size_t(std::max(header.bin_count, 0));
    const std::size_t pieceBytes =
        std::size_t(plan.pixels) * binCount * std::size_t(SpectrumEncodingSize(header.encoding));
    // The library encodes on threads of its own meanwhile: half the cores
    // read.
    const std::size_t workers =
        std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxRowPieceWorkers);
    // Two pieces per worker keep the workers busy while the library takes
    // one, as far as the bytes held ahead allow.
    const std::size_t slots = std::clamp<std::size_t>(
        kRowPiecesAheadBytes / std::max<std::size_t>(pieceBytes, 1), 2, 2 * workers);
    // One block per slot, reused for every piece it holds.
    std::vector<dynamic_spectrum_image_ref> blocks(slots);
    const std::int32_t width = header.size.width;
    // A row's narrower last piece is read as wide as the others, ending at
    // the row's end, so that every block keeps its size.
    auto readArea = [&](std::int64_t piece) {
        SpectrumArea area = plan.Area(piece, width);
        area.left = std::max(0, area.right - plan.pixels);
        return area;
    };
    OrderedPieces pieces(
        plan.count, workers, slots, [&](std::int64_t piece, std::size_t slot, std::size_t) {
            dynamic_spectrum_image_ref& block = blocks[slot];
            block = reader.Read(readArea(piece), bins, block.data ? &block : nullptr);
        });
    // One pixel's counts at a time: they stay in the nearest cache, where
    // the library reads them.  Fresh memory, written before it is read.
    const auto counts = std::make_unique_for_overwrite<std::int32_t[]>(binCount);
    // The library takes the pixels in order on this thread.
    for (std::int64_t piece = 0; piece < plan.count; ++piece) {
        const std::size_t slot = pieces.Next();
        const SpectrumArea area = plan.Area(piece, width);
        const std::int32_t offset = area.left - readArea(piece).left;
        for (std::int32_t x = area.left; x < area.right; ++x) {
            ToLibraryCounts(blocks[slot], offset + x - area.left, 0, 1, x, area.top, counts.get());
            writer.AddPixelCounts(x, area.top, 1, header.bin_count, counts.get());
        }
        pieces.Release();
    }
}

void SetImages(const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
               BcfWriter& writer) {
    for (std::size_t i = 0; i < planes.size(); ++i) writer.SetImage(int(i), planes[i], names.at(i));
}

void BcfExporter::Export(const SpectrumImageView& view, const ScanGeometry& geometry,
                         IMetadata* metadata, const std::vector<BcfImagePlane>& planes,
                         const std::vector<std::u16string>& names, bool compress) {
    const SpectrumHeader header = MakeSpectrumHeader(view);
    BcfWriter writer(outputPath_, header, geometry, 1, int(planes.size()), compress, metadata,
                     detFilePath_, libraryName_);
    CopySpectrumRows(view, header, writer);
    SetImages(planes, names, writer);
    writer.Save();
}

}  // namespace Norwel::Imaging::Spectrum
