// Builds a compressed spectrum image from arbitrary payload bytes and runs
// every read and write path over it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "imaging/spectrum/compressed_spectrum_image.h"

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

// The first four bytes pick the encoding, width (below 40), height (below 10) and bins (below 12);
// the rest is the cell payload. Every exception counts as a handled outcome, and each row read has
// its own try so that a damaged row does not stop the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const auto encoding = SpectrumEncoding(data[0] % 6);  // 5 is unknown
    const size_2d<int> shape{data[1] % 40, data[2] % 10};
    const int bins = data[3] % 12;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
    Thread::SingleThreadedPool pool;
    try {
        CompressedSpectrumImage image(pool, encoding, bins, shape, {}, &in);
        auto all = image.GetData({0, 0, shape.width, shape.height}, {0, bins}, nullptr);
        DynamicSparseMatrix m;
        for (int row = 0; row < shape.height; ++row) {
            try {
                image.GetRowBinMajor(row, m);
            } catch (const std::exception&) {
            }
            try {
                image.GetRowPixelMajor(pool, row, m);
            } catch (const std::exception&) {
            }
        }
        // Writes back everything read, then reads it again into the same block, which goes through
        // the cache and Flush.
        image.SetSlice({0, 0, shape.width, shape.height}, {0, bins}, all);
        image.GetData({0, 0, shape.width, shape.height}, {0, bins}, &all);
    } catch (const std::exception&) {
    }
    return 0;
}
