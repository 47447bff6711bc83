/*
 * Builds a spectrum_info from a COM metadata object. The constructor reads the optics values and
 * picks a sample holder, then ReadDetectors walks the detector collection. Every analytical
 * detector it keeps overwrites the calibration. Each selected one also appends a location with its
 * family constants and distance, and adds its counts, times and width into SelectedTotals.
 * StoreTotals then turns those totals into resolution, counts and mean times. End energy is
 * computed last, from whichever calibration was read last. Per-detector custom properties are
 * looked up by keys built from the detector's name, and any missing property leaves the existing
 * value in place.
 */
#include "bcf/eds_spectrum_info_builder.h"

#include <cmath>
#include <map>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/bcf_com_metadata.h"
#include "com_helpers/checked_cast.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
using ATL::CComQIPtr;
namespace Conv = ComHelp;

namespace {

// The table is built once, on the first call, as a function-local static. Lookups in it are exact
// and case-sensitive.
const std::map<std::u16string, std::u16string>& ConfigurationTable() {
    static const std::map<std::u16string, std::u16string> table{
        {u"7fbdbec3-c4f4-4ab3-addd-0658add03070", u"Ambrel"},
        {u"325320b2-a5ac-4b51-9545-0f760b839eee", u"Torvik100"},
        {u"a2139cf0-cf7b-4ccc-9a65-f2b2ab26ed6e", u"Torvik30"},
        {u"f4c0cbcb-fb36-49f3-ae96-6f9852f13c2e", u"Torvik60"},
        {u"3101e35a-08ec-4b3d-9108-6aa5d0e49281", u"HalvardG2"},
        {u"75150c5b-b388-4d31-82c4-c6f2fe23e26b", u"HalvardG2Lite"},
        {u"8832d7a6-3992-4ed6-b03c-7df74a723c83", u"Brisca"},
    };
    return table;
}

// Only A–Z are folded; every other code unit is returned unchanged, so the no-case comparisons
// below ignore case for ASCII letters only.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

// Tests for a prefix, ignoring case. For example, "halvardg2lite" starts with "HalvardG2" and
// gives true. An empty word matches any text.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view word) {
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (Lower(text[i]) != Lower(word[i])) return false;
    return true;
}

// Equal sizes plus a prefix test that spans the whole word amounts to full equality, ignoring
// case.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Each char is converted by value to one char16_t, with no multi-byte decoding.
std::u16string Widen(const std::string& narrow) {
    return std::u16string(narrow.begin(), narrow.end());
}

// Each row holds up to two configuration prefixes plus the values one family writes into the EDS
// info. A negative distance means the family supplies no distance.
struct FamilyConstants {
    const char16_t* words[2];
    EdxDetectorPreset::type preset;
    std::int32_t variant;
    double a, b, c;
    double distance;  // < 0: by microscope
};

// FamilyOf scans the rows in order and the first prefix that matches wins. So "HalvardG2Lite"
// takes the HalvardG2 row, "Torvik100" matches the third row through its second word, and
// "Torvik60" matches no row.
const FamilyConstants kFamilies[] = {
    {{u"HalvardG1", nullptr}, EdxDetectorPreset::Preset0, 0, 0.00588, 0.00588, 0.00294, -1},
    {{u"HalvardG2", nullptr}, EdxDetectorPreset::Preset0, 1, 0.00588, 0.00588, 0.00294, -1},
    {{u"Ambrel", u"Torvik100"}, EdxDetectorPreset::Preset0, 0, 0.01519, 0.00759, 0.003795, 0.00702},
    {{u"Brisca", nullptr}, EdxDetectorPreset::Preset0, 1, 0.014, 0.00815, 0.0025, 0.01033},
    {{u"Torvik30", nullptr}, EdxDetectorPreset::Preset3, 0, 0.00558, 0.00558, 0.00279, -1},
};

// Null word slots are skipped. The result points into the static array; null means no family.
const FamilyConstants* FamilyOf(const std::u16string& configuration) {
    for (const auto& f : kFamilies)
        for (const char16_t* w : f.words)
            if (w != nullptr && StartsWithNoCase(configuration, w)) return &f;
    return nullptr;
}

// One model must match exactly, while two others are matched as case-insensitive prefixes. Any
// other model gives 0.0, which becomes the starting distance of every new location.
double DefaultDistance(const std::string& model) {
    if (model == "Brontal") return 0.01242;
    const std::u16string m = Widen(model);
    if (StartsWithNoCase(m, u"Palvis") || StartsWithNoCase(m, u"Merrow")) return 0.01046;
    return 0.0;
}

// A null optional object gives the fallback directly; otherwise ValueOr decides, using the same
// fallback.
double Real(IOptionalFloat* v, double fallback) {
    return v ? Conv::ValueOr(v, fallback) : fallback;
}

std::u16string DetectorNameOf(IDetector* d) {
    ATL::CComBSTR name;
    Check(d->get_Name(&name));
    return std::u16string(name.View());
}

// The value under key, when the container has it.
bool GetCustom(ICustomProperties* custom, const std::u16string& key, VARIANT& out) {
    ATL::CComBSTR k(key);
    // The variant is initialised first, so the caller's variant is empty even when the lookup
    // fails.
    VariantInit(&out);
    if (SUCCEEDED(custom->GetValue(k, &out))) return true;
    // An absent property is no error; its error information must not
    // describe a later failure.
    Norwel::DiscardErrorInfo();
    return false;
}

// Accepts any value convertible to double. When the conversion fails, it returns false and out is
// left untouched.
bool GetCustomDouble(ICustomProperties* custom, const std::u16string& key, double& out) {
    ATL::CComVariant v;
    if (!GetCustom(custom, key, v)) return false;
    if (v.vt != VT_R8 && FAILED(v.ChangeType(VT_R8))) return false;
    out = v.dblVal;
    return true;
}

// The detectors in collection order with their names; named when one of them
// bears the result's detector name.
struct DetectorList {
    std::vector<CComPtr<IDetector>> items;
    std::vector<std::u16string> names;
    bool named = false;
};

// items[i] and names[i] describe the same detector. Here the name comparison is exact and
// case-sensitive, unlike the prefix checks on the result name.
DetectorList ListDetectors(IDetectors* detectors, int count, const std::u16string& resultName) {
    DetectorList list;
    for (int i = 0; i < count; ++i) {
        CComPtr<IDetector> d;
        Check(detectors->get_Item(unsigned(i), &d));
        list.names.push_back(DetectorNameOf(d));
        list.named = list.named || list.names.back() == resultName;
        list.items.push_back(d);
    }
    return list;
}

// The detector's own flag; a "Selected" entry keeps it only when it is a
// boolean true.
bool IsSelected(IDetector* d, ICustomProperties* custom, const std::u16string& name) {
    auto flag = GetObject(d, &IDetector::get_Property04);
    bool selected = flag ? Conv::ValueOr(flag.p, false) : false;
    ATL::CComVariant entry;
    // A missing "Selected" entry leaves the detector's flag as it is. A present entry can only
    // clear the flag, never set it.
    if (GetCustom(custom, MakeDetectorKey(name, u"Selected"), entry))
        selected = selected && entry.vt == VT_BOOL && entry.boolVal != VARIANT_FALSE;
    return selected;
}

// What the selected detectors add up to.
struct SelectedTotals {
    std::uint64_t countIn = 0;
    std::uint64_t countOut = 0;
    RunningMean timesA;
    RunningMean timesB;
    // Combined: width² weighted by each detector's out count. Otherwise: plain width², summed.
    double sumOfSquares = 0;
};

// Time x rate, truncated. Beyond the 64-bit range it saturates, and so do the
// sums below: no count can wrap round, and one too large for the record is
// refused when stored.
std::uint64_t CountOf(double time, double rate) {
    // A non-positive or NaN time or rate gives 0, because the comparison fails. For example, 2.5 ×
    // 1000 gives 2500.
    const double n = (rate > 0 && time > 0) ? time * rate : 0.0;
    // The literal rounds to 2^64 as a double. Anything at or above it saturates; anything smaller
    // is truncated, so 2500.9 becomes 2500.
    return n >= 18446744073709551615.0 ? ~std::uint64_t(0) : std::uint64_t(n);
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    // a > max − b is exactly the case where a + b would overflow. For example, a = max − 1 and b =
    // 5 give max.
    return a > ~std::uint64_t(0) - b ? ~std::uint64_t(0) : a + b;
}

// Counts, times and squared width of one selected detector: summed over the
// detectors when combined, else the counts of the last one.
void AddSelected(IAnalyticalDetector* a, double timeA, double timeB, bool combined,
                 double defaultWidth, SelectedTotals& totals) {
    const double rateIn = Real(GetObject(a, &IAnalyticalDetector::get_Property13), 0);
    const double rateOut = Real(GetObject(a, &IAnalyticalDetector::get_Property14), 0);
    const double width =
        Real(GetObject(a, &IAnalyticalDetector::get_EnergyResolution), defaultWidth);
    // Both counts use timeA. timeB only feeds the second mean.
    const std::uint64_t in = CountOf(timeA, rateIn), out = CountOf(timeA, rateOut);
    double square;
    if (combined) {
        totals.countIn = SaturatingAdd(totals.countIn, in);
        totals.countOut = SaturatingAdd(totals.countOut, out);
        // For example, width 0.1 with out 100 and width 0.2 with out 300 sum to 1 + 12 = 13.
        // StoreTotals divides by 400 and takes the root, giving about 0.180.
        square = width > 0 ? width * width * double(out) : 0.0;
    } else {
        // Counts are overwritten, so the last selected detector's counts survive. Squares still
        // add up, and StoreTotals takes their RMS over selectedCount.
        totals.countIn = in;
        totals.countOut = out;
        square = width > 0 ? width * width : 0.0;
    }
    // Both times are averaged over all selected detectors, in either mode.
    totals.timesA.Add(timeA);
    totals.timesB.Add(timeB);
    totals.sumOfSquares += square;
}

// Energy resolution, counts and times of the selected detectors into e; a
// count beyond the signed 64-bit range throws std::range_error.
void StoreTotals(const SelectedTotals& totals, bool combined, std::int32_t selectedCount,
                 EdxSpectrumAcquisitionInfo& e) {
    // With no positive width, resolution_sigma keeps its current value, which is also the default
    // width passed to AddSelected.
    if (totals.sumOfSquares > 0) {
        if (combined) {
            if (totals.countOut > 0)
                e.resolution_sigma = std::sqrt(totals.sumOfSquares / double(totals.countOut));
        } else if (selectedCount > 0) {
            e.resolution_sigma = std::sqrt(totals.sumOfSquares / double(selectedCount));
        }
    }
    e.integer_b += Norwel::checked_cast<std::int64_t>(totals.countIn);
    e.integer_c += Norwel::checked_cast<std::int64_t>(totals.countOut);
    e.acquisition_time = totals.timesA.Mean();
    // Combined: time × min(out, in) / in. For example, time 10 with in 1000 and out 800 gives 8;
    // with in 0 the time is kept.
    e.quantity_a = combined ? ScaleByRatio(e.acquisition_time, std::uint64_t(e.integer_c),
                                           std::uint64_t(e.integer_b))
                            : totals.timesB.Mean();
}

}  // namespace

// The pointer refers into the static table and stays valid for the program's life.
const std::u16string* FindDetectorConfiguration(const std::u16string& id) {
    const auto& table = ConfigurationTable();
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

std::u16string EdsSpectrumInfoBuilder::GetDetectorConfiguration(IMetadata* metadata,
                                                                IDetector* detector) {
    std::u16string result = DetectorNameOf(detector);
    auto custom = GetChild(metadata, &IMetadata::get_CustomProperties);
    ATL::CComBSTR key(MakeDetectorKey(result, u"DetectorConfigID"));
    CComPtr<ICustomProperty> entry;
    // An absent key leaves entry null, and the detector's own name is returned.
    Check(custom->FindItem(key, &entry));
    if (entry) {
        ATL::CComVariant value;
        Check(entry->get_Value(&value));
        if (value.vt == VT_BSTR || SUCCEEDED(value.ChangeType(VT_BSTR))) {
            // A null BSTR gives an empty identifier, and SysStringLen of null is 0.
            const std::u16string id(value.bstrVal == nullptr ? u"" : value.bstrVal,
                                    SysStringLen(value.bstrVal));
            if (const auto* family = FindDetectorConfiguration(id)) result = *family;
        }
    }
    return result;
}

EdsSpectrumInfoBuilder::EdsSpectrumInfoBuilder(IMetadata* metadata, std::int32_t binCount)
    : binCount_(binCount) {
    if (metadata == nullptr) throw std::invalid_argument("null IMetadata");
    // The EDX part is set first, because ReadDetectors and AddLocation call value() on it.
    info_.acquisition.edx.set_value(EdxSpectrumAcquisitionInfo{});
    auto stage = GetChild(metadata, &IMetadata::get_Stage);
    auto optics = GetChild(metadata, &IMetadata::get_Optics);
    // With no analytical detector, dispersion and offset stay 0, so end_energy is 0.
    info_.dispersion = 0;
    info_.offset = 0;
    SpectrumAcquisitionInfo& acq = info_.acquisition;
    acq.quantity_a = Real(GetObject(optics.p, &IOptics::get_AccelerationVoltage), 0);
    acq.quantity_b = Real(GetObject(optics.p, &IOptics::get_Property26), 0);

    auto holderText = GetObject(stage.p, &IStage::get_Property05);
    const std::string holder =
        holderText ? Conv::ValueOr(holderText.p, std::string()) : std::string();
    auto result = GetChild(metadata, &IMetadata::get_ResultDescription);
    auto resultName = GetObject(result.p, &IResultDescription::get_DetectorName);
    const std::u16string r =
        Widen(resultName ? Conv::ValueOr(resultName.p, std::string()) : std::string());
    // The result-name prefix wins over the holder text. When neither matches, sample_holder keeps
    // its default.
    if (StartsWithNoCase(r, u"Brisca"))
        acq.sample_holder = SampleHolder::Brisca;
    else if (EqualsNoCase(Widen(holder), u"Norwel Double Tilt"))
        acq.sample_holder = SampleHolder::DoubleTilt;

    auto instrument = GetChild(metadata, &IMetadata::get_Instrument);
    auto modelText = GetObject(instrument.p, &IInstrument::get_MicroscopeModel);
    const std::string model = modelText ? Conv::ValueOr(modelText.p, std::string()) : std::string();

    ReadDetectors(metadata, r, model);
    // Uses the calibration of the last kept detector. For example, 4096 × 0.01 + (−0.2) = 40.76.
    info_.end_energy = double(binCount_) * info_.dispersion + info_.offset;
}

void EdsSpectrumInfoBuilder::ReadDetectors(IMetadata* metadata, const std::u16string& r,
                                           const std::string& model) {
    EdxSpectrumAcquisitionInfo& e = info_.acquisition.edx.value();
    auto detectors = GetChild(metadata, &IMetadata::get_Detectors);
    auto custom = GetChild(metadata, &IMetadata::get_CustomProperties);
    auto stage = GetChild(metadata, &IMetadata::get_Stage);
    int count = 0;
    Check(detectors->get_Count(&count));
    // Counts every detector, analytical or not.
    detectorCount_ = count;
    // Combined mode depends only on the result's detector name.
    const bool combined = StartsWithNoCase(r, u"HalvardG2") || StartsWithNoCase(r, u"Brisca");
    const DetectorList list = ListDetectors(detectors, count, r);

    ReadStageTilts(stage);

    e.detector_locations.clear();
    const double defaultDistance = DefaultDistance(model);
    SelectedTotals totals;
    for (size_t i = 0; i < list.items.size(); ++i) {
        IDetector* d = list.items[i];
        const std::u16string& name = list.names[i];
        const bool selected = IsSelected(d, custom, name);
        CComQIPtr<IAnalyticalDetector> a(d);
        if (!a) continue;
        // When some detector bears the result's name, only detectors with exactly that name are
        // kept.
        if (list.named && name != r) continue;

        // The calibration is read for every kept detector, selected or not, so the last one read
        // sets it.
        ReadCalibration(a);
        const std::u16string configuration = GetDetectorConfiguration(metadata, d);
        if (selected) AddLocation(a, custom, name, configuration, defaultDistance);

        const double timeA = Real(GetObject(a.p, &IAnalyticalDetector::get_Property11), 0);
        const double timeB = Real(GetObject(a.p, &IAnalyticalDetector::get_Property12), 0);
        // An absent value keeps the previous detector's value.
        e.quantity_b = Real(GetObject(a.p, &IAnalyticalDetector::get_Property10), e.quantity_b);
        if (selected) AddSelected(a, timeA, timeB, combined, e.resolution_sigma, totals);
    }
    // This runs even when nothing is selected. Counts then add 0 and both means are 0.
    StoreTotals(totals, combined, selectedCount_, e);
}

void EdsSpectrumInfoBuilder::ReadStageTilts(IStage* stage) {
    info_.acquisition.quantity_e = Real(GetObject(stage, &IStage::get_Tilt), 0);
    info_.acquisition.quantity_f = Real(GetObject(stage, &IStage::get_Property03), 0);
}

// Every analytical detector taken sets the calibration: the last one wins.
void EdsSpectrumInfoBuilder::ReadCalibration(IAnalyticalDetector* a) {
    info_.dispersion = Real(GetObject(a, &IAnalyticalDetector::get_Dispersion), 0);
    info_.offset = Real(GetObject(a, &IAnalyticalDetector::get_Property17), 0);
}

void EdsSpectrumInfoBuilder::AddLocation(IAnalyticalDetector* a, ICustomProperties* custom,
                                         const std::u16string& name,
                                         const std::u16string& configuration,
                                         double defaultDistance) {
    EdxSpectrumAcquisitionInfo& e = info_.acquisition.edx.value();
    // selectedCount_ grows only here, so it always equals the number of locations appended.
    const size_t k = size_t(selectedCount_++);
    e.detector_locations.push_back({0, 0, 0, defaultDistance, 0});
    double distanceMm = 0;
    const bool haveDistance =
        GetCustomDouble(custom, MakeDetectorKey(name, u"DistanceToSample"), distanceMm);
    // The custom distance is given in mm and scaled by 0.001; for example, 12.4 becomes 0.0124.
    if (haveDistance) e.detector_locations[k].distance_to_sample = distanceMm * 0.001;
    // Family fields are written into the shared EDX info, so the last selected detector with a
    // family wins.
    if (const FamilyConstants* f = FamilyOf(configuration)) {
        e.preset = f->preset;
        e.detector_variant = f->variant;
        e.family_constant_a = f->a;
        e.family_constant_b = f->b;
        e.family_constant_c = f->c;
        // The family distance applies only without a custom distance. Rows with −1 keep the
        // microscope default.
        if (!haveDistance && f->distance >= 0)
            e.detector_locations[k].distance_to_sample = f->distance;
    }
    auto& l = e.detector_locations[k];
    l.quantity_b = Real(GetObject(a, &IAnalyticalDetector::get_AzimuthAngle), 0);
    l.quantity_a = Real(GetObject(a, &IAnalyticalDetector::get_ElevationAngle), 0);
    double incident = 0;
    // The incident angle comes only from a custom property; otherwise it keeps the initial value.
    if (GetCustomDouble(custom, MakeDetectorKey(name, u"IncidentAngle"), incident))
        l.incident_angle = incident;
    l.quantity_c = Real(GetObject(a, &IAnalyticalDetector::get_Property08), 0);
}

}  // namespace Norwel::Imaging::Spectrum
