// The reader on the real BCF samples: both files read, with their spectrum
// image, calibration and STEM images, and the decoded spectra add up to the
// header's own sum spectrum.

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "bcf/bcf_reader.h"
#include "bcf/testing/bcf_reader_test_support.h"

namespace Norwel::Imaging::Spectrum {
namespace {

namespace fs = std::filesystem;
using Testing::ComApartment;
using Testing::ReadValues;

// Values worked out by hand from each file's XML header and pulse data.
struct Sample {
    const char* file;
    int width, height;
    int elementBytes;
    int channelCount;
    double dispersion, offset;  // eV; bin 0 of the 4096-bin slot
    double decodedTotal;        // pulses in the decoded map
    const char* imageName;      // the one plane with non-zero pixels
    std::uint16_t firstPixels[2];
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Sample& c, std::ostream* os) { *os << c.file; }

const Sample kSamples[] = {
    // Plain container: CalibAbs -0.47095867 keV, CalibLin 9.997E-3 keV.
    {"16x16_12bit_packed_8bit.bcf",
     16,
     16,
     1,
     2048,
     9.997,
     -20954.81167,
     20194,
     "AsB",
     {44096, 45968}},
    // Zlib container: CalibAbs -0.47225277 keV, CalibLin 9.999E-3 keV.
    {"30x30_instructively_packed_16bit_compressed.bcf",
     30,
     30,
     2,
     2048,
     9.999,
     -20955.20427,
     18621362,
     "AsB",
     {23008, 18736}},
};

class SampleTest : public ::testing::TestWithParam<Sample> {
protected:
    void SetUp() override {
        path_ = fs::path(NORWEL_SAMPLES_DIR) / "bcf" / GetParam().file;
        if (!fs::exists(path_)) GTEST_SKIP() << "sample missing: " << path_;
    }
    std::u16string Path() const {
        const std::string s = path_.string();
        return std::u16string(s.begin(), s.end());
    }
    ComApartment com_;
    fs::path path_;
};

TEST_P(SampleTest, SpectrumImageMatchesHeaderSumSpectrum) {
    const Sample& sample = GetParam();
    Thread::JobContext job(4);
    BcfReader reader(Path(), BcfReadOptions{0, 2, 0}, job);
    ASSERT_GE(reader.GetSpectrumImageCount(), 1);
    const BcfSpectrumRecord& record = reader.GetSpectrumRecord(0);
    ASSERT_TRUE(record.ChannelCount && record.CalibLin && record.CalibAbs);
    const int cc = *record.ChannelCount;

    const BcfSpectrumImage si = reader.GetSpectrumImage(0);
    ASSERT_TRUE(si.image && si.metadata);
    SpectrumLib::SpectrumEncoding encoding{};
    ASSERT_EQ(si.image->get_Encoding(&encoding), S_OK);
    EXPECT_EQ(1 << int(encoding), sample.elementBytes);
    EXPECT_EQ(int(encoding), record.HistogramDataType);
    LONG bins = 0;
    ASSERT_EQ(si.image->get_BinCount(&bins), S_OK);
    EXPECT_EQ(bins, 4096);
    ATL::CComPtr<ISize2DInt> size;
    ASSERT_EQ(si.image->get_ScanSize(&size), S_OK);
    int w = 0, h = 0;
    size->get_Width(&w);
    size->get_Height(&h);
    EXPECT_EQ(w, sample.width);
    EXPECT_EQ(h, sample.height);

    // Calibration: the begin energy is that of bin 0 of the 4096-bin slot.
    ATL::CComPtr<SpectrumLib::ISpectrumInfo> info;
    ASSERT_EQ(si.image->get_SpectrumInfo(&info), S_OK);
    double dispersion = 0, offset = 0, end = 0;
    info->get_Dispersion(&dispersion);
    info->get_Offset(&offset);
    info->get_EndEnergy(&end);
    const double d = *record.CalibLin * 1000;
    double expectedOffset = *record.CalibAbs * 1000 - d * 0.5 - (4096 - cc) * d;
    if (reader.GetCompression() == SfsCompression::Plain) expectedOffset -= d * 0.5;
    EXPECT_NEAR(dispersion, d, 1e-9);
    EXPECT_NEAR(offset, expectedOffset, 1e-6);
    EXPECT_EQ(cc, sample.channelCount);
    EXPECT_NEAR(dispersion, sample.dispersion, 1e-9);
    EXPECT_NEAR(offset, sample.offset, 1e-6);
    EXPECT_NEAR(end, offset + 4096 * dispersion, 1e-6);

    const std::vector<std::uint64_t> values = ReadValues(si.image);
    ASSERT_EQ(values.size(), size_t(w) * size_t(h) * 4096);
    std::vector<double> sum(size_t(cc), 0.0);
    for (size_t p = 0; p < size_t(w) * size_t(h); ++p) {
        for (int b = 0; b < 4096 - cc; ++b) ASSERT_EQ(values[p * 4096 + size_t(b)], 0u);
        for (int c = 0; c < cc; ++c)
            sum[size_t(c)] += double(values[p * 4096 + size_t(4096 - cc + c)]);
    }
    const std::vector<std::uint32_t> header = reader.GetMetadataReader().GetChannels(0);
    ASSERT_GE(header.size(), size_t(cc));
    const double decodedTotal = std::accumulate(sum.begin(), sum.end(), 0.0);
    EXPECT_EQ(decodedTotal, sample.decodedTotal);
    const double headerTotal = std::accumulate(header.begin(), header.begin() + cc, 0.0);
    ASSERT_GT(headerTotal, 0);
    EXPECT_NEAR(decodedTotal / headerTotal, 1.0, 0.001);
    // Channel by channel, the shapes agree.
    double largest = 0;
    for (int c = 0; c < cc; ++c) {
        const double a = sum[size_t(c)] / decodedTotal, b = header[size_t(c)] / headerTotal;
        largest = std::max(largest, std::fabs(a - b));
    }
    EXPECT_LT(largest, 0.001);
}

TEST_P(SampleTest, StemImagesCarryTheirDetectorNames) {
    Thread::JobContext job(4);
    BcfReader reader(Path(), BcfReadOptions{0, 2, 0}, job);
    const int count = reader.GetImageCount();
    ASSERT_EQ(count, 1);  // the second plane ("SEI") holds only zeros
    EXPECT_EQ(reader.GetImage(0).name, GetParam().imageName);
    for (int i = 0; i < count; ++i) {
        const BcfImage image = reader.GetImage(i);
        ASSERT_TRUE(image.image && image.metadata);
        EXPECT_FALSE(image.name.empty());
        ATL::CComPtr<IRawImageFormat> format;
        ASSERT_EQ(image.image->get_Format(&format), S_OK);
        ULONG width = 0, height = 0, bits = 0;
        format->get_Width(&width);
        format->get_Height(&height);
        format->get_BitsPerPixel(&bits);
        EXPECT_EQ(width, ULONG(GetParam().width));
        EXPECT_EQ(height, ULONG(GetParam().height));
        EXPECT_EQ(bits, 16u);  // ItemSize 2 in both files
        std::uint16_t first[2];
        std::memcpy(first, GetRawImageBuffer(image.image), sizeof first);
        EXPECT_EQ(first[0], GetParam().firstPixels[0]);
        EXPECT_EQ(first[1], GetParam().firstPixels[1]);
        EXPECT_EQ(Testing::DetectorNameOf(image.metadata), image.name);
    }
    EXPECT_THROW(reader.GetImage(count), BcfReaderNotInTheListException);
    EXPECT_THROW(reader.GetImage(-1), BcfReaderNotInTheListException);
    // The spectrum's metadata keeps its own detector name.
    EXPECT_EQ(Testing::DetectorNameOf(reader.GetSpectrumImage(0).metadata), "HalvardG1");
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, ::testing::ValuesIn(kSamples), [](const auto& info) {
    return "W" + std::to_string(info.param.width) + "Bytes" +
           std::to_string(info.param.elementBytes);
});

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
