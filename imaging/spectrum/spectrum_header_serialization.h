/*
 * Serialization functions for the spectrum header records, one per record, reached in nesting
 * order: SpectrumHeader, spectrum_info, SpectrumAcquisitionInfo, both Optionals, EDX and EELS,
 * then detector locations. The order of the ar calls in each function is the byte layout, so
 * reordering them breaks stored files. Fields that later class versions added come last, behind
 * version >= checks. A stream of an older version therefore leaves those fields as they were in
 * the target object. Optional and the EDX record split saving from loading, because their old
 * layouts differ from the one written today.
 */
#pragma once
// boost.serialization form of the spectrum header records, as EMD files
// store them. Every record carries class information; none is ever tracked,
// whatever else the program serializes, so no object ids reach the stream.
// The readers accept every older class version still found in stored files.

#include <boost/serialization/level.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <cstddef>
#include <vector>

#include "imaging/spectrum/spectrum_header.h"

namespace Norwel::Imaging::Spectrum::HeaderSerialization {

// Current class versions; the writer always writes these.
inline constexpr unsigned spectrum_header_version = 1;
inline constexpr unsigned spectrum_info_version = 1;
inline constexpr unsigned size_2d_version = 0;
inline constexpr unsigned acquisition_info_version = 4;
inline constexpr unsigned optional_version = 1;
// Version 7 stores the location list itself. Versions 4 to 6 store a list of azimuths with one
// shared elevation, and earlier versions store a single azimuth and elevation.
inline constexpr unsigned edx_version = 7;
inline constexpr unsigned eels_version = 2;
// Only version 1 locations store fields; a version 0 location reads nothing.
inline constexpr unsigned detector_location_version = 1;

// Used by Optional's loader to tell whether a version 0 Optional also carries an item version
// before its record.
template <class Archive>
unsigned LibraryVersion(const Archive& ar) {
    return static_cast<unsigned>(ar.get_library_version());
}

}  // namespace Norwel::Imaging::Spectrum::HeaderSerialization

namespace boost::serialization {

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::size_2d<int>& s, const unsigned /*version*/) {
    ar& s.width;
    ar& s.height;
}

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::Spectrum::SpectrumHeader& h,
               const unsigned /*version*/) {
    // The write order differs from the declaration order (bin_count first, size near the end). A
    // short read therefore fills bin_count and encoding before anything else.
    ar& h.bin_count;
    ar& h.encoding;
    ar& h.info;
    ar& h.size;
    ar& h.kind;
}

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::Spectrum::spectrum_info& i,
               const unsigned /*version*/) {
    // Offset comes before dispersion here, the reverse of the declaration.
    ar& i.offset;
    ar& i.dispersion;
    ar& i.end_energy;
    ar& i.acquisition;
}

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::Spectrum::SpectrumAcquisitionInfo& a,
               const unsigned version) {
    // These six are present in every version. Reading version 1 leaves quantity_d, sample_holder
    // and quantity_b untouched, so the caller's prior values survive.
    ar& a.quantity_a;
    ar& a.quantity_e;
    ar& a.quantity_f;
    ar& a.quantity_c;
    ar& a.edx;
    ar& a.eels;
    if (version >= 2) ar& a.quantity_d;
    if (version >= 3) ar& a.sample_holder;
    if (version >= 4) ar& a.quantity_b;
}

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::Spectrum::EelsSpectrumAcquisitionInfo& e,
               const unsigned version) {
    // detector_type follows the two quantities. A version 1 stream leaves quantity_c as it was.
    ar& e.quantity_b;
    ar& e.quantity_a;
    ar& e.detector_type;
    if (version >= 2) ar& e.quantity_c;
}

template <class Archive>
void serialize(Archive& ar,
               Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo::DetectorLocation& d,
               const unsigned version) {
    // A version 0 location reads nothing, so each element keeps whatever the vector load gave it.
    // The stored order interleaves incident_angle between quantity_a and quantity_b.
    if (version >= 1) {
        ar& d.quantity_a;
        ar& d.incident_angle;
        ar& d.quantity_b;
        ar& d.distance_to_sample;
        ar& d.quantity_c;
    }
}

// ---- Optional<T> ----------------------------------------------------------

template <class Archive, class T>
void save(Archive& ar, const Norwel::Imaging::Optional<T>& o, const unsigned /*version*/) {
    // An unset Optional costs only its flag; the record and its class information are written only
    // when it is set.
    const bool initialized = o.initialized;
    ar << initialized;
    if (initialized) ar << o.stored;
}

template <class Archive, class T>
void load(Archive& ar, Norwel::Imaging::Optional<T>& o, const unsigned version) {
    bool initialized = false;
    ar >> initialized;
    // An unset flag ends the read with reset, leaving stored otherwise as it was and reading no
    // record.
    if (!initialized) {
        o.reset();
        return;
    }
    // A version 0 Optional written by a library newer than version 3 also carries an item version
    // ahead of the record. It is read and discarded so the record starts at the right byte.
    if (version == 0 && Norwel::Imaging::Spectrum::HeaderSerialization::LibraryVersion(ar) > 3) {
        item_version_type item_version(0);
        ar >> item_version;
    }
    // When the target was unset, stored is rebuilt as T{} before reading. Fields the stream's
    // version lacks then take defaults rather than stale values. A target that was already set
    // keeps its own values for those fields.
    if (!o.initialized) {
        o.stored = T{};
        o.initialized = true;
    }
    ar >> o.stored;
}

template <class Archive, class T>
void serialize(Archive& ar, Norwel::Imaging::Optional<T>& o, const unsigned version) {
    // Sends writes to save and reads to load, each receiving the stream's class version.
    split_free(ar, o, version);
}

// ---- EdxSpectrumAcquisitionInfo -------------------------------------------

template <class Archive>
void save(Archive& ar, const Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo& e,
          const unsigned /*version*/) {
    // Always writes the version 7 layout. Its order must match the version 7 branch and the common
    // tail of load field for field.
    ar << e.detector_locations;
    ar << e.resolution_sigma;
    ar << e.quantity_g;
    ar << e.quantity_h;
    ar << e.integer_b;
    ar << e.quantity_a;
    ar << e.integer_c;
    ar << e.quantity_c;
    ar << e.acquisition_time;
    ar << e.fano_factor;
    ar << e.preset;
    ar << e.quantity_f;
    ar << e.quantity_e;
    ar << e.integer_a;
    ar << e.quantity_b;
    ar << e.quantity_d;
}

template <class Archive>
void load(Archive& ar, Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo& e,
          const unsigned version) {
    using Location = Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo::DetectorLocation;
    // Only the head of the record differs between versions. From quantity_g on, all versions share
    // one tail.
    if (version >= 7) {
        ar >> e.detector_locations;
        ar >> e.resolution_sigma;
    } else if (version >= 4) {
        // One azimuth per detector, one elevation shared by all.
        std::vector<double> azimuths;
        ar >> azimuths;
        ar >> e.resolution_sigma;
        double elevation = 0;
        ar >> elevation;
        // Existing elements are kept, and only their azimuth and elevation are overwritten; extra
        // elements are added as defaults. Azimuths {1.0, 2.0} with elevation 0.5 give locations
        // {0.5, 1.0, 0, 0, 0} and {0.5, 2.0, 0, 0, 0}.
        e.detector_locations.resize(azimuths.size(), Location{});
        for (std::size_t i = 0; i < azimuths.size(); ++i) {
            e.detector_locations[i].quantity_b = azimuths[i];
            e.detector_locations[i].quantity_a = elevation;
        }
    } else {
        // One detector's azimuth and elevation, read past: the location list stays as it was.
        double azimuth = 0;
        double elevation = 0;
        ar >> azimuth;
        ar >> e.resolution_sigma;
        ar >> elevation;
    }
    // Fields present since the oldest version, in their stored order.
    ar >> e.quantity_g;
    ar >> e.quantity_h;
    ar >> e.integer_b;
    ar >> e.quantity_a;
    ar >> e.integer_c;
    ar >> e.quantity_c;
    ar >> e.acquisition_time;
    // Versions 1 to 4 stop early. Fields they lack keep the object's values, which after
    // Optional's rebuild are the defaults, such as fano_factor 0.112 and Preset0.
    if (version >= 2) ar >> e.fano_factor;
    if (version >= 3) ar >> e.preset;
    if (version >= 5) {
        ar >> e.quantity_f;
        ar >> e.quantity_e;
    }
    if (version >= 6) {
        ar >> e.integer_a;
        ar >> e.quantity_b;
        ar >> e.quantity_d;
    }
}

template <class Archive>
void serialize(Archive& ar, Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo& e,
               const unsigned version) {
    split_free(ar, e, version);
}

}  // namespace boost::serialization

// The stored version passes to the functions above, whose checks are all version >=. A stream
// carrying a higher number than these is read with the current layout.
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::SpectrumHeader,
                    Norwel::Imaging::Spectrum::HeaderSerialization::spectrum_header_version)
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::spectrum_info,
                    Norwel::Imaging::Spectrum::HeaderSerialization::spectrum_info_version)
BOOST_CLASS_VERSION(Norwel::Imaging::size_2d<int>,
                    Norwel::Imaging::Spectrum::HeaderSerialization::size_2d_version)
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::SpectrumAcquisitionInfo,
                    Norwel::Imaging::Spectrum::HeaderSerialization::acquisition_info_version)
BOOST_CLASS_VERSION(
    Norwel::Imaging::Optional<Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo>,
    Norwel::Imaging::Spectrum::HeaderSerialization::optional_version)
BOOST_CLASS_VERSION(
    Norwel::Imaging::Optional<Norwel::Imaging::Spectrum::EelsSpectrumAcquisitionInfo>,
    Norwel::Imaging::Spectrum::HeaderSerialization::optional_version)
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo,
                    Norwel::Imaging::Spectrum::HeaderSerialization::edx_version)
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::EelsSpectrumAcquisitionInfo,
                    Norwel::Imaging::Spectrum::HeaderSerialization::eels_version)
BOOST_CLASS_VERSION(Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo::DetectorLocation,
                    Norwel::Imaging::Spectrum::HeaderSerialization::detector_location_version)

BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::SpectrumHeader, boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::spectrum_info, boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::size_2d<int>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::SpectrumAcquisitionInfo,
                     boost::serialization::track_never)
BOOST_CLASS_TRACKING(
    Norwel::Imaging::Optional<Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo>,
    boost::serialization::track_never)
BOOST_CLASS_TRACKING(
    Norwel::Imaging::Optional<Norwel::Imaging::Spectrum::EelsSpectrumAcquisitionInfo>,
    boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo,
                     boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::EelsSpectrumAcquisitionInfo,
                     boost::serialization::track_never)
BOOST_CLASS_TRACKING(Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo::DetectorLocation,
                     boost::serialization::track_never)
BOOST_CLASS_TRACKING(
    std::vector<Norwel::Imaging::Spectrum::EdxSpectrumAcquisitionInfo::DetectorLocation>,
    boost::serialization::track_never)
