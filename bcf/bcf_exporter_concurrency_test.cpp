// The exporter's readers on several threads over one compressed image, whose
// lock they share, and over one sparse image, whose arrays they read, with
// the library's calls still in pixel order.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bcf/bcf_exporter.h"
#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/fake_data_generation.h"
#include "bcf/testing/temp_folder.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/sparse_spectrum_image.h"

namespace Norwel::Imaging::Spectrum {
namespace {

constexpr int kWidth = 40, kHeight = 12, kBins = 3000;

// Exports the image holding `values` through the recording library and
// checks every call's pixel and counts.
void ExportInPixelOrder(SpectrumImageView& image, const std::vector<std::uint16_t>& values) {
    Testing::FakeLibrary fake;
    const SpectrumHeader header = MakeSpectrumHeader(image);
    const Testing::TempFolder folder("bcf_exporter_concurrency_test");
    {
        BcfWriter writer(folder.File("map.bcf"), header, ScanGeometry{}, 1, 0, false, nullptr, u"",
                         Testing::kFakeLibrary);
        // Four readers whatever the machine: on two cores half of them would be one.
        Thread::StageThreads stages;
        CopySpectrumRows(image, header, writer, stages, kMaxRowPieceWorkers);
    }
    const std::vector<Testing::RecordedCall> calls = fake.Calls();
    ASSERT_EQ(calls.size(), std::size_t(1 + kWidth * kHeight + 1));
    for (int p = 0; p < kWidth * kHeight; ++p) {
        const Testing::RecordedCall& c = calls[std::size_t(1 + p)];
        ASSERT_EQ(c.ints[1], std::uint64_t(p % kWidth));
        ASSERT_EQ(c.ints[2], std::uint64_t(p / kWidth));
        for (int b = 0; b < kBins; ++b)
            ASSERT_EQ(c.At<std::int32_t>(0, std::size_t(b) * 4),
                      values[std::size_t(p) * kBins + std::size_t(b)])
                << "pixel " << p << " bin " << b;
    }
}

// A calibration the library takes: 10 eV a bin from 0.
spectrum_info Calibration() {
    spectrum_info info;
    info.dispersion = 10;
    return info;
}

// The values, set into the image.
std::vector<std::uint16_t> FillImage(SpectrumImageView& image) {
    const SpectrumArea all{0, 0, kWidth, kHeight};
    dynamic_spectrum_image_ref block =
        PrepareDataBlock(all, {0, kBins}, nullptr, image.GetEncoding(), image.GetSpectrumInfo(),
                         image.GetSize(), kBins);
    std::vector<std::uint16_t> values(std::size_t(kWidth) * kHeight * kBins, 0);
    std::mt19937 random(3);
    for (auto& v : values)
        if (random() % 11 == 0) v = std::uint16_t(1 + random() % 3000);
    std::memcpy(block.data, values.data(), values.size() * 2);
    image.SetSlice(all, {0, kBins}, block);
    return values;
}

TEST(ExporterConcurrency, RowsOfACompressedImageReadOnSeveralThreadsReachTheLibraryInOrder) {
    Testing::ComApartment com;
    Thread::SingleThreadedPool pool;
    CompressedSpectrumImage image(pool, SpectrumEncoding::UInt16, kBins, {kWidth, kHeight},
                                  Calibration(), nullptr);
    const std::vector<std::uint16_t> values = FillImage(image);
    ExportInPixelOrder(image, values);
}

TEST(ExporterConcurrency, RowsOfASparseImageReadOnSeveralThreadsReachTheLibraryInOrder) {
    Testing::ComApartment com;
    const std::unique_ptr<SpectrumImageView> image = LoadSparseSpectrumImage(
        SpectrumEncoding::UInt16, kBins, {kWidth, kHeight}, Calibration(), nullptr);
    const std::vector<std::uint16_t> values = FillImage(*image);
    ExportInPixelOrder(*image, values);
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
