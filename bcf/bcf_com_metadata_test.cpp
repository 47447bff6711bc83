// COM metadata made from a spectrum's XML values, and the EDS calibration
// the builder reads back from it.

#include "bcf/bcf_com_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/eds_spectrum_info_builder.h"
#include "bcf/testing/bcf_reader_test_support.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using ATL::CComPtr;
using ATL::CComQIPtr;
using Testing::ComApartment;
namespace Conv = ComHelp;

// One degree in radians, the factor the writer applies to the record's angles.
constexpr double kDeg = 3.141592653589793 / 180;

// A record with every field set. Its CalibLin of 0.01 and CalibAbs of -0.47 give a dispersion of
// 10 and a Zlib begin energy of -475. Its angles (30, 10 and 20 degrees) only reach the detectors
// for type 2.
BcfSpectrumRecord Record() {
    BcfSpectrumRecord r;
    r.PrimaryEnergy = 15;
    r.DX = 2;
    r.DY = 3;
    r.CalibLin = 0.01;
    r.CalibAbs = -0.47;
    r.SigmaAbs = 4;
    r.DetectorAngle = 10;
    r.Tilt = 5;
    r.AzimutAngle = 30;
    r.ElevationAngle = 20;
    r.Height = 1;
    r.Width = 2;
    r.ChannelCount = 4096;
    return r;
}

// One analytical detector as read back from the record, with its numbers in the units the writer
// stored.
struct Detector {
    std::string name;
    double azimuth, elevation, dispersion, begin, sigma;
};

// Returns -999 when the optional is null or, through ValueOr, when it has no value. This keeps a
// missing number distinct from the 0 that Or0 writes.
double Real(IOptionalFloat* v) { return v ? Conv::ValueOr(v, -999.0) : -999.0; }

// Reads every detector in index order. EXPECT_TRUE flags any detector that is not analytical.
std::vector<Detector> Detectors(IMetadata* m) {
    CComPtr<IDetectors> detectors;
    Check(m->get_Detectors(&detectors));
    int count = 0;
    Check(detectors->get_Count(&count));
    std::vector<Detector> out;
    for (int i = 0; i < count; ++i) {
        CComPtr<IDetector> d;
        Check(detectors->get_Item(unsigned(i), &d));
        CComQIPtr<IAnalyticalDetector> a(d.p);
        EXPECT_TRUE(a);
        ATL::CComBSTR name;
        Check(a->get_Name(&name));
        Detector r;
        // Narrows each UTF-16 unit to a char, which round-trips the ASCII detector names.
        for (char16_t c : name.View()) r.name.push_back(char(c));
        CComPtr<IOptionalFloat> az, el, disp, begin, sigma;
        Check(a->get_AzimuthAngle(&az));
        Check(a->get_ElevationAngle(&el));
        Check(a->get_Dispersion(&disp));
        Check(a->get_Property17(&begin));
        Check(a->get_EnergyResolution(&sigma));
        r.azimuth = Real(az);
        r.elevation = Real(el);
        r.dispersion = Real(disp);
        r.begin = Real(begin);
        r.sigma = Real(sigma);
        out.push_back(r);
    }
    return out;
}

CComPtr<ICustomProperties> Custom(IMetadata* m) {
    CComPtr<ICustomProperties> c;
    Check(m->get_CustomProperties(&c));
    return c;
}

// Fails the test, naming the key, when the property cannot be read. The returned variant is then
// left empty.
ATL::CComVariant CustomValue(IMetadata* m, const std::u16string& key) {
    ATL::CComVariant v;
    ATL::CComBSTR k(key);
    EXPECT_EQ(Custom(m)->GetValue(k, &v), S_OK) << std::string(key.begin(), key.end());
    return v;
}

// Returns -999 when no voltage object comes back, as with every number read through Real.
double AccelerationVoltage(IMetadata* m) {
    CComPtr<IOptics> optics;
    Check(m->get_Optics(&optics));
    CComPtr<IOptionalFloat> v;
    Check(optics->get_AccelerationVoltage(&v));
    return Real(v);
}

// One expected outcome. t is passed as the second read option and m as the first; the remaining
// fields are what each detector should carry.
struct FamilyCase {
    int t, m;
    std::vector<std::string> names;
    std::vector<double> azimuthsDeg;
    double incident, elevation, sigma;
};

// Each test holds a ComApartment for its whole run, since every case creates COM objects.
class ComMetadataTest : public ::testing::Test {
protected:
    ComApartment com_;
};

// Type 0 keeps the fixed sigma of 28.6 whatever the file holds, while types 1 and 2 carry the
// file's value. Only type 0 changes its incident and elevation angles with the microscope. Type 2
// takes the record's own 30, 10 and 20 degrees, in radians.
TEST_F(ComMetadataTest, DetectorsByFamilyAndMicroscope) {
    // The same conversion the writer applies: the square root of 4 is 2, divided by the scale,
    // giving about 2004.
    const double fileSigma = std::sqrt(4.0) / 0.0009979616102836822;
    const FamilyCase cases[] = {
        {0,
         0,
         {"HalvardG11", "HalvardG12", "HalvardG13", "HalvardG14"},
         {45, 135, 225, 315},
         0.094,
         0.308,
         28.6},
        {0,
         1,
         {"HalvardG11", "HalvardG12", "HalvardG13", "HalvardG14"},
         {45, 135, 225, 315},
         0.264,
         0.382,
         28.6},
        {1, 0, {"Ambrel1", "Ambrel2"}, {90, 270}, -0.349, 0.349, fileSigma},
        {1, 1, {"Ambrel1", "Ambrel2"}, {90, 270}, -0.349, 0.349, fileSigma},
        {2, 0, {"HalvardG1"}, {30}, 10 * kDeg, 20 * kDeg, fileSigma},
    };
    // SCOPED_TRACE tags each failure with the case's option codes.
    for (const auto& c : cases) {
        SCOPED_TRACE("t=" + std::to_string(c.t) + " m=" + std::to_string(c.m));
        auto m = CreateComMetadata(Record(), BcfReadOptions{c.m, c.t, 0}, SfsCompression::Zlib);
        const auto detectors = Detectors(m);
        ASSERT_EQ(detectors.size(), c.names.size());
        for (size_t i = 0; i < detectors.size(); ++i) {
            EXPECT_EQ(detectors[i].name, c.names[i]);
            EXPECT_DOUBLE_EQ(detectors[i].azimuth, c.azimuthsDeg[i] * 3.141592653589793 / 180);
            EXPECT_DOUBLE_EQ(detectors[i].elevation, c.elevation);
            EXPECT_DOUBLE_EQ(detectors[i].sigma, c.sigma);
            // Every family writes CalibLin 0.01 times 1000 as its dispersion.
            EXPECT_DOUBLE_EQ(detectors[i].dispersion, 10);
            const std::u16string name(c.names[i].begin(), c.names[i].end());
            const auto incident = CustomValue(m, u"Detectors[" + name + u"].IncidentAngle");
            EXPECT_EQ(incident.vt, VT_R8);
            EXPECT_DOUBLE_EQ(incident.dblVal, c.incident);
            const auto begin = CustomValue(m, u"Detectors[" + name + u"].SpectrumBeginEnergy");
            EXPECT_EQ(begin.vt, VT_I4);
            EXPECT_EQ(begin.lVal, 120);
        }
        // The result description names the family, so type 2 shares the HalvardG1 name with type
        // 0.
        EXPECT_EQ(Testing::DetectorNameOf(m), c.t == 1 ? "Ambrel" : "HalvardG1");
    }
}

// With dispersion 10, Zlib gives -470 - 5 = -475 and Plain loses another 5 to give -480. Halving
// the channels to 2048 takes off 2048 * 10 more, giving -20955.
TEST_F(ComMetadataTest, BeginEnergyByContainerAndChannelCount) {
    const struct {
        SfsCompression compression;
        int channelCount;
        double begin;
    } cases[] = {{SfsCompression::Zlib, 4096, -475},
                 {SfsCompression::Plain, 4096, -480},
                 {SfsCompression::Zlib, 2048, -20955}};
    for (const auto& c : cases) {
        BcfSpectrumRecord r = Record();
        // The channel count is the only field changed, so each case isolates its term in the begin
        // energy.
        r.ChannelCount = std::uint16_t(c.channelCount);
        const auto detectors =
            Detectors(CreateComMetadata(r, BcfReadOptions{0, 2, 0}, c.compression));
        EXPECT_NEAR(detectors.at(0).begin, c.begin, 1e-9);
    }
}

// A 200 kV option overrides the file's 15 kV; without it the file's value is used. With neither,
// Or0 writes 0.
TEST_F(ComMetadataTest, VoltagePixelSizeAndStage) {
    BcfSpectrumRecord r = Record();
    EXPECT_DOUBLE_EQ(AccelerationVoltage(CreateComMetadata(r, {0, 2, 200}, SfsCompression::Zlib)),
                     200000);
    EXPECT_DOUBLE_EQ(AccelerationVoltage(CreateComMetadata(r, {0, 2, 0}, SfsCompression::Zlib)),
                     15000);
    r.PrimaryEnergy.reset();
    EXPECT_DOUBLE_EQ(AccelerationVoltage(CreateComMetadata(r, {0, 2, 0}, SfsCompression::Zlib)),
                     0.0);

    // Returns -1 with an empty unit when no pixel size was written, so that case stays apart from
    // a real width.
    auto pixelSize = [](IMetadata* m) -> std::pair<double, std::string> {
        CComPtr<IResultDescription> result;
        Check(m->get_ResultDescription(&result));
        CComPtr<IOptionalSize2DFloat> size;
        CComPtr<IOptionalString> unit;
        Check(result->get_PixelSize(&size));
        Check(result->get_Property10(&unit));
        VARIANT_BOOL has = VARIANT_FALSE;
        if (!size || FAILED(size->get_HasValue(&has)) || !has) return {-1, ""};
        CComPtr<ISize2DFloat> s;
        Check(size->get_Value(&s));
        return {Conv::ToSize2DFloat(s).width, unit ? Conv::ValueOr(unit, std::string("?")) : "?"};
    };
    // The record's DX of 2 is written as 2e-6 metres.
    const auto both = pixelSize(CreateComMetadata(Record(), {0, 2, 0}, SfsCompression::Zlib));
    EXPECT_DOUBLE_EQ(both.first, 2e-6);
    EXPECT_EQ(both.second, "m");
    BcfSpectrumRecord noDy = Record();
    noDy.DY.reset();
    // One missing axis is enough to leave the whole pixel size unwritten.
    EXPECT_EQ(pixelSize(CreateComMetadata(noDy, {0, 2, 0}, SfsCompression::Zlib)).first, -1);

    auto m = CreateComMetadata(Record(), {0, 2, 0}, SfsCompression::Zlib);
    CComPtr<IStage> stage;
    Check(m->get_Stage(&stage));
    CComPtr<IOptionalFloat> tilt;
    Check(stage->get_Tilt(&tilt));
    // The tilt of 5 degrees is read back in radians.
    EXPECT_DOUBLE_EQ(Real(tilt), 5 * kDeg);
}

// The file's magnification goes onto the optics; a file without one (0)
// leaves it absent, so readers fall back on the field of view.
TEST_F(ComMetadataTest, MagnificationOnTheOpticsWhenTheFileHasOne) {
    // Returns -1 when the optics hold no magnification, as opposed to holding a 0.
    auto magnification = [](IMetadata* m) {
        CComPtr<IOptics> optics;
        Check(m->get_Optics(&optics));
        CComPtr<IOptionalFloat> v;
        Check(optics->get_Magnification(&v));
        VARIANT_BOOL has = VARIANT_FALSE;
        if (!v || FAILED(v->get_HasValue(&has)) || !has) return -1.0;
        return Real(v);
    };
    BcfSpectrumRecord r = Record();
    r.Magnification = 3138.54272;
    EXPECT_DOUBLE_EQ(magnification(CreateComMetadata(r, {0, 2, 0}, SfsCompression::Zlib)),
                     3138.54272);
    r.Magnification = 0.0;
    // Both a zero magnification and a missing one leave the value absent.
    EXPECT_EQ(magnification(CreateComMetadata(r, {0, 2, 0}, SfsCompression::Zlib)), -1.0);
    r.Magnification.reset();
    EXPECT_EQ(magnification(CreateComMetadata(r, {0, 2, 0}, SfsCompression::Zlib)), -1.0);
}

// The {2, 3} case has both codes unknown and still gets the microscope message, because the model
// is resolved first. The messages are compared in full.
TEST_F(ComMetadataTest, UnknownOptionsRefused) {
    const struct {
        int m, t;
        const char* message;
    } cases[] = {{2, 0, "Unknown or unsupported microscope model."},
                 {2, 3, "Unknown or unsupported microscope model."},
                 {0, 3, "Unknown or unsupported detector."}};
    for (const auto& c : cases) {
        try {
            CreateComMetadata(Record(), BcfReadOptions{c.m, c.t, 0}, SfsCompression::Zlib);
            // Reached only if no exception was thrown.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The copy is renamed, then the source is shown to keep HalvardG1 while the copy keeps all four
// detectors.
TEST_F(ComMetadataTest, CopyIsIndependent) {
    auto source = CreateComMetadata(Record(), {0, 0, 0}, SfsCompression::Zlib);
    auto copy = CopyComMetadata(source);
    CComPtr<IResultDescription> result;
    Check(copy->get_ResultDescription(&result));
    Check(result->put_DetectorName(Conv::CreateOptionalString("BF")));
    EXPECT_EQ(Testing::DetectorNameOf(copy), "BF");
    EXPECT_EQ(Testing::DetectorNameOf(source), "HalvardG1");
    EXPECT_EQ(Detectors(copy).size(), 4u);
}

// ---------------------------------------------------------------- EDS builder

void SetCustom(IMetadata* m, const std::u16string& key, const ATL::CComVariant& value) {
    // The key goes in as a CComBSTR, which frees itself at the end of the scope.
    ATL::CComBSTR k(key);
    CComPtr<ICustomProperty> entry;
    Check(Custom(m)->SetValue(k, value, &entry));
}

void SetResultName(IMetadata* m, const std::string& name) {
    CComPtr<IResultDescription> result;
    Check(m->get_ResultDescription(&result));
    Check(result->put_DetectorName(Conv::CreateOptionalString(name)));
}

void SetModel(IMetadata* m, const std::string& model) {
    CComPtr<IInstrument> instrument;
    Check(m->get_Instrument(&instrument));
    Check(instrument->put_MicroscopeModel(MakeOptionalText(model)));
}

// Null when the detector at i is not analytical, because CComQIPtr queries for the interface.
CComPtr<IAnalyticalDetector> DetectorAt(IMetadata* m, unsigned i) {
    CComPtr<IDetectors> detectors;
    Check(m->get_Detectors(&detectors));
    CComPtr<IDetector> d;
    Check(detectors->get_Item(i, &d));
    return CComQIPtr<IAnalyticalDetector>(d.p);
}

using Edx = EdxSpectrumAcquisitionInfo;
// Short access to the EDX part of the builder's result, as every builder test reads it.
const Edx& EdxOf(const EdsSpectrumInfoBuilder& b) {
    return b.GetSpectrumInfo().acquisition.edx.value();
}

// The builder reads back what CreateComMetadata wrote: dispersion 10, offset -475, and end energy
// 4096 * 10 - 475 = 40485. It also gets the voltage of 15000 and the tilt in radians. The four
// locations keep the fixed angles of type 0 in index order.
TEST_F(ComMetadataTest, BuilderOnFourHalvardDetectors) {
    auto m = CreateComMetadata(Record(), {0, 0, 0}, SfsCompression::Zlib);
    const EdsSpectrumInfoBuilder b(m, 4096);
    const spectrum_info& info = b.GetSpectrumInfo();
    const Edx& e = EdxOf(b);
    EXPECT_DOUBLE_EQ(info.dispersion, 10);
    EXPECT_DOUBLE_EQ(info.offset, -475);
    EXPECT_DOUBLE_EQ(info.end_energy, 4096 * 10.0 - 475);
    EXPECT_DOUBLE_EQ(info.acquisition.quantity_a, 15000);
    EXPECT_DOUBLE_EQ(info.acquisition.quantity_e, 5 * kDeg);
    EXPECT_EQ(e.preset, EdxDetectorPreset::Preset0);
    EXPECT_EQ(e.detector_variant, 0);
    EXPECT_DOUBLE_EQ(e.family_constant_a, 0.00588);
    EXPECT_DOUBLE_EQ(e.family_constant_c, 0.00294);
    ASSERT_EQ(e.detector_locations.size(), 4u);
    const double azimuths[4] = {45, 135, 225, 315};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(e.detector_locations[i].distance_to_sample, 0.01242);
        EXPECT_DOUBLE_EQ(e.detector_locations[i].incident_angle, 0.094);
        EXPECT_DOUBLE_EQ(e.detector_locations[i].quantity_a, 0.308);
        EXPECT_DOUBLE_EQ(e.detector_locations[i].quantity_b, azimuths[i] * kDeg);
    }
    EXPECT_NEAR(e.resolution_sigma, 28.6, 1e-12);
}

// Model names matching Merrow, Merrow X2 or palvis give the shorter distance, and lower-case
// brontal gives 0. The Ambrel family has its own distance whatever the model. A null model keeps
// the one the writer set.
TEST_F(ComMetadataTest, BuilderDistanceByModelAndFamily) {
    const struct {
        int t;
        const char* model;  // null: as made
        double distance;
    } cases[] = {{0, nullptr, 0.01242},  {0, "Merrow", 0.01046}, {0, "Merrow X2", 0.01046},
                 {0, "palvis", 0.01046}, {0, "brontal", 0.0},    {1, nullptr, 0.00702},
                 {1, "Merrow", 0.00702}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "as made");
        auto m = CreateComMetadata(Record(), {0, c.t, 0}, SfsCompression::Zlib);
        if (c.model) SetModel(m, c.model);
        const EdsSpectrumInfoBuilder b(m, 4096);
        for (const auto& l : EdxOf(b).detector_locations)
            EXPECT_DOUBLE_EQ(l.distance_to_sample, c.distance);
    }
    // A detector's own distance, in millimetres, wins.
    auto m = CreateComMetadata(Record(), {0, 1, 0}, SfsCompression::Zlib);
    // 12.5 millimetres becomes 0.0125 metres, and only Ambrel2 takes it; Ambrel1 keeps the
    // family's 0.00702.
    SetCustom(m, u"Detectors[Ambrel2].DistanceToSample", ATL::CComVariant(12.5));
    const EdsSpectrumInfoBuilder b(m, 4096);
    EXPECT_DOUBLE_EQ(EdxOf(b).detector_locations.at(0).distance_to_sample, 0.00702);
    EXPECT_DOUBLE_EQ(EdxOf(b).detector_locations.at(1).distance_to_sample, 0.0125);
}

TEST_F(ComMetadataTest, BuilderSelectionAndNaming) {
    // "Selected" as the integer 1 deselects; the calibration still comes
    // from the last analytical detector.
    auto m = CreateComMetadata(Record(), {0, 0, 0}, SfsCompression::Zlib);
    // The integer 1 deselects HalvardG14 while true leaves HalvardG13 counted, so three locations
    // remain.
    SetCustom(m, u"Detectors[HalvardG14].Selected", ATL::CComVariant(1));
    SetCustom(m, u"Detectors[HalvardG13].Selected", ATL::CComVariant(true));
    // Index 3 is HalvardG14, the deselected one. Its dispersion of 7 still becomes the spectrum's
    // dispersion.
    Check(DetectorAt(m, 3)->put_Dispersion(MakeOptionalNumber(7)));
    const EdsSpectrumInfoBuilder b(m, 4096);
    EXPECT_EQ(EdxOf(b).detector_locations.size(), 3u);
    EXPECT_DOUBLE_EQ(b.GetSpectrumInfo().dispersion, 7);

    // A result name that names a detector makes only that one count.
    auto named = CreateComMetadata(Record(), {0, 0, 0}, SfsCompression::Zlib);
    // The name picks index 1 alone, whose azimuth is 135 degrees and whose dispersion of 3 is the
    // one used.
    SetResultName(named, "HalvardG12");
    Check(DetectorAt(named, 1)->put_Dispersion(MakeOptionalNumber(3)));
    const EdsSpectrumInfoBuilder n(named, 4096);
    ASSERT_EQ(EdxOf(n).detector_locations.size(), 1u);
    EXPECT_DOUBLE_EQ(EdxOf(n).detector_locations[0].quantity_b, 135 * kDeg);
    EXPECT_DOUBLE_EQ(n.GetSpectrumInfo().dispersion, 3);
}

// A result name like HalvardG2 pair combines both detectors. The in-rates, 1000 + 500 times time A
// of 2, give 3000. The out-rates, 800 + 300 times 2, give 2200. quantity_a is expected as 2 * 2200
// / 3000, about 1.467, and time B's 9 does not enter the expected values.
TEST_F(ComMetadataTest, BuilderCombinedCounts) {
    auto m = CreateComMetadata(Record(), {0, 1, 0}, SfsCompression::Zlib);
    SetResultName(m, "HalvardG2 pair");
    const double rates[2][2] = {{1000, 800}, {500, 300}};  // in, out
    for (unsigned i = 0; i < 2; ++i) {
        auto d = DetectorAt(m, i);
        Check(d->put_Property11(MakeOptionalNumber(2)));  // time A
        Check(d->put_Property12(MakeOptionalNumber(9)));  // time B
        Check(d->put_Property13(MakeOptionalNumber(rates[i][0])));
        Check(d->put_Property14(MakeOptionalNumber(rates[i][1])));
        Check(d->put_EnergyResolution(MakeOptionalNumber(50)));
    }
    const EdsSpectrumInfoBuilder b(m, 4096);
    const Edx& e = EdxOf(b);
    EXPECT_EQ(e.integer_b, 3000);
    EXPECT_EQ(e.integer_c, 2200);
    EXPECT_DOUBLE_EQ(e.acquisition_time, 2);
    EXPECT_DOUBLE_EQ(e.quantity_a, 2.0 * 2200 / 3000);
    EXPECT_DOUBLE_EQ(e.resolution_sigma, 50);
    EXPECT_EQ(b.GetSpectrumInfo().acquisition.sample_holder, SampleHolder::Default);

    // Without rates the second time is the first.
    auto quiet = CreateComMetadata(Record(), {0, 1, 0}, SfsCompression::Zlib);
    // The lower-case name is still recognised as the combined pair.
    SetResultName(quiet, "halvardg2");
    Check(DetectorAt(quiet, 0)->put_Property11(MakeOptionalNumber(4)));
    const EdsSpectrumInfoBuilder q(quiet, 4096);
    // Only time A is set here, and quantity_a comes out equal to the acquisition time, 4.
    EXPECT_DOUBLE_EQ(EdxOf(q).quantity_a, EdxOf(q).acquisition_time);
}

// The largest kept count, 2 * 4e18 = 8e18, is below the signed 64-bit limit of about 9.22e18. A
// single 1e19, or a sum of 1.6e19, passes that limit. The sum 2e19 also passes 2^64, about
// 1.84e19, and 1e300 * 1e300 is infinite; every one of these must throw std::range_error.
TEST_F(ComMetadataTest, BuilderCountsBeyondTheRecordAreRefused) {
    // Both detectors count time x rate, in and out alike; combined counts add up.
    const struct {
        const char* label;
        bool combined;
        double time, rate;
        std::int64_t count;  // -1: refused
    } cases[] = {
        {"largest single count kept", false, 2, 4e18, 8'000'000'000'000'000'000},
        {"largest sum kept", true, 2, 2e18, 8'000'000'000'000'000'000},
        {"single count past the signed range", false, 1, 1e19, -1},
        {"single count past 64 bits", false, 1e300, 1e300, -1},
        {"sum past the signed range", true, 2, 4e18, -1},
        {"sum past 64 bits, which would wrap to a small count", true, 1, 1e19, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = CreateComMetadata(Record(), {0, 1, 0}, SfsCompression::Zlib);
        if (c.combined) SetResultName(m, "HalvardG2 pair");
        for (unsigned i = 0; i < 2; ++i) {
            auto d = DetectorAt(m, i);
            Check(d->put_Property11(MakeOptionalNumber(c.time)));
            Check(d->put_Property13(MakeOptionalNumber(c.rate)));
            Check(d->put_Property14(MakeOptionalNumber(c.rate)));
        }
        if (c.count < 0) {
            // The builder is made as a temporary, so the expectation catches the throw from its
            // constructor.
            EXPECT_THROW(EdsSpectrumInfoBuilder(m, 4096), std::range_error);
            continue;
        }
        const EdsSpectrumInfoBuilder b(m, 4096);
        EXPECT_EQ(EdxOf(b).integer_b, c.count);
        EXPECT_EQ(EdxOf(b).integer_c, c.count);
    }
}

// A bare root with no detectors still gives a default sigma of 28.6, with zero time, offset and
// end energy.
TEST_F(ComMetadataTest, BuilderWithoutDetectors) {
    auto m = Create<IMetadata>(CLSID_Metadata);
    const EdsSpectrumInfoBuilder b(m, 4096);
    const Edx& e = EdxOf(b);
    EXPECT_TRUE(e.detector_locations.empty());
    EXPECT_EQ(e.acquisition_time, 0);
    EXPECT_EQ(e.quantity_a, 0);
    EXPECT_DOUBLE_EQ(e.resolution_sigma, 28.6);
    EXPECT_EQ(b.GetSpectrumInfo().end_energy, 0);
    EXPECT_EQ(b.GetSpectrumInfo().offset, 0);
}

// Only the lower-case identifiers are recognised. The same identifier in upper case, or no
// identifier at all, falls back on the detector's family name, HalvardG1.
TEST_F(ComMetadataTest, ConfigurationIdentifiers) {
    const struct {
        std::u16string id;
        std::u16string family;
    } cases[] = {{u"8832d7a6-3992-4ed6-b03c-7df74a723c83", u"Brisca"},
                 {u"a2139cf0-cf7b-4ccc-9a65-f2b2ab26ed6e", u"Torvik30"},
                 {u"8832D7A6-3992-4ED6-B03C-7DF74A723C83", u"HalvardG1"},  // upper case: unknown
                 {u"", u"HalvardG1"}};
    for (const auto& c : cases) {
        auto m = CreateComMetadata(Record(), {0, 2, 0}, SfsCompression::Zlib);
        if (!c.id.empty())
            SetCustom(m, u"Detectors[HalvardG1].DetectorConfigID", ATL::CComVariant(c.id));
        CComPtr<IDetector> d;
        CComPtr<IDetectors> detectors;
        Check(m->get_Detectors(&detectors));
        Check(detectors->get_Item(0, &d));
        EXPECT_EQ(EdsSpectrumInfoBuilder::GetDetectorConfiguration(m, d), c.family);
    }
    // The recognised identifier also changes the builder's preset and its family constant.
    auto torvik = CreateComMetadata(Record(), {0, 2, 0}, SfsCompression::Zlib);
    SetCustom(torvik, u"Detectors[HalvardG1].DetectorConfigID",
              ATL::CComVariant(u"a2139cf0-cf7b-4ccc-9a65-f2b2ab26ed6e"));
    const EdsSpectrumInfoBuilder b(torvik, 4096);
    EXPECT_EQ(EdxOf(b).preset, EdxDetectorPreset::Preset3);
    EXPECT_DOUBLE_EQ(EdxOf(b).family_constant_a, 0.00558);
}

// An empty mean reads 0, and 1 and 4 average 2.5. ScaleByRatio halves 3 when the ratio is 5 to 10.
// It leaves 3 unchanged when the third argument is 0 or the ratio, 20 to 10, is above one.
TEST(RunningMeanTest, MeanAndRatio) {
    RunningMean mean;
    EXPECT_EQ(mean.Mean(), 0);
    mean.Add(1);
    mean.Add(4);
    EXPECT_DOUBLE_EQ(mean.Mean(), 2.5);
    EXPECT_DOUBLE_EQ(ScaleByRatio(3, 5, 0), 3);
    EXPECT_DOUBLE_EQ(ScaleByRatio(3, 5, 10), 1.5);
    EXPECT_DOUBLE_EQ(ScaleByRatio(3, 20, 10), 3);
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
