/*
 * Tests for the sparse spectrum image, built either from a raw payload or from a dense block
 * through the shared test helpers. Each test traces values between the scan grid and the matrix,
 * where pixel (x, y) is matrix row y * width + x and each bin is a column. The tests cover reads
 * into reuse blocks, slice replacement, event counting with unsigned wraparound, a round trip
 * through the stream, the pixel-major row view and the operations that throw "Not implemented".
 */
#include "imaging/spectrum/sparse_spectrum_image.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "imaging/spectrum/testing/stream_test_support.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

// The stream is read only inside the constructor, so the local istringstream can end before the
// returned image does.
template <typename T>
SparseSpectrumImageTyped<T> FromPayload(int width, int height, int bins,
                                        const std::string& payload) {
    std::istringstream is(payload);
    return SparseSpectrumImageTyped<T>(bins, {width, height}, {}, &is);
}

// Lays out a payload in host byte order: the pixel count, the value count, then one 4-byte start
// offset per pixel with no closing total, the 4-byte bin indices and the raw values.
template <typename T>
std::string Payload(std::vector<std::uint32_t> outer, std::vector<std::int32_t> inner,
                    std::vector<T> values) {
    std::string out = UInt32Bytes(static_cast<std::uint32_t>(outer.size())) +
                      UInt32Bytes(static_cast<std::uint32_t>(values.size()));
    out.append(reinterpret_cast<const char*>(outer.data()), outer.size() * 4);
    out.append(reinterpret_cast<const char*>(inner.data()), inner.size() * 4);
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    return out;
}

template <typename T>
T Value(const dynamic_spectrum_image_ref& block, int x, int y, int b) {
    // Throws "invalid typecast" when T is not the block's element type.
    return block.get_spectrum_image_data<T>().at(x, y, b);
}

TEST(SparseSpectrumImage, EmptyPayloadReadsAsZeros) {
    auto image =
        FromPayload<unsigned short>(3, 2, 5, Payload<unsigned short>({0, 0, 0, 0, 0, 0}, {}, {}));
    // Expects width * height * bins * sizeof(unsigned short) zero bytes.
    EXPECT_EQ(AllData(image), std::string(3 * 2 * 5 * 2, '\0'));
    EXPECT_TRUE(image.GetMatrix().isCompressed());
}

TEST(SparseSpectrumImage, GetDataConvertsIntoTheReuseBlockType) {
    // 2 x 1 pixels, 4 bins: pixel 0 has bin 1 = 200, pixel 1 has bin 3 = 7.
    auto bytes =
        FromPayload<unsigned char>(2, 1, 4, Payload<unsigned char>({0, 1}, {1, 3}, {200, 7}));
    dynamic_spectrum_image_ref wide = DenseBlock(SpectrumEncoding::UInt16, 2, 1, 3);
    // Area {left, top, right, bottom} and bins [1, 4) map source bin 1 to index 0 and bin 3 to
    // index 2. The result shares the UInt16 reuse buffer, so each byte value is widened.
    const dynamic_spectrum_image_ref got = bytes.GetData({0, 0, 2, 1}, {1, 4}, &wide);
    EXPECT_EQ(got.data, wide.data);
    EXPECT_EQ(Value<unsigned short>(got, 0, 0, 0), 200);
    EXPECT_EQ(Value<unsigned short>(got, 1, 0, 2), 7);
    EXPECT_EQ(Value<unsigned short>(got, 1, 0, 0), 0);

    auto doubles = FromPayload<double>(1, 1, 2, Payload<double>({0}, {0, 1}, {2.9, -0.5}));
    dynamic_spectrum_image_ref narrow = DenseBlock(SpectrumEncoding::UInt8, 1, 1, 2);
    // 2.9 truncates toward zero to 2, and -0.5 truncates to 0, following ConvertSpectrumValue's
    // floating-to-unsigned rule.
    const dynamic_spectrum_image_ref truncated = doubles.GetData({0, 0, 1, 1}, {0, 2}, &narrow);
    EXPECT_EQ(Value<unsigned char>(truncated, 0, 0, 0), 2);
    EXPECT_EQ(Value<unsigned char>(truncated, 0, 0, 1), 0);
}

TEST(SparseSpectrumImage, GetDataOfASubAreaAndItsRangeErrors) {
    const dynamic_spectrum_image_ref values =
        RandomBlock(SpectrumEncoding::UInt32, 6, 4, 9, 0.4, 3);
    auto image = MakeImage(true, MapHeader(SpectrumEncoding::UInt32, 6, 4, 9), &values);
    // Covers x 1..4, y 2..3 and bins 3..7, so output (0, 0, 0) is source (1, 2, 3).
    const dynamic_spectrum_image_ref part = image->GetData({1, 2, 5, 4}, {3, 8}, nullptr);
    for (int y = 2; y < 4; ++y)
        for (int x = 1; x < 5; ++x)
            for (int b = 3; b < 8; ++b)
                ASSERT_EQ(Value<unsigned>(part, x - 1, y - 2, b - 3),
                          Value<unsigned>(values, x, y, b));
    ExpectThrowText(
        [&] {
            // Right 7 exceeds the width of 6, which the message reports.
            image->GetData({0, 0, 7, 1}, {0, 1}, nullptr);
        },
        "invalid range for spectrum.width, left=0, right=7, width=7, total_width=6");
    ExpectThrowText(
        [&] {
            // End 10 exceeds the 9 bins.
            image->GetData({0, 0, 1, 1}, {5, 10}, nullptr);
        },
        "invalid range for spectrum.bin_count, begin=5, end=10, bins=5, total_bins=9");
    // A negative top fails before any range message is built.
    EXPECT_THROW(image->GetData({0, -1, 1, 1}, {0, 1}, nullptr), std::invalid_argument);
}

TEST(SparseSpectrumImage, SetSliceReplacesThePixelsValuesOutsideTheRangeToo) {
    const dynamic_spectrum_image_ref values =
        RandomBlock(SpectrumEncoding::Float, 4, 3, 30, 0.5, 9);
    auto image = MakeImage(true, MapHeader(SpectrumEncoding::Float, 4, 3, 30), &values);
    dynamic_spectrum_image_ref row = DenseBlock(SpectrumEncoding::Float, 4, 1, 10);
    row.get_spectrum_image_data<float>().at(2, 0, 5) = 4.5f;
    // Negative zero compares equal to zero, so it adds no entry.
    row.get_spectrum_image_data<float>().at(3, 0, 0) = -0.0f;  // a zero: not stored
    // Replaces all of scan row 1, so bins outside [10, 20) of those pixels are cleared as well.
    image->SetSlice({0, 1, 4, 2}, {10, 20}, row);

    const auto& matrix = dynamic_cast<SparseSpectrumImageTyped<float>&>(*image).GetMatrix();
    EXPECT_TRUE(matrix.isCompressed());
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(matrix.outerIndexPtr()[4 + x + 1] - matrix.outerIndexPtr()[4 + x],
                  x == 2 ? 1 : 0);
    EXPECT_EQ(matrix.coeff(4 + 2, 15), 4.5f);
    const dynamic_spectrum_image_ref all = image->GetData({0, 0, 4, 3}, {0, 30}, nullptr);
    // Rows 0 and 2 were not in the slice and must be unchanged.
    for (int y : {0, 2})
        for (int x = 0; x < 4; ++x)
            for (int b = 0; b < 30; ++b)
                ASSERT_EQ(Value<float>(all, x, y, b), Value<float>(values, x, y, b));

    dynamic_spectrum_image_ref wrong_type = DenseBlock(SpectrumEncoding::Double, 4, 1, 10);
    ExpectThrowText(
        [&] {
            image->SetSlice({0, 1, 4, 2}, {10, 20}, wrong_type);
        },
        "dynamic_spectrum_image_ref::get_spectrum_image_data(): invalid typecast");
    ExpectThrowText(
        [&] {
            // The area is 3 pixels wide but the block is 4.
            image->SetSlice({0, 1, 3, 2}, {10, 20}, row);
        },
        "SparseSpectrumImageTyped::SetSlice: input spectrum has wrong dimensions");
    dynamic_spectrum_image_ref beyond = DenseBlock(SpectrumEncoding::Float, 4, 1, 10);
    // Rows 3..4 lie past the height of 3.
    EXPECT_THROW(image->SetSlice({0, 3, 4, 4}, {10, 20}, beyond), std::invalid_argument);
}

TEST(SparseSpectrumImage, EventsCountInTheElementTypeAndKeepTheMatrixCompressed) {
    SparseSpectrumImageTyped<unsigned char> image(8, {3, 2}, {}, nullptr);
    // Events are {x, y, bin}. {1, 1, 4} is matrix row 1 * 3 + 1 = 4, and it counts twice.
    const SpectrumEvent twice[] = {{1, 1, 4}, {0, 0, 7}, {1, 1, 4}};
    image.AddEvents(twice, 3);
    EXPECT_TRUE(image.GetMatrix().isCompressed());
    EXPECT_EQ(image.GetMatrix().coeff(4, 4), 2);
    EXPECT_EQ(image.GetMatrix().coeff(0, 7), 1);
    EXPECT_EQ(image.GetMatrix().nonZeros(), 2);

    const SpectrumEvent absent[] = {{2, 1, 0}};
    image.RemoveEvents(absent, 1);
    // Removing from an absent entry wraps unsigned char 0 down to 255.
    EXPECT_EQ(image.GetMatrix().coeff(5, 0), 255);
    image.RemoveEvents(twice, 3);
    image.AddEvents(absent, 1);
    // Every count returns to zero, though explicit zeros may stay stored.
    EXPECT_EQ(AllData(image), std::string(3 * 2 * 8, '\0'));
    EXPECT_TRUE(image.GetMatrix().isCompressed());

    // In turn these are x = width, y = height and bin = bin count.
    const SpectrumEvent outside[][1] = {{{3, 0, 0}}, {{0, 2, 0}}, {{0, 0, 8}}};
    for (const auto& e : outside) EXPECT_THROW(image.AddEvents(e, 1), std::invalid_argument);
    // An empty batch with a null pointer is accepted and changes nothing.
    image.AddEvents(nullptr, 0);
    EXPECT_EQ(AllData(image), std::string(3 * 2 * 8, '\0'));
}

TEST(SparseSpectrumImage, ChangedImageWritesAndReadsBackTheSameMatrix) {
    SparseSpectrumImageTyped<double> image(16, {5, 3}, {}, nullptr);
    const dynamic_spectrum_image_ref values =
        RandomBlock(SpectrumEncoding::Double, 5, 2, 16, 0.3, 1);
    image.SetSlice({0, 1, 5, 3}, {0, 16}, values);
    const SpectrumEvent events[] = {{4, 0, 15}, {0, 2, 0}, {2, 1, 3}};
    image.AddEvents(events, 3);
    const std::string bytes = StreamOf(image);
    EXPECT_EQ(image.GetSerializedSize(), static_cast<std::int64_t>(bytes.size()));
    const std::int64_t n = image.GetMatrix().nonZeros();
    const std::int64_t l =
        static_cast<std::int64_t>(SpectrumHeaderArchive(image.GetHeader()).size());
    // The 8 + 8 + l leading bytes come before the payload. The payload holds 8 bytes for the two
    // counts, 4 per pixel offset for 5 * 3 pixels, and 4 + 8 per stored value.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), 8 + 8 + l + 8 + 4 * 15 + n * (4 + 8));
    EXPECT_EQ(Hex(bytes.substr(0, 8)), "EA E5 B1 80 37 4D 64 9E");

    std::istringstream is(bytes);
    // Consumes the leading bytes so the constructor starts at the payload.
    ReadSpectrumStreamHeader(is);
    SparseSpectrumImageTyped<double> back(16, {5, 3}, {}, &is);
    EXPECT_TRUE(back.GetMatrix().isApprox(image.GetMatrix()));
    EXPECT_EQ(AllData(back), AllData(image));
    ExpectThrowText(
        [&] { image.Write(nullptr, 0); },
        "SparseSpectrumImageTyped::Write(char*, size_t) This function is not implemented");
}

TEST(SparseSpectrumImage, RowPixelMajorIsAViewIntoTheMatrix) {
    // 2 x 2 pixels: pixel 0 {bin 1}, pixel 2 {bins 0, 2}, pixel 3 {bin 3}.
    auto image = FromPayload<unsigned int>(
        2, 2, 4, Payload<unsigned int>({0, 1, 1, 3}, {1, 0, 2, 3}, {5, 6, 7, 8}));
    DynamicSparseMatrix last;
    image.GetRowPixelMajor(1, last);
    EXPECT_EQ(last.rows, 2);
    EXPECT_EQ(last.cols, 4);
    // Scan row 1 is pixels 2 and 3, whose entries run from offset 1 to 4.
    EXPECT_EQ(last.nnz, 4 - 1);
    // The offsets are not rebased: they index the image's full arrays, which the view shares.
    EXPECT_EQ(last.outer[0], 1);
    EXPECT_EQ(last.outer[2], 4);
    EXPECT_EQ(last.inner, image.GetMatrix().innerIndexPtr());
    // outer[1] = 3 is pixel 3's single entry, value 8.
    EXPECT_EQ(last.typed_values<unsigned int>()[last.outer[1]], 8u);
    // Row 2 is past the height of 2.
    EXPECT_THROW(image.GetRowPixelMajor(2, last), std::invalid_argument);
}

TEST(SparseSpectrumImage, OperationsItDoesNotOffer) {
    SparseSpectrumImageTyped<float> image(2, {1, 1}, {}, nullptr);
    Norwel::Imaging::Thread::SingleThreadedPool pool;
    DynamicSparseMatrix m;
    ExpectThrowText([&] { image.GetData(pool, {0, 0, 1, 1}, {0, 1}, nullptr); }, "Not implemented");
    ExpectThrowText([&] { image.GetRowBinMajor(0, m); }, "Not implemented");
    ExpectThrowText([&] { image.GetRowBinMajor(pool, 0, m); }, "Not implemented");
    ExpectThrowText([&] { image.GetRowPixelMajor(pool, 0, m); }, "Not implemented");
    ExpectThrowText(
        [] {
            // Encoding 5 is one past Double, so the dispatch finds no case.
            LoadSparseSpectrumImage(SpectrumEncoding(5), 1, {1, 1}, {}, nullptr);
        },
        "SWITCH_SPECTRUMENCODING: Encoding not implemented");
}

}  // namespace
