#pragma once
// Lets the tests see a compressed image's cells as stored.

#include "imaging/spectrum/compressed_cell_table.h"
#include "imaging/spectrum/compressed_spectrum_image.h"

namespace Norwel::Imaging::Spectrum {

struct CompressedSpectrumImageTestAccess {
    // Call after a read, which writes the cache back.
    static const CompressedCellTable& Cells(const CompressedSpectrumImage& image) {
        return *image.cells_;
    }
};

}  // namespace Norwel::Imaging::Spectrum
