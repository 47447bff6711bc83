/*
 * Enumerations passed through the spectrum interfaces, each with a fixed 32-bit signed type. Every
 * enum runs without gaps from its first to its last enumerator; the server checks ranges against
 * those two ends only, so a value added in between or after must keep that true.
 */
#pragma once
// Enumerations of the maker's spectrum type library.

#include <cstdint>

namespace SpectrumLib {

enum SpectrumEncoding : std::int32_t {
    SpectrumEncoding_UInt8 = 0,
    SpectrumEncoding_UInt16 = 1,
    SpectrumEncoding_UInt32 = 2,
    // The server stores Float in 4 bytes per value, the same as UInt32.
    SpectrumEncoding_Float = 3,
    SpectrumEncoding_Double = 4,
};

enum SpectrumEELSDetectorType : std::int32_t {
    SpectrumEELSDetectorType_0 = 0,
    SpectrumEELSDetectorType_1 = 1,
    SpectrumEELSDetectorType_2 = 2,
};

enum SampleHolder : std::int32_t {
    SampleHolder_Default = 0,
    SampleHolder_DoubleTilt = 1,
    SampleHolder_Brisca = 2,
};

// Suffixes do not match values: SpectrumEdxDetectorPreset_6 is 5, and put_Preset accepts Unset
// through _6, that is 0 to 5.
enum SpectrumEdxDetectorPreset : std::int32_t {
    SpectrumEdxDetectorPreset_Unset = 0,
    SpectrumEdxDetectorPreset_0 = 1,
    SpectrumEdxDetectorPreset_1 = 2,
    SpectrumEdxDetectorPreset_2 = 3,
    SpectrumEdxDetectorPreset_3 = 4,
    SpectrumEdxDetectorPreset_6 = 5,
};

}  // namespace SpectrumLib
