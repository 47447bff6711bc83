/*
 * Builds the COM metadata root for one BCF spectrum image from its XML record and the reader
 * options, plus the BSTR and optional-value helpers its writers share. CreateComMetadata resolves
 * the microscope model and detector family first; both throw std::runtime_error for unknown codes.
 * It then derives the energy calibration and passes every value it will write through
 * CheckWritable, which refuses unwritable values. Only after that does it add the detectors,
 * stage, optics, result description and per-detector custom properties. GeometryOf supplies each
 * detector's angles and resolution. The values are kept in a vector so the custom-property pass
 * can reuse the incident angles.
 */
#include "bcf/bcf_com_metadata.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/bcf_limits.h"
#include "metadata/conversions.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
namespace Conv = ComHelp;

namespace {

// Used to convert degree angles to radians in Radians and in the round trip inside CheckWritable.
constexpr double kPi = 3.141592653589793;
// The square root of SigmaAbs is divided by this to give a detector's energy resolution;
// CheckWritable repeats the same conversion. With the test's SigmaAbs of 4, the result is 2 /
// kSigmaScale, about 2004.
constexpr double kSigmaScale = 0.0009979616102836822;

// An absent angle stays absent, so Or0 later writes 0 for it. For example, 45 degrees gives about
// 0.7854.
std::optional<double> Radians(const std::optional<double>& degrees) {
    if (!degrees) return std::nullopt;
    return *degrees * kPi / 180;
}

// A detector family's base name and how many analytical detectors it adds to the record.
struct Family {
    std::string name;
    int count;
};

// Type 0 and type 2 share the name HalvardG1 but differ in count: 4 against 1. Any other type
// throws before a single detector has been added.
Family FamilyOf(int detectorType) {
    switch (detectorType) {
    case 0:
        return {"HalvardG1", 4};
    case 1:
        return {"Ambrel", 2};
    case 2:
        return {"HalvardG1", 1};
    default:
        throw std::runtime_error("Unknown or unsupported detector.");
    }
}

// CreateComMetadata calls this before FamilyOf. When both codes are unknown, the microscope
// message is the one thrown.
std::string ModelOf(int microscope) {
    switch (microscope) {
    case 0:
        return "Brontal";
    case 1:
        return "Merrow";
    default:
        throw std::runtime_error("Unknown or unsupported microscope model.");
    }
}

// index1 is 1-based. Type 2 has a single detector and uses the bare family name. Other types
// append the index, giving HalvardG11 to HalvardG14, or Ambrel1 and Ambrel2.
std::string DetectorName(const Family& f, int detectorType, int index1) {
    return detectorType == 2 ? f.name : f.name + std::to_string(index1);
}

// The angles are in radians; sigma is the energy resolution written to the detector.
struct Geometry {
    std::optional<double> azimuth, incident, elevation, sigma;
};

// i is the zero-based detector index into the fixed azimuth tables, so it must stay below the
// family count (4 for type 0, 2 for type 1). Type 0 ignores the file's angles and sigma, choosing
// fixed values by microscope. Type 1 has fixed angles but takes its sigma from the file. Type 2
// takes everything from the record.
Geometry GeometryOf(const BcfSpectrumRecord& r, const BcfReadOptions& o, int i) {
    static constexpr double kHalvardAzimuths[4] = {45, 135, 225, 315};
    static constexpr double kAmbrelAzimuths[2] = {90, 270};
    std::optional<double> fileSigma;
    if (r.SigmaAbs) fileSigma = std::sqrt(*r.SigmaAbs) / kSigmaScale;
    switch (o.detectorType) {
    case 0: {
        const bool merrow = o.microscope == 1;
        return {Radians(kHalvardAzimuths[i]), merrow ? 0.264 : 0.094, merrow ? 0.382 : 0.308, 28.6};
    }
    case 1:
        return {Radians(kAmbrelAzimuths[i]), -0.349, 0.349, fileSigma};
    default:
        return {Radians(r.AzimutAngle), Radians(r.DetectorAngle), Radians(r.ElevationAngle),
                fileSigma};
    }
}

double Or0(const std::optional<double>& v) { return v.value_or(0.0); }

// The file's values that reach the EMD record, each as the road back hands
// it to the library: refused here, naming the field, when it could not.
void CheckWritable(const BcfSpectrumRecord& r, const BcfReadOptions& o,
                   std::optional<double> dispersion, std::optional<double> beginEnergy) {
    using namespace Norwel::Bruker;
    // Converts degrees to radians and back again, so CheckBcfValue compares the file's angle with
    // the value after the same round trip the writer makes.
    const auto degrees = [](double d) { return d * kPi / 180 * (180 / kPi); };
    // Divides the written dispersion back to file units. For example, the file's 0.01 becomes 10
    // when written and 0.01 again here.
    if (dispersion) CheckBcfValue("CalibLin", *r.CalibLin, *dispersion / 1000, kDispersionRule);
    // Inverts the begin-energy derivation for the container's half-channel step. With Zlib and
    // 4096 channels, (-475 + 0.5 * 10) / 1000 gives back the file's -0.47.
    if (beginEnergy)
        CheckBcfValue("CalibAbs", *r.CalibAbs, (*beginEnergy + 0.5 * *dispersion) / 1000,
                      kEnergyOffsetRule);
    // Type 0 writes a fixed sigma of 28.6 rather than the file's SigmaAbs, so only the other
    // families have the file value checked.
    if (o.detectorType != 0 && r.SigmaAbs) {
        // The resolution goes back as two widths, the larger one at Mn K-alpha.
        const double sigma = std::sqrt(*r.SigmaAbs) / kSigmaScale;
        CheckBcfValue("SigmaAbs", *r.SigmaAbs, 2.35 * std::sqrt(sigma * sigma + 3.37 * 5897),
                      kResolutionRule);
    }
    // Only type 2 writes the file's own angles; the other families use fixed tables and need no
    // check.
    if (o.detectorType == 2) {
        if (r.ElevationAngle)
            CheckBcfValue("ElevationAngle", *r.ElevationAngle, degrees(*r.ElevationAngle),
                          kElevationRule);
        if (r.AzimutAngle)
            CheckBcfValue("AzimutAngle", *r.AzimutAngle, degrees(*r.AzimutAngle), kAngleRule);
        if (r.DetectorAngle)
            CheckBcfValue("DetectorAngle", *r.DetectorAngle, degrees(*r.DetectorAngle), kAngleRule);
    }
    // The tilt goes onto the stage for every family, so it is checked whatever the detector type.
    if (r.Tilt) CheckBcfValue("Tilt", *r.Tilt, degrees(*r.Tilt), kAngleRule);
    // A non-zero kV option replaces the file's PrimaryEnergy, as it does when the voltage is
    // chosen below. It is checked under the option's name, with kV as the unit.
    if (o.accelerationKV != 0)
        CheckBcfValue("-a", o.accelerationKV, o.accelerationKV, kPrimaryEnergyRule, "kV");
    else if (r.PrimaryEnergy)
        CheckBcfValue("PrimaryEnergy", *r.PrimaryEnergy, *r.PrimaryEnergy * 1000 / 1000,
                      kPrimaryEnergyRule);
    // The magnification is written unconverted, so the file value is compared with itself under
    // the magnification rule.
    if (r.Magnification)
        CheckBcfValue("Magnification", *r.Magnification, *r.Magnification, kMagnificationRule);
    // DX and DY are multiplied by 1e-6 when written as metres; here they are scaled back so the
    // rule sees the file's unit.
    if (r.DX) CheckBcfValue("DX", *r.DX, *r.DX * 1e-6 * 1e6, kPixelSizeRule);
    if (r.DY) CheckBcfValue("DY", *r.DY, *r.DY * 1e-6 * 1e6, kPixelSizeRule);
}

// Frees the BSTR on every way out of the scope, including exceptions thrown by Check. Copying is
// deleted so that only one owner ever frees it. The conversion operator lends the pointer without
// giving up ownership.
class OwnedBstr {
public:
    explicit OwnedBstr(BSTR b) : b_(b) {}
    ~OwnedBstr() { SysFreeString(b_); }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// The key BSTR is freed when the call returns. The entry that SetValue hands back is released by
// its CComPtr.
void SetCustom(ICustomProperties* custom, const std::u16string& key, const VARIANT& value) {
    OwnedBstr k(CopyToBstr(key));
    CComPtr<ICustomProperty> entry;
    Check(custom->SetValue(k, value, &entry));
}

}  // namespace

BSTR Utf8ToBstr(const char* text, size_t length) {
    return Norwel::MetadataLib::Conversion::Com::Utf8ToBstr(text, length);
}

BSTR StringToBstr(const std::string& text) { return Utf8ToBstr(text.data(), text.size()); }

// The length is passed explicitly, so the text is copied whole rather than cut at a null. A failed
// allocation throws E_OUTOFMEMORY instead of returning null.
BSTR CopyToBstr(const std::u16string& text) {
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (b == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    return b;
}

std::u16string MakeDetectorKey(const std::u16string& name, const std::u16string& word) {
    return u"Detectors[" + name + u"]." + word;
}

// The temporary BSTR is freed when this function returns.
CComPtr<IOptionalString> MakeOptionalText(const std::string& text) {
    OwnedBstr b(StringToBstr(text));
    return Conv::CreateOptionalValue<IOptionalString>(static_cast<BSTR>(b));
}

CComPtr<IOptionalBool> MakeOptionalFlag(bool value) {
    return Conv::CreateOptionalValue<IOptionalBool>(
        VARIANT_BOOL(value ? VARIANT_TRUE : VARIANT_FALSE));
}

CComPtr<IOptionalFloat> MakeOptionalNumber(double value) {
    return Conv::CreateOptionalValue<IOptionalFloat>(value);
}

// Each setter is checked before the size is wrapped into the optional, so a failure throws before
// anything is returned.
CComPtr<IOptionalSize2DFloat> MakeOptionalSize(double width, double height) {
    auto size = Create<ISize2DFloat>(CLSID_Size2DFloat);
    Check(size->put_Width(width));
    Check(size->put_Height(height));
    return Conv::CreateOptionalValue<IOptionalSize2DFloat>(static_cast<ISize2DFloat*>(size));
}

BcfSpectrumSizes GetSpectrumSizes(const BcfSpectrumRecord& r) {
    return BcfSpectrumSizes{r.Height, r.Width, r.ChannelCount};
}

// The copy is a separate root, so the test that renames a copy's detector leaves the source's name
// unchanged.
CComPtr<IMetadata> CopyComMetadata(IMetadata* source) {
    auto copy = Create<IMetadata>(CLSID_Metadata);
    Check(copy->CopyFrom(source));
    return copy;
}

CComPtr<IMetadata> CreateComMetadata(const BcfSpectrumRecord& r, const BcfReadOptions& o,
                                     SfsCompression compression) {
    auto root = Create<IMetadata>(CLSID_Metadata);

    auto instrument = GetChild(root.p, &IMetadata::get_Instrument);
    // This runs first, so an unknown microscope throws before the detector family is even looked
    // up.
    Check(instrument->put_MicroscopeModel(MakeOptionalText(ModelOf(o.microscope))));

    const Family family = FamilyOf(o.detectorType);
    std::optional<double> dispersion, beginEnergy;
    // CalibLin is multiplied by 1000 to give the dispersion: 0.01 becomes 10. The dispersion is
    // only derived when the record also gives a channel count.
    if (r.CalibLin && r.ChannelCount) dispersion = *r.CalibLin * 1000;
    if (dispersion && r.CalibAbs && r.ChannelCount) {
        // The begin energy is CalibAbs scaled by 1000, less half a channel, less another half for
        // the Plain container, less one dispersion for each channel short of kBcfBinCount.
        // CalibAbs -0.47 with dispersion 10 gives -470 - 5 = -475 for Zlib and -480 for Plain.
        double e = *r.CalibAbs * 1000 - *dispersion * 0.5;
        if (compression == SfsCompression::Plain) e -= *dispersion * 0.5;
        e -= (kBcfBinCount - double(*r.ChannelCount)) * *dispersion;
        beginEnergy = e;
    }
    // Every value is checked before the first detector is added, so a refused record throws while
    // only the microscope model has been set.
    CheckWritable(r, o, dispersion, beginEnergy);

    auto detectors = GetChild(root.p, &IMetadata::get_Detectors);
    // The geometry is kept per detector so the custom-property loop below can write the same
    // incident angles.
    std::vector<Geometry> geometry;
    for (int i = 1; i <= family.count; ++i) {
        const Geometry g = GeometryOf(r, o, i - 1);
        geometry.push_back(g);
        CComPtr<IAnalyticalDetector> d;
        Check(detectors->AddAnalyticalDetector(&d));
        {
            // The inner scope frees the name BSTR as soon as put_Name has returned.
            OwnedBstr name(StringToBstr(DetectorName(family, o.detectorType, i)));
            Check(d->put_Name(name));
        }
        Check(d->put_Property02(MakeOptionalText("AnalyticalDetector")));
        Check(d->put_Property03(MakeOptionalFlag(true)));
        Check(d->put_Property04(MakeOptionalFlag(true)));
        // Or0 writes 0 for any value the file lacks, so every detector carries all five numbers.
        Check(d->put_ElevationAngle(MakeOptionalNumber(Or0(g.elevation))));
        Check(d->put_AzimuthAngle(MakeOptionalNumber(Or0(g.azimuth))));
        Check(d->put_Dispersion(MakeOptionalNumber(Or0(dispersion))));
        Check(d->put_Property17(MakeOptionalNumber(Or0(beginEnergy))));
        Check(d->put_EnergyResolution(MakeOptionalNumber(Or0(g.sigma))));
    }

    auto stage = GetChild(root.p, &IMetadata::get_Stage);
    // The tilt is given in degrees and stored in radians; an absent tilt is written as 0.
    Check(stage->put_Tilt(MakeOptionalNumber(Or0(Radians(r.Tilt)))));

    auto optics = GetChild(root.p, &IMetadata::get_Optics);
    std::optional<double> voltage;
    // The kV option wins over the file, and both are scaled to volts. For example, 200 becomes
    // 200000 and the file's 15 becomes 15000; with neither, the voltage is written as 0.
    if (o.accelerationKV != 0)
        voltage = double(o.accelerationKV) * 1000;
    else if (r.PrimaryEnergy)
        voltage = *r.PrimaryEnergy * 1000;
    Check(optics->put_AccelerationVoltage(MakeOptionalNumber(Or0(voltage))));
    // A magnification of 0 is a file without one: left absent, so readers of
    // the record fall back on the field of view.
    if (r.Magnification && *r.Magnification > 0)
        Check(optics->put_Magnification(MakeOptionalNumber(*r.Magnification)));

    auto result = GetChild(root.p, &IMetadata::get_ResultDescription);
    // The result carries the family name, HalvardG1 or Ambrel, not the name of an individual
    // detector.
    Check(result->put_DetectorName(MakeOptionalText(family.name)));
    // The pixel size and its two "m" units are written only when both DX and DY are present.
    if (r.DX && r.DY) {
        Check(result->put_PixelSize(MakeOptionalSize(*r.DX * 1e-6, *r.DY * 1e-6)));
        Check(result->put_Property10(MakeOptionalText("m")));
        Check(result->put_Property11(MakeOptionalText("m")));
    }

    auto custom = GetChild(root.p, &IMetadata::get_CustomProperties);
    // Detector names are rebuilt here from the same DetectorName call, so the keys match the names
    // given to the detectors above.
    for (int i = 0; i < family.count; ++i) {
        const std::string n = DetectorName(family, o.detectorType, i + 1);
        // Widens each char to one UTF-16 unit, which holds for the ASCII family names.
        const std::u16string name(n.begin(), n.end());
        VARIANT angle;
        VariantInit(&angle);
        angle.vt = VT_R8;
        angle.dblVal = Or0(geometry[size_t(i)].incident);
        SetCustom(custom, MakeDetectorKey(name, u"IncidentAngle"), angle);
        VARIANT begin;
        VariantInit(&begin);
        begin.vt = VT_I4;
        // Every detector gets the same begin energy of 120, stored as a 4-byte integer.
        begin.lVal = 120;
        SetCustom(custom, MakeDetectorKey(name, u"SpectrumBeginEnergy"), begin);
    }
    return root;
}

}  // namespace Norwel::Imaging::Spectrum
