// Feeds arbitrary bytes to LoadSpectrumImage, from a stream and from memory,
// and reads what it builds.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/spectrum_stream.h"
#include "imaging/thread/thread_pool.h"

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

namespace {

// Whether the bytes load when they are in memory: read through a
// MemoryReadBuffer, and handed over whole.
bool LoadsFromMemory(const char* bytes, std::size_t size, Thread::ThreadPool& pool) {
    bool buffered = true;
    try {
        MemoryReadBuffer buffer(bytes, size);
        std::istream in(&buffer);
        LoadSpectrumImage(pool, in);
    } catch (const std::exception&) {
        buffered = false;
    }
    bool whole = true;
    try {
        LoadSpectrumImage(pool, std::vector<char>(bytes, bytes + size));
    } catch (const std::exception&) {
        whole = false;
    }
    // Every way of reading the same bytes agrees.
    if (buffered != whole) __builtin_trap();
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
    Thread::SingleThreadedPool pool;
    const bool fromMemory = LoadsFromMemory(reinterpret_cast<const char*>(data), size, pool);
    std::unique_ptr<SpectrumImageView> image;
    try {
        image = LoadSpectrumImage(pool, is);
    } catch (const std::exception&) {
    }
    if ((image != nullptr) != fromMemory) __builtin_trap();
    if (!image) return 0;
    try {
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
