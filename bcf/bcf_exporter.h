#pragma once
// Turns a spectrum image held in memory and its STEM images into one .bcf map
// through BcfWriter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bcf/bcf_writer.h"
#include "imaging/spectrum/spectrum_image_view.h"
#include "imaging/thread/job_context.h"

namespace Norwel::Imaging::Spectrum {

class BcfExporter {
public:
    BcfExporter(std::u16string outputPath, std::u16string detFilePath,
                std::u16string libraryName = kDataGenerationLibrary);

    // Writes the map: header from the view, spectra row by row, the planes
    // (name i belongs to plane i), then saves.  An existing output is
    // replaced once the new file is complete.  The rows are read on
    // RowPieceReaders(job.Workers()) of the job's stage threads, whose idle
    // threads end before the library saves.
    void Export(const SpectrumImageView& view, const ScanGeometry& geometry, IMetadata* metadata,
                const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
                bool compress, Thread::JobContext& job);

private:
    std::u16string outputPath_;
    std::u16string detFilePath_;
    std::u16string libraryName_;
};

// The map header of a view: size, bins, encoding and spectrum info; kind map.
SpectrumHeader MakeSpectrumHeader(const SpectrumImageView& view);

// Bytes one piece of a row may take, each value counted as at least the
// 4 bytes of the library's count: a row of 512 pixels of 4096 bins is one
// piece.
inline constexpr std::uint64_t kRowPieceBytes = std::uint64_t(8) << 20;
// Values held ahead of the library calls, in bytes (their channels with
// counts take at most as much again), and the most threads that read pieces:
// the library's calls on one thread set the pace, and a reader turns out a
// row in about the time the library takes it.
inline constexpr std::size_t kRowPiecesAheadBytes = std::size_t(32) << 20;
inline constexpr std::size_t kMaxRowPieceWorkers = 4;

// Threads that read pieces in a job of jobWorkers workers: half of them, as
// the library encodes on threads of its own meanwhile, from 1 to
// kMaxRowPieceWorkers.
std::size_t RowPieceReaders(std::size_t jobWorkers);

// Rows cut into pieces of at most kRowPieceBytes (at least one pixel), so
// that no row needs to fit in memory whole.  Piece i is piece i % perRow of
// row i / perRow.
struct RowPieces {
    std::int32_t pixels = 0;  // of every piece but perhaps each row's last
    std::int32_t perRow = 0;
    std::int64_t count = 0;

    SpectrumArea Area(std::int64_t piece, std::int32_t width) const;
};

RowPieces PlanRowPieces(size_2d<int> size, std::int32_t binCount, SpectrumEncoding encoding);

// Hands every pixel of the view to the writer in row order.  Stage threads
// read the rows in pieces ahead of the library calls, at most
// kRowPiecesAheadBytes of them (two pieces at least) and find each pixel's
// channels with counts; this thread turns each pixel into counts and calls
// the library.  readers is how many stage threads read, from 1 to
// kMaxRowPieceWorkers.
void CopySpectrumRows(const SpectrumImageView& view, const SpectrumHeader& header,
                      BcfWriter& writer, Thread::StageThreads& stages, std::size_t readers);

// Sets plane i with name i, in order.
void SetImages(const std::vector<BcfImagePlane>& planes, const std::vector<std::u16string>& names,
               BcfWriter& writer);

}  // namespace Norwel::Imaging::Spectrum
