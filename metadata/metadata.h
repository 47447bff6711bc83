/*
 * Gathers one value per section into Metadata, with the detectors held as owned polymorphic
 * entries. Because of those owned detectors the record is move-only, and the custom-property map
 * travels alongside. Required values are plain fields; values that may be absent are
 * std::optional. Each numbered enumeration is paired with an EnumTraits specialization that gives
 * its largest valid value and the name used in range messages. AnalyticalDetector's
 * SpectrumBeginEnergy is the one field that has no COM detector property behind it.
 */
#pragma once
// The converter's plain metadata record of one spectrum image or STEM image.
//
// Every section mirrors one section interface of the COM metadata server and
// declares its fields in the order of that interface's properties, so the
// position of a field (counted from 01) is the number of the property it
// carries.  Fields whose role is unknown are called PropertyNN after it.

#include "metadata/custom_property.h"
#include "metadata/value_types.h"
#include "platform/win32/win32.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Norwel::MetadataLib {

// Enumerations with numbered values: the record only needs their range.
enum class OperatingMode : int { Value0, Value1, Value2 };
enum class ProjectorMode : int { Value0, Value1, Value2 };
enum class ProbeMode : int { Value0, Value1, Value2 };
enum class AnalyticalDetectorProperty16 : int { Value0, Value1, Value2, Value3, Value4, Value5 };
enum class DarkGainCorrectionType : int { Value0, Value1, Value2, Value3 };
// Ten values, so its trait's max is 9.
enum class NeedleState : int {
    Value0,
    Value1,
    Value2,
    Value3,
    Value4,
    Value5,
    Value6,
    Value7,
    Value8,
    Value9
};

// Valid values of each enumeration are 0 to max; name is the enumeration as
// the range messages spell it ("Illegal " + name).
template <class E>
struct EnumTraits;
// Supplies max to a trait by inheritance. max must equal the last enumerator's value, for example
// 2 for Value2.
template <int Max>
struct EnumRange {
    static constexpr int max = Max;
};
// Each max below matches its enumeration's last value. An added enumerator needs this number
// raised, or it falls outside the declared valid range.
template <>
struct EnumTraits<OperatingMode> : EnumRange<2> {
    static constexpr const char* name = "Optics_OperatingMode";
};
template <>
struct EnumTraits<ProjectorMode> : EnumRange<2> {
    static constexpr const char* name = "Optics_ProjectorMode";
};
template <>
struct EnumTraits<ProbeMode> : EnumRange<2> {
    static constexpr const char* name = "Optics_ProbeMode";
};
template <>
struct EnumTraits<AnalyticalDetectorProperty16> : EnumRange<5> {
    static constexpr const char* name = "AnalyticalDetector_Property16";
};
template <>
struct EnumTraits<DarkGainCorrectionType> : EnumRange<3> {
    static constexpr const char* name = "ImagingDetector_DarkGainCorrectionType";
};
template <>
struct EnumTraits<NeedleState> : EnumRange<9> {
    static constexpr const char* name = "GasInjectionSystem_NeedleState";
};

// Texts are UTF-8.
using Text = std::string;
using OptionalText = std::optional<std::string>;

// Plain Text fields are required and are empty text when unset; OptionalText fields can be absent.
struct Identification {
    Text Property01;
    Text Property02;
    GUID Property03{};
    std::optional<GUID> Property04;
    OptionalText Property05;
    OptionalText Property06;
    OptionalText Property07;
    std::optional<TimePoint> Property08;
    OptionalText Property09;
    OptionalText Property10;
    OptionalText Property11;
    OptionalText Property12;
    OptionalText Property13;
};

struct Instrument {
    OptionalText Property01;
    OptionalText Property02;
    OptionalText Property03;
    OptionalText Property04;
    Text Property05;
    Text Property06;
    // Property 07 of its interface, named because its role is known.
    OptionalText MicroscopeModel;
    OptionalText Property08;
    Text Property09;
};

struct Acquisition {
    std::optional<TimePoint> Property01;
    TimePoint Property02;
    std::optional<GUID> Property03;
    Text Property04;
    OptionalText Property05;
    Text Property06;
};

struct OpticsItem {
    OptionalText Property01;
    int Property02 = 0;
    Text Property03;
    Text Property04;
    std::optional<double> Property05;
    std::optional<int> Property06;
    std::optional<FloatVector2D> Property07;
};

struct Optics {
    std::optional<double> Property01;
    std::optional<double> Property02;
    std::optional<double> Property03;
    std::optional<FloatVector2D> Property04;
    std::optional<FloatVector2D> Property05;
    // Property 06 of the optics interface.
    std::optional<double> AccelerationVoltage;  // volts
    std::optional<double> Property07;
    std::optional<int> Property08;
    std::optional<double> Property09;
    std::optional<double> Property10;
    std::optional<double> Property11;
    std::optional<double> Property12;
    std::optional<double> Property13;
    std::optional<double> Property14;
    std::optional<double> Property15;
    std::optional<double> Property16;
    std::optional<double> Property17;
    std::optional<double> Property18;
    std::optional<double> Property19;
    std::optional<double> Property20;
    std::optional<double> Property21;
    std::optional<double> Property22;
    std::optional<double> Property23;
    std::optional<double> Property24;
    std::optional<double> Property25;
    std::optional<double> Property26;
    std::optional<bool> Property27;
    OptionalText Property28;
    std::optional<double> Property29;
    // Property 30.
    std::optional<FloatVector2D> FullScanFieldOfView;  // metres, x and y
    std::optional<FloatVector2D> Property31;
    std::optional<double> Property32;
    std::optional<double> Property33;
    std::optional<FloatVector2D> Property34;
    std::optional<FloatVector2D> Property35;
    std::optional<FloatVector2D> Property36;
    std::optional<bool> Property37;
    std::optional<double> Property38;
    std::optional<FloatVector2D> Property39;
    std::optional<FloatVector2D> Property40;
    std::optional<FloatVector2D> Property41;
    std::optional<FloatVector2D> Property42;
    std::optional<FloatVector2D> Property43;
    std::optional<double> Property44;
    std::optional<double> Property45;
    std::optional<double> Property46;
    std::optional<double> Property47;
    // Property 48.
    std::optional<double> Magnification;
    Text Property49;
    // Sits at position 50 like any other field, so a collection counts as one property in the
    // numbering.
    std::vector<OpticsItem> OpticsItems;
    // The member has its enumeration's name, so the type is spelt with the MetadataLib::
    // qualification; naming it unqualified inside the class would change what the name means
    // within the class.
    MetadataLib::OperatingMode OperatingMode = MetadataLib::OperatingMode::Value0;
    Text Property52;
    OptionalText Property53;
    MetadataLib::ProjectorMode ProjectorMode = MetadataLib::ProjectorMode::Value0;
    std::optional<bool> Property55;
    Text Property56;
    Text Property57;
    MetadataLib::ProbeMode ProbeMode = MetadataLib::ProbeMode::Value0;
    std::optional<double> Property59;
    std::optional<double> Property60;
    std::optional<bool> Property61;
    std::optional<double> Property62;
    std::optional<double> Property63;
    std::optional<double> Property64;
    std::optional<FloatVector2D> Property65;
    std::optional<double> Property66;
};

struct AuxiliarySettingsA {
    std::optional<double> Property01;
    std::optional<double> Property02;
    std::optional<double> Property03;
    std::optional<double> Property04;
    std::optional<bool> Property05;
    std::optional<double> Property06;
    Text Property07;
};

struct Stage {
    // Property 01 and required, unlike the optional angles after it.
    FloatVector3D Position;
    std::optional<double> Tilt;  // radians
    std::optional<double> Property03;
    std::optional<double> Property04;
    OptionalText Property05;  // sample holder name
    std::optional<double> Property06;
    OptionalText Property07;
};

struct Scan {
    std::optional<double> Property01;
    // Required, with no absent state.
    Size2DInt Property02;
    // Fractions of the full field of view; absent means (0, 0, 1, 1).
    std::optional<RectangleFloat> ScanArea;
    std::optional<bool> Property04;
    std::optional<double> Property05;
    std::optional<int> Property06;
    std::optional<int> Property07;
    std::optional<double> Property08;
    std::optional<double> Property09;
    std::optional<double> Property10;
};

struct AuxiliarySettingsB {
    std::optional<double> Property01;
    Text Property02;
    std::optional<double> Property03;
    std::optional<double> Property04;
    std::optional<double> Property05;
    std::optional<double> Property06;
    std::optional<double> Property07;
};

struct ResultDescription {
    Text Property01;
    Text Property02;
    std::optional<Size2DFloat> Property03;
    std::optional<int> Property04;
    // Property 05.
    OptionalText DetectorName;
    OptionalText Property06;
    std::optional<double> Property07;
    std::optional<int> Property08;
    // Property 09.
    std::optional<Size2DFloat> PixelSize;  // metres
    OptionalText Property10;
    OptionalText Property11;
    std::optional<int> Property12;
    std::optional<int> Property13;
    std::optional<FloatVector2D> Property14;
    std::optional<double> Property15;
    OptionalText Property16;
    std::optional<int> Property17;
    std::optional<double> Property18;
    std::optional<double> Property19;
    std::optional<double> Property20;
    std::optional<double> Property21;
    std::optional<double> Property22;
    Text Property23;
    std::optional<int> Property24;
    std::optional<double> Property25;
    std::optional<double> Property26;
    std::optional<double> Property27;
    std::optional<double> Property28;
    std::optional<double> Property29;
    OptionalText Property30;
    std::optional<double> Property31;
    std::optional<double> Property32;
    std::optional<TransformationMatrix2D> Property33;
    std::optional<RectangleFloat> Property34;
};

struct Sample {
    std::optional<GUID> Property01;
    OptionalText Property02;
    OptionalText Property03;
    OptionalText Property04;
    OptionalText Property05;
};

struct GasInjectionSystemItem {
    std::optional<double> Property01;
    Text Property02;
};

struct GasInjectionSystem {
    std::optional<int> Property01;
    OptionalText Property02;
    std::optional<bool> Property03;
    std::optional<bool> Property04;
    // Required, and defaults to the enumeration's first value.
    MetadataLib::NeedleState NeedleState = MetadataLib::NeedleState::Value0;
    std::optional<double> Property06;
    // A collection holding property 07.
    std::vector<GasInjectionSystemItem> Property07;
};

// Base of the detector entries; the kind of a detector is its dynamic type.
struct Detector {
    // Declaring the virtual destructor would suppress the implicit move operations, so all five
    // are defaulted. The copies let a derived detector be copied whole, as
    // make_unique<AnalyticalDetector>(detector) does.
    Detector() = default;
    Detector(const Detector&) = default;
    Detector(Detector&&) = default;
    Detector& operator=(const Detector&) = default;
    Detector& operator=(Detector&&) = default;
    virtual ~Detector() = default;

    Text Name;  // also the name inside custom-property keys
    OptionalText Property02;
    std::optional<bool> Property03;
    std::optional<bool> Property04;  // selection flag
};

// Derived fields continue the numbering at 05, after the four base fields.
struct ScanningDetector : Detector {
    std::optional<double> Property05;
    OptionalText Property06;
    OptionalText Property07;
    std::optional<double> Property08;
    std::optional<double> Property09;
    std::optional<double> Property10;
    std::optional<double> Property11;
    std::optional<double> Property12;
    std::optional<double> Property13;
    std::optional<double> Property14;
    std::optional<double> Property15;
    std::optional<double> Property16;
    std::optional<double> Property17;
    std::optional<RangeFloat> Property18;
};

struct AnalyticalDetector : Detector {
    std::optional<double> Property05;
    std::optional<double> ElevationAngle;  // radians
    std::optional<double> AzimuthAngle;    // radians
    std::optional<double> Property08;
    std::optional<double> Dispersion;  // eV per channel
    std::optional<double> Property10;
    std::optional<double> Property11;
    std::optional<double> Property12;
    std::optional<double> Property13;
    std::optional<double> Property14;
    std::optional<Size2DFloat> Property15;
    // Required, and defaults to Value0.
    AnalyticalDetectorProperty16 Property16 = AnalyticalDetectorProperty16::Value0;
    std::optional<double> Property17;        // energy offset, eV
    std::optional<double> EnergyResolution;  // eV
    // No COM detector property: travels as the custom property
    // "Detectors[" + Name + "].SpectrumBeginEnergy".
    std::optional<int> SpectrumBeginEnergy;
};

struct ImagingDetectorItem {
    Text Property01;
    Text Property02;
};

// Property05, 07, 08 and 09 are required; the rest may be absent.
struct ImagingDetector : Detector {
    Text Property05;
    std::optional<double> Property06;
    Size2DInt Property07;
    RectangleInt Property08;
    double Property09 = 0.0;
    std::optional<double> Property10;
    std::optional<double> Property11;
    std::optional<double> Property12;
    // A collection holding property 13.
    std::vector<ImagingDetectorItem> Property13;
    MetadataLib::DarkGainCorrectionType DarkGainCorrectionType =
        MetadataLib::DarkGainCorrectionType::Value0;
    std::optional<FloatVector2D> Property15;
    std::optional<double> Property16;
};

using DetectorList = std::vector<std::unique_ptr<Detector>>;
using GasInjectionSystemList = std::vector<GasInjectionSystem>;

// Move-only, because DetectorList owns its entries through unique_ptr. The noexcept moves promise
// that moving a record never throws.
struct Metadata {
    Metadata() = default;
    Metadata(Metadata&&) noexcept = default;
    Metadata& operator=(Metadata&&) noexcept = default;
    Metadata(const Metadata&) = delete;
    Metadata& operator=(const Metadata&) = delete;
    ~Metadata() = default;

    MetadataLib::Identification Identification;
    MetadataLib::Instrument Instrument;
    MetadataLib::Acquisition Acquisition;
    MetadataLib::Optics Optics;
    MetadataLib::AuxiliarySettingsA AuxiliarySettingsA;
    MetadataLib::Stage Stage;
    MetadataLib::Scan Scan;
    MetadataLib::AuxiliarySettingsB AuxiliarySettingsB;
    MetadataLib::ResultDescription ResultDescription;
    DetectorList Detectors;  // never holds a null pointer
    MetadataLib::Sample Sample;
    GasInjectionSystemList GasInjectionSystems;
    // Keys may include an analytical detector's SpectrumBeginEnergy key. When writing to COM, the
    // detector's field wins under that key.
    CustomPropertyMap CustomProperties;
};

}  // namespace Norwel::MetadataLib
