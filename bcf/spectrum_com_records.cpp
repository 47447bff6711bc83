/*
 * Converts spectrum calibration records into the spectrum server's COM objects and back again.
 * MakeComSpectrumInfo hands the acquisition object built by MakeComAcquisitionInfo to the server's
 * info factory, and ReadComSpectrumInfo undoes this through ReadComAcquisitionInfo. The EDX
 * detector locations travel as parallel one-dimensional SAFEARRAYs of doubles. FillArray builds
 * each array into an OwnedArray, and SafeArrayToVector copies them back out. Every HRESULT is
 * passed to Check, and enum_cast maps each enum in both directions.
 */
#include "bcf/spectrum_com_records.h"

#include <cstring>
#include <stdexcept>

#include "bcf/bcf_com.h"
#include "bcf/enum_cast.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;
using ATL::CComQIPtr;
namespace SL = SpectrumLib;

namespace {

// A SAFEARRAY this code made; destroyed on every path.
class OwnedArray {
public:
    OwnedArray() = default;
    explicit OwnedArray(SAFEARRAY* array) : p(array) {}
    // The destructor runs on every exit from the owning scope, so an array is released even when a
    // later Check or put_ call leaves by exception.
    ~OwnedArray() { SafeArrayDestroy(p); }
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    // Taking the address yields &p, so an OwnedArray can be passed directly as a SAFEARRAY**
    // out-parameter and then owns whatever the getter returns.
    SAFEARRAY** operator&() { return &p; }
    SAFEARRAY* p = nullptr;
};

// The array is stored in out before anything can fail, so the caller's OwnedArray destroys it on
// every path. The raw pointer is returned for an immediate put_ call.
SAFEARRAY* FillArray(OwnedArray& out, const std::vector<double>& values) {
    const ULONG n = CheckedCast<ULONG>(values.size());
    out.p = SafeArrayCreateVector(VT_R8, CheckedCast<LONG>(0), n);
    if (out.p == nullptr) throw std::bad_alloc();
    void* data = nullptr;
    Check(SafeArrayAccessData(out.p, &data));
    // memcpy is skipped for an empty list because values.data() may be null for an empty vector.
    if (n != 0) std::memcpy(data, values.data(), n * sizeof(double));
    Check(SafeArrayUnaccessData(out.p));
    return out.p;
}

// Past the end of a shorter parallel array the value reads as 0.0. This lets locations be rebuilt
// when the server returns arrays of unequal length.
double At(const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : 0.0; }

}  // namespace

std::vector<double> SafeArrayToVector(SAFEARRAY* array) {
    if (array == nullptr) return {};
    if (SafeArrayGetDim(array) != 1) throw std::invalid_argument("SafeArray dimension mismatch");
    Check(SafeArrayLock(array));
    struct Unlock {
        SAFEARRAY* a;
        ~Unlock() { SafeArrayUnlock(a); }
    } unlock{array};
    const double* data = static_cast<const double*>(array->pvData);
    return std::vector<double>(data, data + array->rgsabound[0].cElements);
}

CComPtr<SL::IEelsSpectrumAcquisitionInfo> MakeComEelsInfo(const EelsSpectrumAcquisitionInfo& r) {
    auto info = Create<SL::IEelsSpectrumAcquisitionInfo>(SL::CLSID_EelsSpectrumAcquisitionInfo);
    Check(info->put_DetectorType(enum_cast<SL::SpectrumEELSDetectorType>(r.detector_type)));
    Check(info->put_EelsQuantityA(r.quantity_a));
    Check(info->put_EelsQuantityC(r.quantity_c));
    Check(info->put_EelsQuantityB(r.quantity_b));
    return info;
}

// EELS takes precedence: when both kinds are present, only the EELS object is built and the EDX
// data is dropped. When neither is present, an EDX-class object is created and only the common
// fields are set on it.
CComPtr<SL::ISpectrumAcquisitionInfo> MakeComAcquisitionInfo(SpectrumAcquisitionInfo r) {
    CComPtr<SL::ISpectrumAcquisitionInfo> common;
    if (r.eels.has_value()) {
        auto eels = MakeComEelsInfo(r.eels.value());
        Check(eels.QueryInterface(&common));
    } else if (r.edx.has_value()) {
        const EdxSpectrumAcquisitionInfo& e = r.edx.value();
        auto edx = Create<SL::IEdxSpectrumAcquisitionInfo>(SL::CLSID_EdxSpectrumAcquisitionInfo);
        Check(edx->put_AcquisitionTime(e.acquisition_time));
        Check(edx->put_EdxQuantityA(e.quantity_a));
        // Each location is split by field into parallel arrays. quantity_b goes into Azimuths and
        // quantity_a into Elevations, and the reader reverses exactly this mapping.
        std::vector<double> azimuths, elevations, incident, quantitiesC;
        for (const auto& l : e.detector_locations) {
            azimuths.push_back(l.quantity_b);
            elevations.push_back(l.quantity_a);
            incident.push_back(l.incident_angle);
            quantitiesC.push_back(l.quantity_c);
        }
        // These arrays stay alive until the function returns, after each put_ call has consumed
        // its array.
        OwnedArray a1, a0, a2, a4;
        Check(edx->put_Azimuths(FillArray(a1, azimuths)));
        Check(edx->put_Elevations(FillArray(a0, elevations)));
        Check(edx->put_IncidentAngles(FillArray(a2, incident)));
        Check(edx->put_InputCount(e.integer_b));
        Check(edx->put_OutputCount(e.integer_c));
        Check(edx->put_EdxQuantityB(e.quantity_b));
        Check(edx->put_EdxQuantityC(e.quantity_c));
        // family_constant_a and family_constant_b travel as the width and height of DetectorSize.
        Check(edx->put_DetectorSize(
            ComHelp::CreateSize2DFloat(e.family_constant_a, e.family_constant_b)));
        Check(edx->put_Preset(enum_cast<SL::SpectrumEdxDetectorPreset>(e.preset)));
        Check(edx->put_FamilyConstantC(e.family_constant_c));
        // The server holds a single distance, so only the first location's distance_to_sample is
        // sent. An empty list sends 0.0.
        Check(edx->put_DistanceToSample(
            e.detector_locations.empty() ? 0.0 : e.detector_locations.front().distance_to_sample));
        Check(edx->put_ResolutionSigma(e.resolution_sigma));
        Check(edx->put_DetectorQuantitiesC(FillArray(a4, quantitiesC)));
        Check(edx.QueryInterface(&common));
    } else {
        // A record with neither kind still gets a concrete object. It is created from the EDX
        // class and reached through the common interface.
        common = Create<SL::ISpectrumAcquisitionInfo>(SL::CLSID_EdxSpectrumAcquisitionInfo);
    }
    // Guards the case where QueryInterface leaves common null without a failing HRESULT reaching
    // Check.
    if (!common) throw std::runtime_error("acquisition info without its common interface");
    Check(common->put_QuantityA(r.quantity_a));
    Check(common->put_QuantityB(r.quantity_b));
    Check(common->put_QuantityC(r.quantity_c));
    Check(common->put_QuantityD(r.quantity_d));
    Check(common->put_QuantityE(r.quantity_e));
    Check(common->put_QuantityF(r.quantity_f));
    Check(common->put_SampleHolder(enum_cast<SL::SampleHolder>(r.sample_holder)));
    return common;
}

CComPtr<SL::ISpectrumInfo> MakeComSpectrumInfo(const spectrum_info& r) {
    auto acquisition = MakeComAcquisitionInfo(r.acquisition);
    auto factory = Create<SL::ISpectrumInfoFactory>(SL::CLSID_SpectrumInfoFactory);
    CComPtr<SL::ISpectrumInfo> info;
    Check(factory->CreateSpectrumInfo(r.dispersion, r.offset, r.end_energy, acquisition, &info));
    return info;
}

EelsSpectrumAcquisitionInfo ReadComEelsInfo(SL::IEelsSpectrumAcquisitionInfo* p) {
    EelsSpectrumAcquisitionInfo r;
    // A null pointer returns the default-constructed record without touching the server.
    if (p == nullptr) return r;
    SL::SpectrumEELSDetectorType type{};
    Check(p->get_EelsQuantityA(&r.quantity_a));
    Check(p->get_EelsQuantityC(&r.quantity_c));
    Check(p->get_DetectorType(&type));
    r.detector_type = enum_cast<SpectrumEELSDetectorType>(type);
    Check(p->get_EelsQuantityB(&r.quantity_b));
    return r;
}

SpectrumAcquisitionInfo ReadComAcquisitionInfo(SL::ISpectrumAcquisitionInfo* p) {
    SpectrumAcquisitionInfo r;
    if (p == nullptr) return r;
    Check(p->get_QuantityA(&r.quantity_a));
    Check(p->get_QuantityB(&r.quantity_b));
    Check(p->get_QuantityC(&r.quantity_c));
    Check(p->get_QuantityD(&r.quantity_d));
    Check(p->get_QuantityE(&r.quantity_e));
    Check(p->get_QuantityF(&r.quantity_f));
    SL::SampleHolder holder{};
    Check(p->get_SampleHolder(&holder));
    r.sample_holder = enum_cast<SampleHolder::type>(holder);

    // EDX data is filled in whenever the object answers the EDX interface. This includes objects
    // made for a record that had neither kind, which therefore come back with EDX defaults.
    if (CComQIPtr<SL::IEdxSpectrumAcquisitionInfo> edx(p); edx) {
        // Starting from a default EDX record means fields with no COM property, such as integer_a,
        // quantity_d, detector_variant, fano_factor and quantity_h, keep their default values.
        r.edx.set_value(EdxSpectrumAcquisitionInfo{});
        EdxSpectrumAcquisitionInfo& e = r.edx.value();
        LONGLONG inputCount = 0, outputCount = 0;
        Check(edx->get_InputCount(&inputCount));
        Check(edx->get_OutputCount(&outputCount));
        e.integer_b = inputCount;
        e.integer_c = outputCount;
        Check(edx->get_EdxQuantityB(&e.quantity_b));
        Check(edx->get_EdxQuantityC(&e.quantity_c));
        Check(edx->get_AcquisitionTime(&e.acquisition_time));
        Check(edx->get_EdxQuantityA(&e.quantity_a));
        // The OwnedArray inside destroys the server's array once it has been copied, and also when
        // Check or the copy throws.
        auto read = [](auto getter) {
            OwnedArray array;
            Check(getter(&array));
            return SafeArrayToVector(array.p);
        };
        const auto azimuths = read([&](SAFEARRAY** a) { return edx->get_Azimuths(a); });
        const auto elevations = read([&](SAFEARRAY** a) { return edx->get_Elevations(a); });
        const auto incident = read([&](SAFEARRAY** a) { return edx->get_IncidentAngles(a); });
        const auto quantitiesC =
            read([&](SAFEARRAY** a) { return edx->get_DetectorQuantitiesC(a); });
        // The number of locations follows Azimuths. Shorter arrays read as zero through At, and
        // extra entries in longer arrays are ignored.
        e.detector_locations.resize(azimuths.size());
        for (size_t i = 0; i < azimuths.size(); ++i) {
            double distance = 0;
            // The single server distance is given to every location, so two locations sent as
            // 0.012 and 0.099 both come back as 0.012.
            Check(edx->get_DistanceToSample(&distance));
            e.detector_locations[i] = {At(elevations, i), azimuths[i], At(incident, i), distance,
                                       At(quantitiesC, i)};
        }
        SL::SpectrumEdxDetectorPreset preset{};
        Check(edx->get_Preset(&preset));
        e.preset = enum_cast<EdxDetectorPreset::type>(preset);
        CComPtr<ISize2DFloat> size;
        Check(edx->get_DetectorSize(&size));
        const auto [a, b] = ComHelp::ToSize2DFloat(size);
        e.family_constant_a = a;
        e.family_constant_b = b;
        Check(edx->get_FamilyConstantC(&e.family_constant_c));
        Check(edx->get_ResolutionSigma(&e.resolution_sigma));
    }
    // EELS is checked separately, so an object answering both interfaces would fill in both
    // optionals.
    if (CComQIPtr<SL::IEelsSpectrumAcquisitionInfo> eels(p); eels)
        r.eels.set_value(ReadComEelsInfo(eels));
    return r;
}

spectrum_info ReadComSpectrumInfo(SL::ISpectrumInfo* p) {
    // Unlike the acquisition reader, a null info pointer throws.
    if (p == nullptr) throw std::invalid_argument("null ISpectrumInfo");
    spectrum_info r;
    CComPtr<SL::ISpectrumAcquisitionInfo> acquisition;
    Check(p->get_AcquisitionInfo(&acquisition));
    r.acquisition = ReadComAcquisitionInfo(acquisition);
    Check(p->get_EndEnergy(&r.end_energy));
    Check(p->get_Offset(&r.offset));
    Check(p->get_Dispersion(&r.dispersion));
    return r;
}

}  // namespace Norwel::Imaging::Spectrum
