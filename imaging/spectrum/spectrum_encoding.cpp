/*
 * Out-of-line parts of the encoding dispatch: the shared throw for unknown encodings, and the
 * sample size taken from the dispatched type, for example 2 for UInt16.
 */
#include "imaging/spectrum/spectrum_encoding.h"

#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

void ThrowEncodingNotImplemented() {
    throw std::runtime_error("SWITCH_SPECTRUMENCODING: Encoding not implemented");
}

std::int32_t SpectrumEncodingSize(SpectrumEncoding encoding) {
    return DispatchEncoding(
        encoding, [](auto tag) { return std::int32_t(sizeof(typename decltype(tag)::type)); });
}

}  // namespace Norwel::Imaging::Spectrum
