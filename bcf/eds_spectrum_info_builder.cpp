#include "bcf/eds_spectrum_info_builder.h"

#include <cmath>
#include <map>

#include "bcf/bcf_com.h"
#include "bcf/bcf_com_metadata.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
using ATL::CComQIPtr;
namespace Conv = ComHelp;

namespace {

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

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view word) {
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (Lower(text[i]) != Lower(word[i])) return false;
    return true;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::u16string Widen(const std::string& narrow) {
    return std::u16string(narrow.begin(), narrow.end());
}

struct FamilyConstants {
    const char16_t* words[2];
    EdxDetectorPreset::type preset;
    std::int32_t variant;
    double a, b, c;
    double distance;  // < 0: by microscope
};

const FamilyConstants kFamilies[] = {
    {{u"HalvardG1", nullptr}, EdxDetectorPreset::Preset0, 0, 0.00588, 0.00588, 0.00294, -1},
    {{u"HalvardG2", nullptr}, EdxDetectorPreset::Preset0, 1, 0.00588, 0.00588, 0.00294, -1},
    {{u"Ambrel", u"Torvik100"}, EdxDetectorPreset::Preset0, 0, 0.01519, 0.00759, 0.003795, 0.00702},
    {{u"Brisca", nullptr}, EdxDetectorPreset::Preset0, 1, 0.014, 0.00815, 0.0025, 0.01033},
    {{u"Torvik30", nullptr}, EdxDetectorPreset::Preset3, 0, 0.00558, 0.00558, 0.00279, -1},
};

const FamilyConstants* FamilyOf(const std::u16string& configuration) {
    for (const auto& f : kFamilies)
        for (const char16_t* w : f.words)
            if (w != nullptr && StartsWithNoCase(configuration, w)) return &f;
    return nullptr;
}

double DefaultDistance(const std::string& model) {
    if (model == "Brontal") return 0.01242;
    const std::u16string m = Widen(model);
    if (StartsWithNoCase(m, u"Palvis") || StartsWithNoCase(m, u"Merrow")) return 0.01046;
    return 0.0;
}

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
    VariantInit(&out);
    if (SUCCEEDED(custom->GetValue(k, &out))) return true;
    // An absent property is no error; its error information must not
    // describe a later failure.
    Norwel::DiscardErrorInfo();
    return false;
}

bool GetCustomDouble(ICustomProperties* custom, const std::u16string& key, double& out) {
    ATL::CComVariant v;
    if (!GetCustom(custom, key, v)) return false;
    if (v.vt != VT_R8 && FAILED(v.ChangeType(VT_R8))) return false;
    out = v.dblVal;
    return true;
}

}  // namespace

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
    Check(custom->FindItem(key, &entry));
    if (entry) {
        ATL::CComVariant value;
        Check(entry->get_Value(&value));
        if (value.vt == VT_BSTR || SUCCEEDED(value.ChangeType(VT_BSTR))) {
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
    info_.acquisition.edx.set_value(EdxSpectrumAcquisitionInfo{});
    auto stage = GetChild(metadata, &IMetadata::get_Stage);
    auto optics = GetChild(metadata, &IMetadata::get_Optics);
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
    if (StartsWithNoCase(r, u"Brisca"))
        acq.sample_holder = SampleHolder::Brisca;
    else if (EqualsNoCase(Widen(holder), u"Norwel Double Tilt"))
        acq.sample_holder = SampleHolder::DoubleTilt;

    auto instrument = GetChild(metadata, &IMetadata::get_Instrument);
    auto modelText = GetObject(instrument.p, &IInstrument::get_MicroscopeModel);
    const std::string model = modelText ? Conv::ValueOr(modelText.p, std::string()) : std::string();

    ReadDetectors(metadata, r, model);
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
    detectorCount_ = count;
    const bool combined = StartsWithNoCase(r, u"HalvardG2") || StartsWithNoCase(r, u"Brisca");

    std::vector<CComPtr<IDetector>> items;
    std::vector<std::u16string> names;
    bool named = false;
    for (int i = 0; i < count; ++i) {
        CComPtr<IDetector> d;
        Check(detectors->get_Item(unsigned(i), &d));
        names.push_back(DetectorNameOf(d));
        named = named || names.back() == r;
        items.push_back(d);
    }

    info_.acquisition.quantity_e = Real(GetObject(stage.p, &IStage::get_Tilt), 0);
    info_.acquisition.quantity_f = Real(GetObject(stage.p, &IStage::get_Property03), 0);

    e.detector_locations.clear();
    const double defaultDistance = DefaultDistance(model);
    std::uint64_t countIn = 0, countOut = 0;
    RunningMean timesA, timesB;
    double sumOfSquares = 0;

    for (int i = 0; i < count; ++i) {
        IDetector* d = items[size_t(i)];
        const std::u16string& name = names[size_t(i)];
        auto flag = GetObject(d, &IDetector::get_Property04);
        bool selected = flag ? Conv::ValueOr(flag.p, false) : false;
        ATL::CComVariant selectedEntry;
        if (GetCustom(custom, MakeDetectorKey(name, u"Selected"), selectedEntry))
            selected =
                selected && selectedEntry.vt == VT_BOOL && selectedEntry.boolVal != VARIANT_FALSE;

        CComQIPtr<IAnalyticalDetector> a(d);
        if (!a) continue;
        if (named && name != r) continue;

        info_.dispersion = Real(GetObject(a.p, &IAnalyticalDetector::get_Dispersion), 0);
        info_.offset = Real(GetObject(a.p, &IAnalyticalDetector::get_Property17), 0);
        const std::u16string configuration = GetDetectorConfiguration(metadata, d);

        if (selected) {
            const size_t k = size_t(selectedCount_++);
            e.detector_locations.push_back({0, 0, 0, defaultDistance, 0});
            double distanceMm = 0;
            const bool haveDistance =
                GetCustomDouble(custom, MakeDetectorKey(name, u"DistanceToSample"), distanceMm);
            if (haveDistance) e.detector_locations[k].distance_to_sample = distanceMm * 0.001;
            if (const FamilyConstants* f = FamilyOf(configuration)) {
                e.preset = f->preset;
                e.detector_variant = f->variant;
                e.family_constant_a = f->a;
                e.family_constant_b = f->b;
                e.family_constant_c = f->c;
                if (!haveDistance && f->distance >= 0)
                    e.detector_locations[k].distance_to_sample = f->distance;
            }
            auto& l = e.detector_locations[k];
            l.quantity_b = Real(GetObject(a.p, &IAnalyticalDetector::get_AzimuthAngle), 0);
            l.quantity_a = Real(GetObject(a.p, &IAnalyticalDetector::get_ElevationAngle), 0);
            double incident = 0;
            if (GetCustomDouble(custom, MakeDetectorKey(name, u"IncidentAngle"), incident))
                l.incident_angle = incident;
            l.quantity_c = Real(GetObject(a.p, &IAnalyticalDetector::get_Property08), 0);
        }

        const double timeA = Real(GetObject(a.p, &IAnalyticalDetector::get_Property11), 0);
        const double timeB = Real(GetObject(a.p, &IAnalyticalDetector::get_Property12), 0);
        e.quantity_b = Real(GetObject(a.p, &IAnalyticalDetector::get_Property10), e.quantity_b);

        if (selected) {
            const double rateIn = Real(GetObject(a.p, &IAnalyticalDetector::get_Property13), 0);
            const double rateOut = Real(GetObject(a.p, &IAnalyticalDetector::get_Property14), 0);
            const double width = Real(GetObject(a.p, &IAnalyticalDetector::get_EnergyResolution),
                                      e.resolution_sigma);
            auto counts = [&](double rate) -> std::uint64_t {
                const double n = (rate > 0 && timeA > 0) ? timeA * rate : 0.0;
                return n >= 18446744073709551615.0 ? ~std::uint64_t(0) : std::uint64_t(n);
            };
            const std::uint64_t in = counts(rateIn), out = counts(rateOut);
            double square;
            if (combined) {
                countIn += in;
                countOut += out;
                square = width > 0 ? width * width * double(out) : 0.0;
            } else {
                countIn = in;
                countOut = out;
                square = width > 0 ? width * width : 0.0;
            }
            timesA.Add(timeA);
            timesB.Add(timeB);
            sumOfSquares += square;
        }
    }

    if (sumOfSquares > 0) {
        if (combined) {
            if (countOut > 0) e.resolution_sigma = std::sqrt(sumOfSquares / double(countOut));
        } else if (selectedCount_ > 0) {
            e.resolution_sigma = std::sqrt(sumOfSquares / double(selectedCount_));
        }
    }
    e.integer_b += std::int64_t(countIn);
    e.integer_c += std::int64_t(countOut);
    e.acquisition_time = timesA.Mean();
    e.quantity_a = combined ? ScaleByRatio(e.acquisition_time, std::uint64_t(e.integer_c),
                                           std::uint64_t(e.integer_b))
                            : timesB.Mean();
}

}  // namespace Norwel::Imaging::Spectrum
