/*
 * Pairs each field of the metadata record and of its value types with a printable name and a
 * pointer to member, one FieldsOf specialization per structure, and keeps each list as a constexpr
 * tuple. ForEachField unpacks a list and calls a visitor once per entry, so the visitor can reach
 * obj.*field.member and label it with field.name. HasFields tells a visitor whether a type has a
 * list and should be walked into. That is how a walk recurses from Metadata through its sections
 * down to leaf values. A structure only takes part once its specialization is visible; FieldCount
 * gives the length of its list.
 */
#pragma once
// Field lists of the metadata record and its value types, in declaration
// order (which is the COM property order).  One list drives every generic
// walk over the record, such as the test helpers that fill and compare records.

#include "metadata/metadata.h"

#include <cstddef>
#include <tuple>

namespace Norwel::MetadataLib {

// Names one field of S by two things: the text used in printed paths, and the member pointer used
// to reach the field. T is deduced per entry, so the entries of one structure usually differ in
// type. That is why each list is a std::tuple walked by a fold rather than an array walked by a
// loop.
template <class S, class T>
struct FieldRef {
    // Every list passes a string literal here, so the pointer stays valid for the whole program;
    // FieldRef stores only the pointer.
    const char* name;
    // Reached as object.*member or pointer->*member. One pointer serves every object of S, so a
    // single constant list covers all records.
    T S::*member;
};

// Deduces S and T from the member pointer, so an entry needs only a name and &S::field. A member
// inherited from a base has type T Base::*, so naming it through a derived class would deduce S as
// the base rather than the derived class.
template <class S, class T>
constexpr FieldRef<S, T> Field(const char* name, T S::*member) {
    return {name, member};
}

// FieldsOf<S>::name is the structure's name, FieldsOf<S>::list its own fields
// (a detector class lists only what it adds to Detector).
template <class S>
struct FieldsOf;

// Leaf vector types carry lists too, so a walk that recurses on HasFields reports x and y as
// separate leaves. A difference path such as Optics.OpticsItems[1].Property07.y ends in one of
// these names.
template <>
struct FieldsOf<FloatVector2D> {
    // Spelled exactly as the C++ type, as in every specialization here.
    static constexpr const char* name = "FloatVector2D";
    // Both parts of each entry, a literal and a member pointer, are constant expressions. That is
    // what lets the whole tuple be a static constexpr member defined inside the class.
    static constexpr auto list =
        std::make_tuple(Field("x", &FloatVector2D::x), Field("y", &FloatVector2D::y));
};

// Three entries, x, y and z, in that order.
template <>
struct FieldsOf<FloatVector3D> {
    static constexpr const char* name = "FloatVector3D";
    static constexpr auto list =
        std::make_tuple(Field("x", &FloatVector3D::x), Field("y", &FloatVector3D::y),
                        Field("z", &FloatVector3D::z));
};

// Float and integer sizes have separate lists with the same names. A walk picks the list from the
// static type, so both kinds print width and height.
template <>
struct FieldsOf<Size2DFloat> {
    static constexpr const char* name = "Size2DFloat";
    static constexpr auto list =
        std::make_tuple(Field("width", &Size2DFloat::width), Field("height", &Size2DFloat::height));
};

template <>
struct FieldsOf<Size2DInt> {
    static constexpr const char* name = "Size2DInt";
    static constexpr auto list =
        std::make_tuple(Field("width", &Size2DInt::width), Field("height", &Size2DInt::height));
};

// Four entries in the order left, top, right, bottom. A walk reports a differing left or top
// before a differing right or bottom.
template <>
struct FieldsOf<RectangleFloat> {
    static constexpr const char* name = "RectangleFloat";
    static constexpr auto list = std::make_tuple(
        Field("left", &RectangleFloat::left), Field("top", &RectangleFloat::top),
        Field("right", &RectangleFloat::right), Field("bottom", &RectangleFloat::bottom));
};

// Same names and order as RectangleFloat, for the integer members.
template <>
struct FieldsOf<RectangleInt> {
    static constexpr const char* name = "RectangleInt";
    static constexpr auto list = std::make_tuple(
        Field("left", &RectangleInt::left), Field("top", &RectangleInt::top),
        Field("right", &RectangleInt::right), Field("bottom", &RectangleInt::bottom));
};

// Two entries, begin then end.
template <>
struct FieldsOf<RangeFloat> {
    static constexpr const char* name = "RangeFloat";
    static constexpr auto list =
        std::make_tuple(Field("begin", &RangeFloat::begin), Field("end", &RangeFloat::end));
};

// Six entries: the four m entries, then offsetX and offsetY. When a value of this shape differs,
// the difference path ends in one of these names.
template <>
struct FieldsOf<TransformationMatrix2D> {
    static constexpr const char* name = "TransformationMatrix2D";
    static constexpr auto list = std::make_tuple(
        Field("m11", &TransformationMatrix2D::m11), Field("m12", &TransformationMatrix2D::m12),
        Field("m21", &TransformationMatrix2D::m21), Field("m22", &TransformationMatrix2D::m22),
        Field("offsetX", &TransformationMatrix2D::offsetX),
        Field("offsetY", &TransformationMatrix2D::offsetY));
};

// Thirteen entries, Property01 to Property13, which is the count the layout test expects.
// Metadata's list names this section first, so it is read and compared before any other.
template <>
struct FieldsOf<Identification> {
    static constexpr const char* name = "Identification";
    static constexpr auto list = std::make_tuple(Field("Property01", &Identification::Property01),
                                                 Field("Property02", &Identification::Property02),
                                                 Field("Property03", &Identification::Property03),
                                                 Field("Property04", &Identification::Property04),
                                                 Field("Property05", &Identification::Property05),
                                                 Field("Property06", &Identification::Property06),
                                                 Field("Property07", &Identification::Property07),
                                                 Field("Property08", &Identification::Property08),
                                                 Field("Property09", &Identification::Property09),
                                                 Field("Property10", &Identification::Property10),
                                                 Field("Property11", &Identification::Property11),
                                                 Field("Property12", &Identification::Property12),
                                                 Field("Property13", &Identification::Property13));
};

// Nine entries. The named field MicroscopeModel holds the seventh place, so the numbering still
// counts positions: Property06 comes before it and Property08 after.
template <>
struct FieldsOf<Instrument> {
    static constexpr const char* name = "Instrument";
    static constexpr auto list = std::make_tuple(
        Field("Property01", &Instrument::Property01), Field("Property02", &Instrument::Property02),
        Field("Property03", &Instrument::Property03), Field("Property04", &Instrument::Property04),
        Field("Property05", &Instrument::Property05), Field("Property06", &Instrument::Property06),
        Field("MicroscopeModel", &Instrument::MicroscopeModel),
        Field("Property08", &Instrument::Property08), Field("Property09", &Instrument::Property09));
};

// Six entries. Property02 holds a time value with no list of its own, so walks take it as a single
// leaf instead of descending into it.
template <>
struct FieldsOf<Acquisition> {
    static constexpr const char* name = "Acquisition";
    static constexpr auto list = std::make_tuple(Field("Property01", &Acquisition::Property01),
                                                 Field("Property02", &Acquisition::Property02),
                                                 Field("Property03", &Acquisition::Property03),
                                                 Field("Property04", &Acquisition::Property04),
                                                 Field("Property05", &Acquisition::Property05),
                                                 Field("Property06", &Acquisition::Property06));
};

// Seven entries. This is the element type of Optics::OpticsItems, so each element of that vector
// is walked with this list and its paths read OpticsItems[i] followed by the field name.
template <>
struct FieldsOf<OpticsItem> {
    static constexpr const char* name = "OpticsItem";
    static constexpr auto list = std::make_tuple(
        Field("Property01", &OpticsItem::Property01), Field("Property02", &OpticsItem::Property02),
        Field("Property03", &OpticsItem::Property03), Field("Property04", &OpticsItem::Property04),
        Field("Property05", &OpticsItem::Property05), Field("Property06", &OpticsItem::Property06),
        Field("Property07", &OpticsItem::Property07));
};

// The longest list, with 66 entries. Each named field keeps the place of the number it replaces:
// AccelerationVoltage is 6th, FullScanFieldOfView 30th, Magnification 48th, OpticsItems 50th,
// OperatingMode 51st, ProjectorMode 54th and ProbeMode 58th. The three mode fields are
// enumerations converted from integers 0 to 2 by ToOperatingMode, ToProjectorMode and ToProbeMode.
template <>
struct FieldsOf<Optics> {
    static constexpr const char* name = "Optics";
    static constexpr auto list = std::make_tuple(
        Field("Property01", &Optics::Property01), Field("Property02", &Optics::Property02),
        Field("Property03", &Optics::Property03), Field("Property04", &Optics::Property04),
        Field("Property05", &Optics::Property05),
        Field("AccelerationVoltage", &Optics::AccelerationVoltage),
        Field("Property07", &Optics::Property07), Field("Property08", &Optics::Property08),
        Field("Property09", &Optics::Property09), Field("Property10", &Optics::Property10),
        Field("Property11", &Optics::Property11), Field("Property12", &Optics::Property12),
        Field("Property13", &Optics::Property13), Field("Property14", &Optics::Property14),
        Field("Property15", &Optics::Property15), Field("Property16", &Optics::Property16),
        Field("Property17", &Optics::Property17), Field("Property18", &Optics::Property18),
        Field("Property19", &Optics::Property19), Field("Property20", &Optics::Property20),
        Field("Property21", &Optics::Property21), Field("Property22", &Optics::Property22),
        Field("Property23", &Optics::Property23), Field("Property24", &Optics::Property24),
        Field("Property25", &Optics::Property25), Field("Property26", &Optics::Property26),
        Field("Property27", &Optics::Property27), Field("Property28", &Optics::Property28),
        Field("Property29", &Optics::Property29),
        Field("FullScanFieldOfView", &Optics::FullScanFieldOfView),
        Field("Property31", &Optics::Property31), Field("Property32", &Optics::Property32),
        Field("Property33", &Optics::Property33), Field("Property34", &Optics::Property34),
        Field("Property35", &Optics::Property35), Field("Property36", &Optics::Property36),
        Field("Property37", &Optics::Property37), Field("Property38", &Optics::Property38),
        Field("Property39", &Optics::Property39), Field("Property40", &Optics::Property40),
        Field("Property41", &Optics::Property41), Field("Property42", &Optics::Property42),
        Field("Property43", &Optics::Property43), Field("Property44", &Optics::Property44),
        Field("Property45", &Optics::Property45), Field("Property46", &Optics::Property46),
        Field("Property47", &Optics::Property47), Field("Magnification", &Optics::Magnification),
        Field("Property49", &Optics::Property49), Field("OpticsItems", &Optics::OpticsItems),
        Field("OperatingMode", &Optics::OperatingMode), Field("Property52", &Optics::Property52),
        Field("Property53", &Optics::Property53), Field("ProjectorMode", &Optics::ProjectorMode),
        Field("Property55", &Optics::Property55), Field("Property56", &Optics::Property56),
        Field("Property57", &Optics::Property57), Field("ProbeMode", &Optics::ProbeMode),
        Field("Property59", &Optics::Property59), Field("Property60", &Optics::Property60),
        Field("Property61", &Optics::Property61), Field("Property62", &Optics::Property62),
        Field("Property63", &Optics::Property63), Field("Property64", &Optics::Property64),
        Field("Property65", &Optics::Property65), Field("Property66", &Optics::Property66));
};

// Seven entries, Property01 to Property07. AuxiliarySettingsB has a list of the same shape, but
// the two are distinct types with separate lists.
template <>
struct FieldsOf<AuxiliarySettingsA> {
    static constexpr const char* name = "AuxiliarySettingsA";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &AuxiliarySettingsA::Property01),
                        Field("Property02", &AuxiliarySettingsA::Property02),
                        Field("Property03", &AuxiliarySettingsA::Property03),
                        Field("Property04", &AuxiliarySettingsA::Property04),
                        Field("Property05", &AuxiliarySettingsA::Property05),
                        Field("Property06", &AuxiliarySettingsA::Property06),
                        Field("Property07", &AuxiliarySettingsA::Property07));
};

// Seven entries, led by Position and Tilt. Tilt is optional, and comparing records reports an
// emptied Tilt as "present != absent" instead of descending into it.
template <>
struct FieldsOf<Stage> {
    static constexpr const char* name = "Stage";
    static constexpr auto list = std::make_tuple(
        Field("Position", &Stage::Position), Field("Tilt", &Stage::Tilt),
        Field("Property03", &Stage::Property03), Field("Property04", &Stage::Property04),
        Field("Property05", &Stage::Property05), Field("Property06", &Stage::Property06),
        Field("Property07", &Stage::Property07));
};

// Ten entries, with ScanArea in third place.
template <>
struct FieldsOf<Scan> {
    static constexpr const char* name = "Scan";
    static constexpr auto list = std::make_tuple(
        Field("Property01", &Scan::Property01), Field("Property02", &Scan::Property02),
        Field("ScanArea", &Scan::ScanArea), Field("Property04", &Scan::Property04),
        Field("Property05", &Scan::Property05), Field("Property06", &Scan::Property06),
        Field("Property07", &Scan::Property07), Field("Property08", &Scan::Property08),
        Field("Property09", &Scan::Property09), Field("Property10", &Scan::Property10));
};

// Seven entries, Property01 to Property07, walked independently of AuxiliarySettingsA.
template <>
struct FieldsOf<AuxiliarySettingsB> {
    static constexpr const char* name = "AuxiliarySettingsB";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &AuxiliarySettingsB::Property01),
                        Field("Property02", &AuxiliarySettingsB::Property02),
                        Field("Property03", &AuxiliarySettingsB::Property03),
                        Field("Property04", &AuxiliarySettingsB::Property04),
                        Field("Property05", &AuxiliarySettingsB::Property05),
                        Field("Property06", &AuxiliarySettingsB::Property06),
                        Field("Property07", &AuxiliarySettingsB::Property07));
};

// 34 entries, with DetectorName fifth and PixelSize ninth. Property33 is optional and its value
// has an offsetY field. A difference inside it is reported as
// ResultDescription.Property33.offsetY, with the nested name appended.
template <>
struct FieldsOf<ResultDescription> {
    static constexpr const char* name = "ResultDescription";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &ResultDescription::Property01),
                        Field("Property02", &ResultDescription::Property02),
                        Field("Property03", &ResultDescription::Property03),
                        Field("Property04", &ResultDescription::Property04),
                        Field("DetectorName", &ResultDescription::DetectorName),
                        Field("Property06", &ResultDescription::Property06),
                        Field("Property07", &ResultDescription::Property07),
                        Field("Property08", &ResultDescription::Property08),
                        Field("PixelSize", &ResultDescription::PixelSize),
                        Field("Property10", &ResultDescription::Property10),
                        Field("Property11", &ResultDescription::Property11),
                        Field("Property12", &ResultDescription::Property12),
                        Field("Property13", &ResultDescription::Property13),
                        Field("Property14", &ResultDescription::Property14),
                        Field("Property15", &ResultDescription::Property15),
                        Field("Property16", &ResultDescription::Property16),
                        Field("Property17", &ResultDescription::Property17),
                        Field("Property18", &ResultDescription::Property18),
                        Field("Property19", &ResultDescription::Property19),
                        Field("Property20", &ResultDescription::Property20),
                        Field("Property21", &ResultDescription::Property21),
                        Field("Property22", &ResultDescription::Property22),
                        Field("Property23", &ResultDescription::Property23),
                        Field("Property24", &ResultDescription::Property24),
                        Field("Property25", &ResultDescription::Property25),
                        Field("Property26", &ResultDescription::Property26),
                        Field("Property27", &ResultDescription::Property27),
                        Field("Property28", &ResultDescription::Property28),
                        Field("Property29", &ResultDescription::Property29),
                        Field("Property30", &ResultDescription::Property30),
                        Field("Property31", &ResultDescription::Property31),
                        Field("Property32", &ResultDescription::Property32),
                        Field("Property33", &ResultDescription::Property33),
                        Field("Property34", &ResultDescription::Property34));
};

// Five entries, Property01 to Property05.
template <>
struct FieldsOf<Sample> {
    static constexpr const char* name = "Sample";
    static constexpr auto list = std::make_tuple(
        Field("Property01", &Sample::Property01), Field("Property02", &Sample::Property02),
        Field("Property03", &Sample::Property03), Field("Property04", &Sample::Property04),
        Field("Property05", &Sample::Property05));
};

// Two entries. A ConvertFromCom overload of its own reads these from the item interface.
template <>
struct FieldsOf<GasInjectionSystemItem> {
    static constexpr const char* name = "GasInjectionSystemItem";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &GasInjectionSystemItem::Property01),
                        Field("Property02", &GasInjectionSystemItem::Property02));
};

// Seven entries, with NeedleState fifth. Metadata::GasInjectionSystems holds these in a vector,
// and each system is walked with this list. Property07 is itself a list, so a change in its length
// is reported as "n elements != m".
template <>
struct FieldsOf<GasInjectionSystem> {
    static constexpr const char* name = "GasInjectionSystem";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &GasInjectionSystem::Property01),
                        Field("Property02", &GasInjectionSystem::Property02),
                        Field("Property03", &GasInjectionSystem::Property03),
                        Field("Property04", &GasInjectionSystem::Property04),
                        Field("NeedleState", &GasInjectionSystem::NeedleState),
                        Field("Property06", &GasInjectionSystem::Property06),
                        Field("Property07", &GasInjectionSystem::Property07));
};

// The four base entries shared by every detector kind, with Name first. Detectors live behind
// pointers, so a walk visits each one with this list and then with its kind's list. The numbering
// of the kind lists continues at Property05.
template <>
struct FieldsOf<Detector> {
    static constexpr const char* name = "Detector";
    static constexpr auto list = std::make_tuple(
        Field("Name", &Detector::Name), Field("Property02", &Detector::Property02),
        Field("Property03", &Detector::Property03), Field("Property04", &Detector::Property04));
};

// Fourteen entries, Property05 to Property18, continuing after Detector's four. The reader fills
// them from IScanningDetector after the base fields are read from the item.
template <>
struct FieldsOf<ScanningDetector> {
    static constexpr const char* name = "ScanningDetector";
    static constexpr auto list =
        std::make_tuple(Field("Property05", &ScanningDetector::Property05),
                        Field("Property06", &ScanningDetector::Property06),
                        Field("Property07", &ScanningDetector::Property07),
                        Field("Property08", &ScanningDetector::Property08),
                        Field("Property09", &ScanningDetector::Property09),
                        Field("Property10", &ScanningDetector::Property10),
                        Field("Property11", &ScanningDetector::Property11),
                        Field("Property12", &ScanningDetector::Property12),
                        Field("Property13", &ScanningDetector::Property13),
                        Field("Property14", &ScanningDetector::Property14),
                        Field("Property15", &ScanningDetector::Property15),
                        Field("Property16", &ScanningDetector::Property16),
                        Field("Property17", &ScanningDetector::Property17),
                        Field("Property18", &ScanningDetector::Property18));
};

// Fifteen entries. SpectrumBeginEnergy comes last and is set apart from the others. The detector
// reader assigns it from a custom integer property only after the rest of the record is read,
// because the property key is made from the detector record itself.
template <>
struct FieldsOf<AnalyticalDetector> {
    static constexpr const char* name = "AnalyticalDetector";
    static constexpr auto list =
        std::make_tuple(Field("Property05", &AnalyticalDetector::Property05),
                        Field("ElevationAngle", &AnalyticalDetector::ElevationAngle),
                        Field("AzimuthAngle", &AnalyticalDetector::AzimuthAngle),
                        Field("Property08", &AnalyticalDetector::Property08),
                        Field("Dispersion", &AnalyticalDetector::Dispersion),
                        Field("Property10", &AnalyticalDetector::Property10),
                        Field("Property11", &AnalyticalDetector::Property11),
                        Field("Property12", &AnalyticalDetector::Property12),
                        Field("Property13", &AnalyticalDetector::Property13),
                        Field("Property14", &AnalyticalDetector::Property14),
                        Field("Property15", &AnalyticalDetector::Property15),
                        Field("Property16", &AnalyticalDetector::Property16),
                        Field("Property17", &AnalyticalDetector::Property17),
                        Field("EnergyResolution", &AnalyticalDetector::EnergyResolution),
                        Field("SpectrumBeginEnergy", &AnalyticalDetector::SpectrumBeginEnergy));
};

// Two entries, Property01 and Property02.
template <>
struct FieldsOf<ImagingDetectorItem> {
    static constexpr const char* name = "ImagingDetectorItem";
    static constexpr auto list =
        std::make_tuple(Field("Property01", &ImagingDetectorItem::Property01),
                        Field("Property02", &ImagingDetectorItem::Property02));
};

// Twelve entries, Property05 to Property16, with DarkGainCorrectionType in the 14th place.
// Property13 is a list, so a walk visits it element by element, giving paths such as
// Property13[0].Property02.
template <>
struct FieldsOf<ImagingDetector> {
    static constexpr const char* name = "ImagingDetector";
    static constexpr auto list =
        std::make_tuple(Field("Property05", &ImagingDetector::Property05),
                        Field("Property06", &ImagingDetector::Property06),
                        Field("Property07", &ImagingDetector::Property07),
                        Field("Property08", &ImagingDetector::Property08),
                        Field("Property09", &ImagingDetector::Property09),
                        Field("Property10", &ImagingDetector::Property10),
                        Field("Property11", &ImagingDetector::Property11),
                        Field("Property12", &ImagingDetector::Property12),
                        Field("Property13", &ImagingDetector::Property13),
                        Field("DarkGainCorrectionType", &ImagingDetector::DarkGainCorrectionType),
                        Field("Property15", &ImagingDetector::Property15),
                        Field("Property16", &ImagingDetector::Property16));
};

// Thirteen sections. ConvertFromCom(IMetadata*) walks this list, so moving an entry also changes
// the order in which sections are read. Detectors and CustomProperties are a pointer list and a
// map with no lists of their own, so every walk needs dedicated overloads for them.
template <>
struct FieldsOf<Metadata> {
    static constexpr const char* name = "Metadata";
    static constexpr auto list = std::make_tuple(
        Field("Identification", &Metadata::Identification),
        Field("Instrument", &Metadata::Instrument), Field("Acquisition", &Metadata::Acquisition),
        Field("Optics", &Metadata::Optics),
        Field("AuxiliarySettingsA", &Metadata::AuxiliarySettingsA),
        Field("Stage", &Metadata::Stage), Field("Scan", &Metadata::Scan),
        Field("AuxiliarySettingsB", &Metadata::AuxiliarySettingsB),
        Field("ResultDescription", &Metadata::ResultDescription),
        Field("Detectors", &Metadata::Detectors), Field("Sample", &Metadata::Sample),
        Field("GasInjectionSystems", &Metadata::GasInjectionSystems),
        Field("CustomProperties", &Metadata::CustomProperties));
};

// Satisfied once a FieldsOf specialization with a list is visible. For a type without one, naming
// FieldsOf<S>::list is ill-formed inside the requires expression, so the concept yields false
// rather than a compile error.
template <class S>
concept HasFields = requires {
    FieldsOf<S>::list;
};

// Counts the tuple entries, meaning a structure's own fields; for a detector kind this leaves out
// Detector's four. Using it on a type without a list fails to compile.
template <class S>
constexpr std::size_t FieldCount = std::tuple_size_v<decltype(FieldsOf<S>::list)>;

// Calls f(field) for every field of S in declaration order.
template <class S, class F>
constexpr void ForEachField(F&& f) {
    // std::apply spreads the tuple into a pack, and the comma fold calls f on each entry left to
    // right. f must accept every FieldRef type in the list, so in practice it is a generic lambda;
    // it is called as an lvalue even when passed as an rvalue.
    std::apply([&](const auto&... field) { (f(field), ...); }, FieldsOf<S>::list);
}

}  // namespace Norwel::MetadataLib
