#include "imaging/spectrum/compressed_spectrum_image.h"

#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

void CompressedSpectrumImage::AddEvents(const SpectrumEvent*, std::size_t) {
    throw std::logic_error("CompressedSpectrumImage::AddEvents: not available yet");
}

void CompressedSpectrumImage::RemoveEvents(const SpectrumEvent*, std::size_t) {
    throw std::logic_error("CompressedSpectrumImage::RemoveEvents: not available yet");
}

std::int64_t CompressedSpectrumImage::GetSerializedSize() {
    throw std::logic_error("CompressedSpectrumImage::GetSerializedSize: not available yet");
}

std::int64_t CompressedSpectrumImage::Write(char*, std::size_t) {
    throw std::logic_error("CompressedSpectrumImage::Write: not available yet");
}

std::int64_t CompressedSpectrumImage::Write(std::ostream&) {
    throw std::logic_error("CompressedSpectrumImage::Write: not available yet");
}

} // namespace Norwel::Imaging::Spectrum
