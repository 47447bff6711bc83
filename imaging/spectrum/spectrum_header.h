/*
 * Plain value records describing one spectrum image, plus a small Optional wrapper used for the
 * EDX and EELS parts. SpectrumHeader is the root: it holds the scan size, bin count, element
 * encoding, spectrum kind and a spectrum_info. spectrum_info holds the energy axis and one
 * SpectrumAcquisitionInfo, which in turn holds each detector record inside an Optional. Every
 * record defaults each field and defaults equality. Readers can therefore compare whole headers
 * field by field, and any field a stream does not supply keeps its default.
 */
#pragma once
// Value records that describe a spectrum image: scan size, bins, element
// type, calibration and acquisition details.

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "imaging/spectrum/spectrum_encoding.h"

namespace Norwel::Imaging {

template <typename T>
struct size_2d {
    T width{};
    T height{};

    friend bool operator==(const size_2d&, const size_2d&) = default;
};

// A value that may be unset.  The stored value always exists (default
// constructed) so that an unset record still carries its defaults.
template <typename T>
struct Optional {
    // False until set_value or operator= runs; the constructor and reset leave it false.
    bool initialized = false;
    // Always holds a T, even while unset, so default values stay inspectable and a load can read
    // into it in place.
    T stored{};

    bool has_value() const noexcept { return initialized; }

    // Both overloads go through check, so reading an unset value throws std::runtime_error instead
    // of returning the default-constructed stored value.
    T& value() {
        check();
        return stored;
    }
    const T& value() const {
        check();
        return stored;
    }

    // Copies first and only then marks the value set. operator= below does the same, so assigning
    // a T to an Optional sets it.
    void set_value(const T& v) {
        stored = v;
        initialized = true;
    }
    Optional& operator=(const T& v) {
        set_value(v);
        return *this;
    }

    // Defined at the end of this header, after the Spectrum records, because its body names
    // EdxSpectrumAcquisitionInfo.
    void reset();

    // Compares initialized and then stored. Two unset values are therefore equal only if their
    // stored contents also match.
    friend bool operator==(const Optional&, const Optional&) = default;

private:
    void check() const {
        if (!initialized) throw std::runtime_error("Dereferenced empty optional value");
    }
};

}  // namespace Norwel::Imaging

namespace Norwel::Imaging::Spectrum {

struct SampleHolder {
    enum type : std::int32_t { Default = 0, DoubleTilt = 1, Brisca = 2 };
};

struct EdxDetectorPreset {
    enum type : std::int32_t {
        Unset = -1,
        Preset0 = 0,
        Preset1 = 1,
        Preset2 = 2,
        Preset3 = 3,
        Preset6 = 6,
    };
};

enum SpectrumEELSDetectorType : std::int32_t {
    SpectrumEELSDetectorType0 = 0,
    SpectrumEELSDetectorType1 = 1,
    SpectrumEELSDetectorType2 = 2,
};

enum SpectrumKind : std::int32_t {
    Unset = -1,
    SingleSpectrum = 0,
    Profile = 1,
    Map = 2,
};

struct EdxSpectrumAcquisitionInfo {
    struct DetectorLocation {
        double quantity_a = 0;          // elevation, rad
        double quantity_b = 0;          // azimuth, rad
        double incident_angle = 0;      // rad
        double distance_to_sample = 0;  // m
        double quantity_c = 0;

        friend bool operator==(const DetectorLocation&, const DetectorLocation&) = default;
    };

    double acquisition_time = 0;
    double quantity_a = 0;
    std::int64_t integer_a = 0;
    std::int64_t integer_b = 0;
    std::int64_t integer_c = 0;
    double quantity_b = 0;
    double quantity_c = 0;
    double quantity_d = 0;
    double quantity_e = 0;
    double quantity_f = 0;
    std::int32_t detector_variant = 0;  // not archived
    double resolution_sigma = 28.6;     // eV
    double fano_factor = 0.112;
    double quantity_g = 0;
    double quantity_h = 0.8;
    EdxDetectorPreset::type preset = EdxDetectorPreset::Preset0;
    // A default record holds exactly one location with all zeros. Optional::reset empties this
    // list, and older stream versions that store no locations leave it as it is.
    std::vector<DetectorLocation> detector_locations{DetectorLocation{}};
    double family_constant_a = 0;  // not archived
    double family_constant_b = 0;  // not archived
    double family_constant_c = 0;  // not archived

    friend bool operator==(const EdxSpectrumAcquisitionInfo&,
                           const EdxSpectrumAcquisitionInfo&) = default;
};

struct EelsSpectrumAcquisitionInfo {
    SpectrumEELSDetectorType detector_type = SpectrumEELSDetectorType0;
    double quantity_a = 0;
    double quantity_b = 0;
    double quantity_c = 0;

    friend bool operator==(const EelsSpectrumAcquisitionInfo&,
                           const EelsSpectrumAcquisitionInfo&) = default;
};

struct SpectrumAcquisitionInfo {
    double quantity_a = 0;  // acceleration voltage, V
    double quantity_b = 0;
    double quantity_c = 0;
    double quantity_d = 0;
    double quantity_e = 0;  // stage tilt
    double quantity_f = 0;
    SampleHolder::type sample_holder = SampleHolder::Default;
    Optional<EdxSpectrumAcquisitionInfo> edx;
    Optional<EelsSpectrumAcquisitionInfo> eels;

    friend bool operator==(const SpectrumAcquisitionInfo&,
                           const SpectrumAcquisitionInfo&) = default;
};

struct spectrum_info {
    double dispersion = 0;  // eV per bin
    double offset = 0;      // eV of bin 0
    // Stored, not computed: nothing here recomputes it when bin_count or dispersion change. The
    // test header keeps 0 + 4096 × 10 = 40960.
    double end_energy = 0;  // offset + bin_count * dispersion
    SpectrumAcquisitionInfo acquisition;

    friend bool operator==(const spectrum_info&, const spectrum_info&) = default;
};

struct SpectrumHeader {
    size_2d<int> size;
    std::int32_t bin_count = 0;
    SpectrumEncoding encoding = SpectrumEncoding(0);
    spectrum_info info;
    // Kept as a plain int32 holding a SpectrumKind value. Unset (-1) stays when a read stops
    // before this field.
    std::int32_t kind = SpectrumKind::Unset;

    friend bool operator==(const SpectrumHeader&, const SpectrumHeader&) = default;
};

}  // namespace Norwel::Imaging::Spectrum

namespace Norwel::Imaging {

template <typename T>
void Optional<T>::reset() {
    // Clears only the flag: every other stored field keeps its value. For the EDX record the
    // location list is also emptied, so an unset EDX part holds no locations.
    initialized = false;
    if constexpr (std::is_same_v<T, Spectrum::EdxSpectrumAcquisitionInfo>)
        stored.detector_locations.clear();
}

}  // namespace Norwel::Imaging
