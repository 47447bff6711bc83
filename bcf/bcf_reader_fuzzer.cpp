// Fuzzes the whole read side from raw bytes: the container, the header, the
// image planes, the metadata objects and the pulse data decoded into COM
// spectrum images.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "bcf/bcf_reader.h"

using namespace Norwel::Imaging::Spectrum;

namespace {

struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
};

void Read(const uint8_t* data, size_t size) {
    // Small enough for the fuzzer's memory limit, large enough for real maps
    // of a few hundred pixels.
    BcfReaderLimits limits;
    limits.maxSpectrumImageBytes = std::uint64_t(64) << 20;
    BcfReader reader(MakeSfsMemoryView(data, size), BcfReadOptions{0, 2, 0}, limits);
    for (int i = 0; i < reader.GetSpectrumImageCount() && i < 4; ++i) {
        try {
            reader.GetSpectrumImage(i);
        } catch (const std::exception&) {
        }
    }
    for (int i = 0; i < reader.GetImageCount() && i < 4; ++i) reader.GetImage(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Apartment apartment;
    try {
        Read(data, size);
    } catch (const std::exception&) {
    } catch (const ATL::CAtlException&) {
    }
    return 0;
}
