/*
 * Tests the spectrum header, its optional acquisition fields, the encoding table and value
 * conversion, and the limit and range checks that guard data requests. The shape and range tests
 * feed values at and just past each limit, so a change to a constant in the view header shows up
 * here as a moved boundary. The block tests work through PrepareDataBlock, which checks ranges
 * before it allocates and returns a reuse block unchanged when its width and height match. Error
 * texts are compared word for word, so any edit to a message must be made in both places.
 */
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/spectrum/spectrum_image_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;

// A default header has no EDX or EELS acquisition set, yet the stored EDX value still carries its
// defaults and exactly one default detector location; code that reads stored without checking
// has_value sees these numbers.
TEST(SpectrumHeader, Defaults) {
    const SpectrumHeader h;
    EXPECT_EQ(h.kind, -1);
    EXPECT_EQ(h.size, (size_2d<int>{0, 0}));
    EXPECT_EQ(h.bin_count, 0);
    EXPECT_EQ(int(h.encoding), 0);
    EXPECT_FALSE(h.info.acquisition.edx.has_value());
    EXPECT_FALSE(h.info.acquisition.eels.has_value());
    const EdxSpectrumAcquisitionInfo& edx = h.info.acquisition.edx.stored;
    EXPECT_EQ(edx.resolution_sigma, 28.6);
    EXPECT_EQ(edx.fano_factor, 0.112);
    EXPECT_EQ(edx.quantity_h, 0.8);
    ASSERT_EQ(edx.detector_locations.size(), 1u);
    EXPECT_EQ(edx.detector_locations[0], EdxSpectrumAcquisitionInfo::DetectorLocation{});
    EXPECT_EQ(h.info.acquisition.eels.stored, EelsSpectrumAcquisitionInfo{});
}

// value() on an unset Optional throws std::runtime_error rather than returning the stored default;
// assigning sets it, and reset clears it.
TEST(SpectrumHeader, OptionalValueThrowsWhenUnset) {
    Optional<EdxSpectrumAcquisitionInfo> edx;
    try {
        (void)edx.value();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Dereferenced empty optional value");
    }
    EdxSpectrumAcquisitionInfo v;
    v.acquisition_time = 2.5;
    edx = v;
    EXPECT_TRUE(edx.has_value());
    EXPECT_EQ(edx.value().acquisition_time, 2.5);
    edx.reset();
    EXPECT_FALSE(edx.has_value());
    // After reset the stored detector list is empty, unlike the single location of a default
    // header, so nothing may index detector_locations[0] after a reset.
    EXPECT_TRUE(edx.stored.detector_locations.empty());
}

// The detector vector must be copied, not shared: growing and editing b leaves a at one location
// of 0.01, and assignment back then makes the two compare equal.
TEST(SpectrumHeader, CopyIsDeep) {
    SpectrumHeader a;
    a.info.acquisition.edx.stored.detector_locations[0].distance_to_sample = 0.01;
    SpectrumHeader b = a;
    b.info.acquisition.edx.stored.detector_locations[0].distance_to_sample = 0.02;
    b.info.acquisition.edx.stored.detector_locations.emplace_back();
    ASSERT_EQ(a.info.acquisition.edx.stored.detector_locations.size(), 1u);
    EXPECT_EQ(a.info.acquisition.edx.stored.detector_locations[0].distance_to_sample, 0.01);
    a = b;
    EXPECT_EQ(a, b);
}

TEST(SpectrumEncoding, SizesAndUnknownEncoding) {
    // Encodings 0 to 4 take 1, 2, 4, 4 and 8 bytes per value, in enum order.
    const int sizes[] = {1, 2, 4, 4, 8};
    for (int e = 0; e < 5; ++e) EXPECT_EQ(SpectrumEncodingSize(SpectrumEncoding(e)), sizes[e]);
    // Values on both sides of the table, and far beyond it, all reach the same not-implemented
    // error.
    for (int bad : {5, -1, 1000}) {
        try {
            SpectrumEncodingSize(SpectrumEncoding(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "SWITCH_SPECTRUMENCODING: Encoding not implemented");
        }
    }
}

// Conversion truncates toward zero and, for moderate magnitudes, wraps modulo the target width:
// 2.9 gives 2, -1.0 gives 255 and 300 gives 300 - 256 = 44. NaN gives 0, while infinities and
// magnitudes such as 1e300 saturate to 0 or the maximum.
TEST(SpectrumEncoding, OneConversionRuleForEveryInput) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct ToU8 {
        double in;
        unsigned char out;
    };
    for (auto c : {ToU8{2.9, 2}, ToU8{-0.5, 0}, ToU8{300.0, 44}, ToU8{-1.0, 255}, ToU8{nan, 0},
                   ToU8{inf, 255}, ToU8{-inf, 0}, ToU8{1e300, 255}, ToU8{-1e300, 0}}) {
        EXPECT_EQ(ConvertSpectrumValue<unsigned char>(c.in), c.out) << c.in;
        // The same cases through float must agree; 1e300 becomes +inf as a float and still gives
        // 255.
        EXPECT_EQ(ConvertSpectrumValue<unsigned char>(float(c.in)), c.out) << c.in;
    }
    // 70000 - 65536 = 4464; the fraction of 70000.7 is dropped first, so it gives the same result.
    EXPECT_EQ(ConvertSpectrumValue<unsigned short>(70000u), 4464);
    EXPECT_EQ(ConvertSpectrumValue<unsigned short>(70000.7), 4464);
    EXPECT_EQ(ConvertSpectrumValue<unsigned short>(inf), 0xFFFF);
    EXPECT_EQ(ConvertSpectrumValue<unsigned int>(5e9), 705032704u);  // low 32 bits of 5e9
    EXPECT_EQ(ConvertSpectrumValue<unsigned int>(-1.0), 0xFFFFFFFFu);
    EXPECT_EQ(ConvertSpectrumValue<unsigned int>(nan), 0u);
    EXPECT_EQ(ConvertSpectrumValue<unsigned int>(1e30), 0xFFFFFFFFu);
    // An integer source keeps only its low byte: 0x1234 gives 0x34.
    EXPECT_EQ(ConvertSpectrumValue<unsigned char>((unsigned short)0x1234), 0x34);
    // Narrowing a double to float overflows to a signed infinity, and NaN stays NaN.
    EXPECT_EQ(ConvertSpectrumValue<float>(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ConvertSpectrumValue<float>(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(ConvertSpectrumValue<float>(nan)));
    EXPECT_EQ(ConvertSpectrumValue<double>(4294967295u), 4294967295.0);
    // 16777217 is 2^24 + 1, which float cannot hold, so it rounds to 2^24.
    EXPECT_EQ(ConvertSpectrumValue<float>(16777217u), 16777216.0f);
}

// Each bad case breaks exactly one limit. 65535 x 8192 = 536862720 and 4097 x 65536 = 268500992
// both exceed the 268435456 values allowed in one scan row.
TEST(SpectrumShape, HostileValuesRefused) {
    struct Case {
        int w, h, bins, enc;
    };
    const Case bad[] = {
        {-1, 10, 10, 1},
        {10, -1, 10, 1},
        {10, 10, -5, 1},
        {65536, 1, 1, 1},
        {1, 1 << 30, 1, 1},
        {1, 1, 65537, 1},
        {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 1},
        {65535, 1, 8192, 4},  // rows wider than any scan makes
        {4097, 1, 65536, 0},
    };
    for (const auto& c : bad)
        EXPECT_THROW(CheckSpectrumShape({c.w, c.h}, c.bins, SpectrumEncoding(c.enc)),
                     std::runtime_error)
            << c.w << " " << c.h << " " << c.bins;
    try {
        CheckSpectrumShape({-3, 4}, 5, SpectrumEncoding::UInt16);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("width=-3, height=4, bin_count=5"), std::string::npos)
            << e.what();
    }
    // An unknown encoding is refused even with a valid shape, because the encoding is checked
    // first.
    EXPECT_THROW(CheckSpectrumShape({1, 1}, 1, SpectrumEncoding(7)), std::runtime_error);
    // An all-zero shape is allowed.
    EXPECT_NO_THROW(CheckSpectrumShape({0, 0}, 0, SpectrumEncoding::Double));
    // 4096^3 = 2^36 values fits the 2^40 total, and a 4096 x 4096 row fits the row limit.
    EXPECT_NO_THROW(CheckSpectrumShape({4096, 4096}, 4096, SpectrumEncoding::UInt32));
    // 65535 x 4096 = 268431360, just under the row limit; the limit counts values, not bytes, so
    // Double is accepted.
    EXPECT_NO_THROW(CheckSpectrumShape({65535, 2}, 4096, SpectrumEncoding::Double));
    // 4096 x 65536 is exactly 2^28, which shows the row limit is inclusive.
    EXPECT_NO_THROW(CheckSpectrumShape({4096, 3}, 65536, SpectrumEncoding::UInt8));
    try {
        CheckSpectrumShape({65535, 1}, 8192, SpectrumEncoding::Double);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid spectrum image shape: width=65535, height=1, bin_count=8192 (at most "
                     "65535 x 65535 pixels, 65536 bins and 268435456 values per scan row)");
    }
}

// One request allocates at most kMaxDataBlockBytes; a block passed for reuse
// costs nothing, and a region just within the bound is allocated.
TEST(SpectrumRanges, OneRequestAllocatesABoundedBlock) {
    // The scan is 65535 x 4, so every area below is within the image and only the byte cap can
    // refuse it.
    const size_2d<int> size{65535, 4};
    try {
        // 65535 x 1024 = 67107840 exceeds 2^28 / 8 / 1 = 33554432.
        PrepareDataBlock({0, 0, 65535, 1}, {0, 1024}, nullptr, SpectrumEncoding::Double, {}, size,
                         1024);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Spectrum data request too large: 65535 x 1 pixels and 1024 bins of 8 bytes "
                     "take more than the 268435456 bytes one request may allocate");
    }
    // 32769 x 256 = 8388864 exceeds 2^28 / 8 / 4 = 8388608, so this fails by a single column.
    EXPECT_THROW(PrepareDataBlock({0, 0, 32769, 4}, {0, 256}, nullptr, SpectrumEncoding::Double, {},
                                  size, 1024),
                 std::runtime_error);
    // 32768 x 256 = 8388608 is exactly the cap, so 32768 x 256 x 8 x 4 = 2^28 bytes are allocated.
    const dynamic_spectrum_image_ref piece = PrepareDataBlock(
        {0, 0, 32768, 4}, {0, 256}, nullptr, SpectrumEncoding::Double, {}, size, 1024);
    EXPECT_EQ(piece.row_stride * std::uint64_t(piece.height), kMaxDataBlockBytes);
    // Width and height match the reuse block, so the same storage comes back and nothing is
    // allocated.
    const dynamic_spectrum_image_ref again = PrepareDataBlock(
        {0, 0, 32768, 4}, {0, 256}, &piece, SpectrumEncoding::Double, {}, size, 1024);
    EXPECT_EQ(again.data, piece.data);
}

TEST(SpectrumRanges, MessagesNameTheValues) {
    struct Case {
        SpectrumArea area;
        BinRange bins;
        const char* message;
    };
    const size_2d<int> size{10, 20};
    // The reported extent is right minus left, clamped at 0. That gives 11 for the first case,
    // which breaks total_width, and 0 for the second, where right is left of left. A top of -1
    // gives a height of 2, and bins 3 to 31 give 28, past the total of 30.
    const Case cases[] = {
        {{0, 0, 11, 1},
         {0, 1},
         "invalid range for spectrum.width, left=0, right=11, width=11, total_width=10"},
        {{5, 0, 3, 1},
         {0, 1},
         "invalid range for spectrum.width, left=5, right=3, width=0, total_width=10"},
        {{0, -1, 1, 1},
         {0, 1},
         "invalid range for spectrum.height, top=-1, bottom=1, height=2, total_height=20"},
        {{0, 0, 1, 1},
         {3, 31},
         "invalid range for spectrum.bin_count, begin=3, end=31, bins=28, total_bins=30"},
    };
    for (const auto& c : cases) {
        try {
            PrepareDataBlock(c.area, c.bins, nullptr, SpectrumEncoding::UInt8, {}, size, 30);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // An inverted area of absurd extent fails the check, it is never allocated.
    EXPECT_THROW(PrepareDataBlock({0, 0x7FFFFFFF, 10, -0x7FFFFFFF}, {0, 30}, nullptr,
                                  SpectrumEncoding::Double, {}, size, 30),
                 std::invalid_argument);
    // An empty area with no bins skips the byte cap and yields a zero-sized block instead of
    // throwing.
    const dynamic_spectrum_image_ref empty =
        PrepareDataBlock({0, 0, 0, 0}, {0, 0}, nullptr, SpectrumEncoding::UInt8, {}, size, 30);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.bins, 0);
}

TEST(SpectrumEvents, OutsideTheImageRefused) {
    // Valid coordinates run from 0 to one less than each extent.
    const SpectrumEvent ok[] = {{0, 0, 0}, {9, 19, 29}};
    EXPECT_NO_THROW(CheckSpectrumEvents(ok, 2, {10, 20}, 30));
    // Each bad event equals its extent in one axis. It sits second in the list, so the check must
    // go past a good first event.
    for (SpectrumEvent bad :
         {SpectrumEvent{10, 0, 0}, SpectrumEvent{0, 20, 0}, SpectrumEvent{0, 0, 30}}) {
        const SpectrumEvent list[] = {{1, 1, 1}, bad};
        EXPECT_THROW(CheckSpectrumEvents(list, 2, {10, 20}, 30), std::invalid_argument);
    }
    // A null array is refused only when the count is non-zero.
    EXPECT_THROW(CheckSpectrumEvents(nullptr, 1, {10, 20}, 30), std::invalid_argument);
    EXPECT_NO_THROW(CheckSpectrumEvents(nullptr, 0, {10, 20}, 30));
}

// The encoding must match the requested element type: UInt16 pairs with unsigned short, and float
// is refused. data stays null because the check never touches it.
TEST(DynamicSpectrumImageRef, TypedAccessChecksTheEncoding) {
    dynamic_spectrum_image_ref block;
    block.encoding = SpectrumEncoding::UInt16;
    EXPECT_NO_THROW(block.get_spectrum_image_data<unsigned short>());
    try {
        block.get_spectrum_image_data<float>();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
    }
}

}  // namespace
