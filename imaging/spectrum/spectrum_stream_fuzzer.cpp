// Feeds arbitrary bytes to LoadSpectrumImage and reads what it builds.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/thread_pool.h"

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    Thread::SingleThreadedPool pool;
    try {
        std::unique_ptr<SpectrumImageView> image = LoadSpectrumImage(pool, is);
        const size_2d<int> s = image->GetSize();
        const std::int32_t bins = image->GetBinCount();
        // Read a row as the converter does, when the block stays small.
        if (s.height > 0 && std::int64_t(s.width) * bins <= (std::int64_t(1) << 18)) {
            dynamic_spectrum_image_ref row = image->GetData({0, 0, s.width, 1}, {0, bins}, nullptr);
            image->GetData({0, s.height - 1, s.width, s.height}, {0, bins}, &row);
            DynamicSparseMatrix m;
            image->GetRowPixelMajor(s.height - 1, m);
        }
        if (image->GetSerializedSize() <= std::int64_t(4) << 20) {
            std::ostringstream os;
            image->Write(os);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
