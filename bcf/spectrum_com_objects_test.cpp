// Spectrum records through the spectrum server's objects and back, COM
// spectrum images with their row writes and block views, and the servers'
// own argument checks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/com_spectrum_image.h"
#include "bcf/enum_cast.h"
#include "bcf/spectrum_com_records.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/pulse_item_builder.h"
#include "platform/norwel_spectrum/raw_image.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using ATL::CComPtr;
using Testing::ComApartment;
namespace SL = SpectrumLib;
namespace Conv = ComHelp;

// Each test runs with com_ alive. Test-body locals such as CComPtrs are destroyed before the
// fixture member, so every object is released inside the apartment.
class ComObjectsTest : public ::testing::Test {
protected:
    ComApartment com_;
};

// Every field gets a distinct value so that the round trip can tell which fields are carried. The
// fields marked "not carried", plus detector_variant, come back as defaults.
EdxSpectrumAcquisitionInfo SampleEdx() {
    EdxSpectrumAcquisitionInfo e;
    e.acquisition_time = 12;
    e.quantity_a = 11;
    e.integer_a = 99;  // not carried
    e.integer_b = 1000;
    e.integer_c = 900;
    e.quantity_b = 0.5;
    e.quantity_c = 0.25;
    e.quantity_d = 7;  // not carried
    e.detector_variant = 1;
    e.resolution_sigma = 40;
    e.preset = EdxDetectorPreset::Unset;
    // Each location reads as {quantity_a, quantity_b, incident_angle, distance_to_sample,
    // quantity_c}. The two distances differ on purpose, to show that only the first one is
    // carried.
    e.detector_locations = {{0.1, 0.2, 0.3, 0.012, 0.5}, {1.1, 1.2, 1.3, 0.099, 1.5}};
    e.family_constant_a = 0.01;
    e.family_constant_b = 0.02;
    e.family_constant_c = 0.03;
    return e;
}

// Round trip of a full spectrum_info with EDX data through MakeComSpectrumInfo and
// ReadComSpectrumInfo.
TEST_F(ComObjectsTest, EdxRecordTravelsAndComesBack) {
    spectrum_info info;
    info.dispersion = 10;
    info.offset = -475;
    info.end_energy = 40485;
    info.acquisition.quantity_a = 200000;
    info.acquisition.quantity_f = 6;
    info.acquisition.sample_holder = SampleHolder::DoubleTilt;
    info.acquisition.edx.set_value(SampleEdx());
    const spectrum_info back = ReadComSpectrumInfo(MakeComSpectrumInfo(info));
    EXPECT_EQ(back.dispersion, 10);
    EXPECT_EQ(back.offset, -475);
    EXPECT_EQ(back.end_energy, 40485);
    EXPECT_EQ(back.acquisition.quantity_a, 200000);
    EXPECT_EQ(back.acquisition.quantity_f, 6);
    EXPECT_EQ(back.acquisition.sample_holder, SampleHolder::DoubleTilt);
    ASSERT_TRUE(back.acquisition.edx.has_value());
    EXPECT_FALSE(back.acquisition.eels.has_value());
    const auto& e = back.acquisition.edx.value();
    const auto sent = SampleEdx();
    EXPECT_EQ(e.acquisition_time, sent.acquisition_time);
    EXPECT_EQ(e.quantity_a, sent.quantity_a);
    EXPECT_EQ(e.integer_b, sent.integer_b);
    EXPECT_EQ(e.integer_c, sent.integer_c);
    EXPECT_EQ(e.quantity_b, sent.quantity_b);
    EXPECT_EQ(e.quantity_c, sent.quantity_c);
    EXPECT_EQ(e.resolution_sigma, sent.resolution_sigma);
    EXPECT_EQ(e.preset, EdxDetectorPreset::Unset);  // COM 0 and back
    EXPECT_EQ(e.family_constant_a, 0.01);
    EXPECT_EQ(e.family_constant_b, 0.02);
    EXPECT_EQ(e.family_constant_c, 0.03);
    // Fields without a property come back with their defaults.
    EXPECT_EQ(e.integer_a, 0);
    EXPECT_EQ(e.quantity_d, 0);
    EXPECT_EQ(e.detector_variant, 0);
    // These are the reader's default-record values, because the reader never sets these fields.
    EXPECT_EQ(e.fano_factor, 0.112);
    EXPECT_EQ(e.quantity_h, 0.8);
    ASSERT_EQ(e.detector_locations.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& l = e.detector_locations[i];
        const auto& s = sent.detector_locations[i];
        EXPECT_EQ(l.quantity_a, s.quantity_a);
        EXPECT_EQ(l.quantity_b, s.quantity_b);
        EXPECT_EQ(l.incident_angle, s.incident_angle);
        EXPECT_EQ(l.quantity_c, s.quantity_c);
        // The second location was sent with 0.099 but comes back with the first location's 0.012.
        EXPECT_EQ(l.distance_to_sample, 0.012);  // one distance for all
    }
}

// With both kinds set, only EELS is built. With neither set, the object is of the EDX class, so
// reading yields an all-default EDX record.
TEST_F(ComObjectsTest, EelsWinsAndNeitherStaysNeither) {
    SpectrumAcquisitionInfo both;
    both.edx.set_value(SampleEdx());
    EelsSpectrumAcquisitionInfo eels;
    eels.detector_type = SpectrumEELSDetectorType2;
    eels.quantity_a = 1;
    eels.quantity_b = 2;
    eels.quantity_c = 3;
    both.eels.set_value(eels);
    const auto back = ReadComAcquisitionInfo(MakeComAcquisitionInfo(both));
    EXPECT_FALSE(back.edx.has_value());
    ASSERT_TRUE(back.eels.has_value());
    EXPECT_EQ(back.eels.value(), eels);

    SpectrumAcquisitionInfo neither;
    neither.quantity_c = 3;
    auto common = MakeComAcquisitionInfo(neither);
    ATL::CComQIPtr<SL::IEdxSpectrumAcquisitionInfo> edx(common.p);
    EXPECT_TRUE(edx);  // an object of the EDX class
    const auto read = ReadComAcquisitionInfo(common);
    EXPECT_EQ(read.quantity_c, 3);
    EXPECT_TRUE(read.edx.has_value());  // the EDX class answers its interface
    EXPECT_EQ(read.edx.value().family_constant_a, 0);
    EXPECT_FALSE(read.eels.has_value());
    // A null acquisition pointer gives exactly the default record.
    EXPECT_EQ(ReadComAcquisitionInfo(nullptr), SpectrumAcquisitionInfo{});
}

TEST_F(ComObjectsTest, EmptyLocationListAndBadPreset) {
    SpectrumAcquisitionInfo a;
    a.edx.set_value(SampleEdx());
    a.edx.value().detector_locations.clear();
    auto common = MakeComAcquisitionInfo(a);
    ATL::CComQIPtr<SL::IEdxSpectrumAcquisitionInfo> edx(common.p);
    double distance = -1;
    // With no locations, the writer sends 0.0 for the distance, replacing the -1 set here.
    edx->get_DistanceToSample(&distance);
    EXPECT_EQ(distance, 0);
    EXPECT_TRUE(ReadComAcquisitionInfo(common).edx.value().detector_locations.empty());

    // A preset value that enum_cast cannot map makes the writer throw before any object is
    // returned.
    a.edx.value().preset = static_cast<EdxDetectorPreset::type>(4);
    using PresetError = enum_cast_exception<EdxDetectorPreset::type, SL::SpectrumEdxDetectorPreset>;
    EXPECT_THROW(MakeComAcquisitionInfo(a), PresetError);
}

TEST_F(ComObjectsTest, SafeArrayToVector) {
    EXPECT_TRUE(SafeArrayToVector(nullptr).empty());
    // A 2×2 array of doubles is two-dimensional and must be rejected.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SAFEARRAY* square = SafeArrayCreate(VT_R8, 2, bounds);
    try {
        SafeArrayToVector(square);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SafeArray dimension mismatch");
    }
    // The dimension check comes before the lock, so the throw leaves no lock on the array.
    EXPECT_EQ(square->cLocks, 0u);
    SafeArrayDestroy(square);
    SAFEARRAY* v = SafeArrayCreateVector(VT_R8, 0, 3);
    double* data = nullptr;
    SafeArrayAccessData(v, reinterpret_cast<void**>(&data));
    data[0] = 1, data[1] = 2, data[2] = 3;
    SafeArrayUnaccessData(v);
    EXPECT_EQ(SafeArrayToVector(v), (std::vector<double>{1, 2, 3}));
    // The scoped unlock ran after the copy, leaving the lock count at zero.
    EXPECT_EQ(v->cLocks, 0u);
    SafeArrayDestroy(v);
}

// ---------------------------------------------------------------- images

CComPtr<IMetadata> EmptyMetadata() { return Create<IMetadata>(CLSID_Metadata); }

// Image width is 3, height 2 and bins 4, so a row holds 3 × 4 = 12 values. Writing row 1 fills
// indices 12–23 and leaves row 0 as zeros.
TEST_F(ComObjectsTest, RowWriteCopiesOneRowOnly) {
    auto image = CreateComSpectrumImage<unsigned short>(EmptyMetadata(), 3, 2, 4);
    std::vector<unsigned short> line(12);
    for (size_t i = 0; i < line.size(); ++i) line[i] = (unsigned short)(100 + i);
    WriteComSpectrumRow(image.p, 1, line);
    const auto values = Testing::ReadValues(image);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(values[i], 0u);
        EXPECT_EQ(values[12 + i], 100 + i);
    }
    // Size first, then the element type.
    EXPECT_THROW(WriteComSpectrumRow(image.p, 0, std::vector<unsigned short>(11)),
                 std::runtime_error);
    try {
        // The right count of 12 but the wrong element type fails at the typecast.
        WriteComSpectrumRow(image.p, 0, std::vector<unsigned char>(12));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
    }
    try {
        // 13 values of the right type fail the row-size check.
        WriteComSpectrumRow(image.p, 0, std::vector<unsigned short>(13));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image bincount or width mismatch.");
    }
    // Row 2 is outside a height of 2, and the failure surfaces as an HRESULT error.
    EXPECT_THROW(WriteComSpectrumRow(image.p, 2, line), HResultException);  // row outside
}

// Rows decoded into the COM image hold value for value what the decoder
// wrote into plain lines, in every element width.
TEST_F(ComObjectsTest, DecodedRowsReachTheImageUnchanged) {
    auto metadata = EmptyMetadata();
    // Decodes the same random item serially into plain lines, then in parallel into COM rows. The
    // parallel decode must give the same success flag, and the values are compared only when
    // decoding succeeded.
    auto check = [&](auto tag, std::uint16_t cc, std::uint32_t seed, bool ascending) {
        using T = decltype(tag);
        SCOPED_TRACE(std::to_string(sizeof(T)) + " bytes, cc " + std::to_string(cc) + ", seed " +
                     std::to_string(seed) + (ascending ? ", columns in order" : ""));
        const int w = 11, h = 6;
        const auto item = Testing::RandomPulseItem(w, h, cc, seed, ascending);
        const BcfSpectrumSizes sizes{std::uint16_t(h), std::uint16_t(w), cc};
        Testing::VectorSource plainSource(item);
        Testing::VectorSink<T> lines(w, h);
        // This serial result is the reference for both the success flag and the row values.
        const bool fits = DecodePulseData<T>(plainSource, sizes, lines);
        // One thread, and rows on several threads at once.
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Testing::VectorSource comSource(item);
            ComSpectrumRowSinks<T> sinks(metadata, w, h);
            // Batches of one row each, so every thread gets rows.
            Thread::StageThreads stages;
            ASSERT_EQ(DecodePulseDataInParallel<T>(comSource, sizes, sinks,
                                                   Thread::StageLoan(stages, threads), 1),
                      fits);
            if (!fits) continue;
            // An empty string means that every value in the COM image matches the plain lines.
            EXPECT_EQ(Testing::FirstDifference(sinks.Image(), lines.rows), "");
        }
    };
    // 4 seeds × 2 channel counts × 2 column orders × 3 widths gives 48 checks, each run with 1 and
    // with 4 threads.
    for (std::uint32_t seed = 1; seed <= 4; ++seed)
        for (const std::uint16_t cc : {4096, 700})
            for (const bool ascending : {false, true}) {
                // The tag's value is unused; only its type selects T.
                check((unsigned char)0, cc, seed, ascending);
                check((unsigned short)0, cc, seed, ascending);
                check(0u, cc, seed, ascending);
            }
}

TEST_F(ComObjectsTest, BlockViewAndServerChecks) {
    auto image = CreateComSpectrumImage<unsigned int>(EmptyMetadata(), 5, 4, 8);
    CComPtr<SL::ISpectrumImageBlock> block;
    // The rectangle is (left 1, top 2, right 4, bottom 3), giving a 3×1 block at row 2. Range 0–8
    // gives 8 bins.
    ASSERT_EQ(
        image->ReadBlock(Conv::CreateRectangleInt(1, 2, 4, 3), Conv::CreateRangeInt(0, 8), &block),
        S_OK);
    const ComSpectrumImageRef view = MakeComSpectrumImageRef(block);
    EXPECT_EQ(view.width, 3);
    EXPECT_EQ(view.height, 1);
    EXPECT_EQ(view.bins, 8);
    EXPECT_EQ(view.sample_size, 4u);
    // pixel_stride is 8 bins × 4 bytes = 32. row_stride is 3 pixels × 32 = 96, taken from the
    // block's width of 3 rather than the image's width of 5.
    EXPECT_EQ(view.pixel_stride, 32u);
    EXPECT_EQ(view.row_stride, 96u);
    // Index 8 is the block's second pixel (8 values per pixel), which is column 1 + 1 = 2 of the
    // image.
    view.get<unsigned int>()[8] = 77;  // pixel (2, 2), bin 0
    ASSERT_EQ(
        image->WriteBlock(Conv::CreateRectangleInt(1, 2, 4, 3), Conv::CreateRangeInt(0, 8), block),
        S_OK);
    // Image offset is (row 2 × width 5 + column 2) × 8 bins = 96.
    EXPECT_EQ(Testing::ReadValues(image)[(2 * 5 + 2) * 8], 77u);

    struct Region {
        int l, t, r, b, begin, end;
    };
    // Each region breaks one rule: negative left, right 6 past width 5, left after right, bottom 5
    // past height 4, end 9 past 8 bins, begin after end.
    const Region bad[] = {{-1, 0, 1, 1, 0, 8}, {0, 0, 6, 1, 0, 8}, {2, 0, 1, 1, 0, 8},
                          {0, 3, 1, 5, 0, 8},  {0, 0, 1, 1, 0, 9}, {0, 0, 1, 1, 5, 4}};
    for (const auto& r : bad) {
        CComPtr<SL::ISpectrumImageBlock> none;
        EXPECT_EQ(image->ReadBlock(Conv::CreateRectangleInt(r.l, r.t, r.r, r.b),
                                   Conv::CreateRangeInt(r.begin, r.end), &none),
                  E_INVALIDARG);
        // A refused read leaves the out pointer null.
        EXPECT_FALSE(none);
    }
    // A block of another shape or region is refused on write.
    EXPECT_EQ(
        image->WriteBlock(Conv::CreateRectangleInt(0, 0, 3, 1), Conv::CreateRangeInt(0, 8), block),
        S_OK);
    // The write to (0,0,3,1) above succeeds because the block's 3×1×8 shape matches even at
    // another position. A 2-pixel-wide region does not match.
    EXPECT_EQ(
        image->WriteBlock(Conv::CreateRectangleInt(0, 0, 2, 1), Conv::CreateRangeInt(0, 8), block),
        E_INVALIDARG);
    // Range 0–7 is 7 bins against the block's 8.
    EXPECT_EQ(
        image->WriteBlock(Conv::CreateRectangleInt(0, 0, 3, 1), Conv::CreateRangeInt(0, 7), block),
        E_INVALIDARG);
    // Same region and shape, but this image has 8-bit elements while the block holds 32-bit
    // values.
    auto narrow = CreateComSpectrumImage<unsigned char>(EmptyMetadata(), 5, 4, 8);
    EXPECT_EQ(
        narrow->WriteBlock(Conv::CreateRectangleInt(1, 2, 4, 3), Conv::CreateRangeInt(0, 8), block),
        E_INVALIDARG);

    LONGLONG bytes = 0;
    image->get_DataSize(&bytes);
    // 5 × 4 pixels × 8 bins × 4 bytes = 640.
    EXPECT_EQ(bytes, 5 * 4 * 8 * 4);
}

TEST_F(ComObjectsTest, FactoriesRefuseBadArguments) {
    auto factory = Create<SL::ISpectrumImageFactory>(SL::CLSID_SpectrumImageFactory);
    auto info = MakeComSpectrumInfo(spectrum_info{});
    const struct {
        int encoding, bins, w, h, flags;
    } bad[] = {
        {5, 8, 2, 2, 0}, {0, 0, 2, 2, 0}, {0, 8, 0, 2, 0}, {0, 8, 2, -1, 0}, {0, 8, 2, 2, 1}};
    for (const auto& c : bad) {
        CComPtr<SL::ISpectrumImage> image;
        EXPECT_EQ(factory->CreateSpectrumImage(SL::SpectrumEncoding(c.encoding), c.bins,
                                               Conv::CreateSize2DInt(c.w, c.h), info, c.flags,
                                               &image),
                  E_INVALIDARG);
        EXPECT_FALSE(image);
    }
    CComPtr<SL::ISpectrumImage> huge;
    // 2^30 bins × 2^20 × 2^20 pixels of 8-byte doubles is 2^73 bytes. The arguments are valid, so
    // the factory reports out of memory rather than invalid argument.
    EXPECT_EQ(factory->CreateSpectrumImage(SL::SpectrumEncoding_Double, 1 << 30,
                                           Conv::CreateSize2DInt(1 << 20, 1 << 20), info, 0, &huge),
              E_OUTOFMEMORY);

    auto raw = Create<IRawImageFactory>(CLSID_RawImageFactory);
    auto format = Create<IRawImageFormat>(CLSID_RawImageFormat);
    format->put_Width(4);
    format->put_Height(2);
    // 12 bits per pixel is refused; after switching to 16 bits, a count of 0 is refused as well.
    format->put_BitsPerPixel(12);
    CComPtr<IRawImage2> image;
    EXPECT_EQ(raw->CreateImage(format, 1, &image), E_INVALIDARG);
    format->put_BitsPerPixel(16);
    EXPECT_EQ(raw->CreateImage(format, 0, &image), E_INVALIDARG);
    ASSERT_EQ(raw->CreateImage(format, 1, &image), S_OK);
    CComPtr<IRawImageData> data;
    image->get_Data(&data);
    BYTE* address = nullptr;
    EXPECT_EQ(data->GetBuffer(1, &address), E_INVALIDARG);
    LONGLONG size = 0;
    data->get_BufferSize(&size);
    // 4 × 2 pixels × 16 bits = 128 bits, which is 16 bytes.
    EXPECT_EQ(size, 16);
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
