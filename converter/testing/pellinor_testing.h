#pragma once
// Fixtures for Pellinor's tests: COM spectrum and raw images made from given
// values, a BCF reader that hands out what a test gives it, an EMD file held
// in memory for the reading road, BCF maps written with our writer, and
// readers of what the converters wrote.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bcf/bcf_reader.h"
#include "bcf/bcf_writer.h"
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/spectrum/spectrum_image_view.h"
#include "metadata/metadata.h"
#include "platform/com/atl.h"
#include "platform/norwel_spectrum/raw_image.h"
#include "platform/norwel_spectrum/spectrum_lib.h"
#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::PellinorLib::Testing {

namespace Spectrum = Norwel::Imaging::Spectrum;
namespace Storage = Norwel::EmdFileStorage;

// A spectrum image's values, each pixel's bins together, as bytes of its
// encoding.
struct SpectrumValues {
    Spectrum::SpectrumEncoding encoding = Spectrum::SpectrumEncoding::UInt16;
    int width = 0;
    int height = 0;
    int bins = 0;
    std::vector<char> bytes;

    std::size_t ValueCount() const { return std::size_t(width) * height * bins; }
    // Value i as a double, whatever the encoding.
    double At(std::size_t i) const;
};

// Small integer counts (exact in every encoding), about one in `sparseness`
// non-zero.
SpectrumValues RandomSpectrum(Spectrum::SpectrumEncoding encoding, int width, int height, int bins,
                              unsigned seed, int sparseness = 5);

Spectrum::spectrum_info TestCalibration();

ATL::CComPtr<SpectrumLib::ISpectrumImage> MakeComSpectrumImage(const SpectrumValues& values,
                                                               const Spectrum::spectrum_info& info);
// encoding 0 unsigned, 1 signed, 2 floating.
ATL::CComPtr<IRawImage2> MakeRawImage(unsigned width, unsigned height, unsigned bits,
                                      unsigned encoding, const std::vector<unsigned char>& pixels);
// A COM metadata object as the BCF reader makes one (single detector from the file).
ATL::CComPtr<IMetadata> MakeComMetadata();

// Hands out what the test put in; can fail on a chosen image.
class FakeBcfReader final : public Spectrum::IBcfReader {
public:
    std::vector<Spectrum::BcfSpectrumImage> spectra;
    std::vector<Spectrum::BcfImage> images;
    int failAtImage = -1;  // GetImage of this index throws

    int GetSpectrumImageCount() override { return int(spectra.size()); }
    Spectrum::BcfSpectrumImage GetSpectrumImage(int index) override;
    int GetImageCount() override { return int(images.size()); }
    Spectrum::BcfImage GetImage(int index) override;
};

// One STEM image series of the in-memory EMD file.
struct FakeSeries {
    std::string name;
    Storage::ImagePixelFormat format = Storage::ImagePixelFormat::UInt8;
    int width = 0;
    int height = 0;
    bool hasData = true;
    int frames = 1;
    std::vector<unsigned char> pixels;  // of the last frame
};

struct FakeSpectrumFeature {
    std::vector<char> stream;
    Norwel::MetadataLib::Metadata metadata;
    std::vector<FakeSeries> series;
};

// The reading side of an EMD file, from values a test gives: spectrum-image
// features, plain image features (which hold nothing).
class FakeEmdFile final : public Storage::IEmdFile {
public:
    FakeEmdFile();
    ~FakeEmdFile() override;
    void AddSpectrumFeature(FakeSpectrumFeature feature);
    void AddPlainImageFeature();

    std::list<Storage::IFeature*> GetFeatures() override;
    Storage::ISIFeature* AddSIFeature() override;
    Storage::IImageFeature* AddImageFeature() override;
    void UsePool(Imaging::Thread::ThreadPool*) override {}
    int Save() override { return 0; }
    std::string GetStoredWriter() override { return "Fake"; }
    std::string GetStoredVersion() override { return "1.0"; }

private:
    std::vector<std::unique_ptr<Storage::IFeature>> features_;
};

// The spectrum-image stream an EMD file stores for these values.
std::vector<char> SpectrumStream(const SpectrumValues& values, const Spectrum::spectrum_info& info);

// A map for our BCF writer: values, calibration, geometry and STEM images.
struct TestMap {
    SpectrumValues values;
    Spectrum::spectrum_info info;
    Spectrum::ScanGeometry geometry;
    std::vector<std::vector<unsigned char>> images;  // width x height, 1 or 2 bytes per pixel
    std::vector<int> bytesPerPixel;
    std::vector<std::u16string> names;
};

// width x height pixels of 4096 UInt16 bins; images HAADF (8-bit), BF
// (16-bit) and DF2 (8-bit) of the map's size unless other names are given.
TestMap MakeTestMap(int width, int height, unsigned seed,
                    std::vector<std::u16string> names = {u"HAADF", u"BF", u"DF2"});
// Writes the map as a .bcf file through the data-generation library.
void WriteTestBcf(const std::u16string& path, const TestMap& map, IMetadata* metadata = nullptr);

// What a converter wrote, read back.
struct StemImage {
    std::string name;
    int width = 0;
    int height = 0;
    int bytesPerPixel = 0;
    std::vector<unsigned char> pixels;
};

struct SpectrumContent {
    SpectrumValues values;
    Spectrum::spectrum_info info;
    std::vector<StemImage> images;
    std::optional<Norwel::MetadataLib::Metadata> metadata;  // EMD files only
};

// The first spectrum image (all bins the reader makes) and the STEM images.
SpectrumContent ReadBcf(const std::u16string& path);
// The first spectrum-image feature with its series and record.
SpectrumContent ReadEmd(const std::u16string& path);

// Values of the spectrum image in its own encoding's bytes.
SpectrumValues ValuesOf(Spectrum::SpectrumImageView& image);

// The first difference between the values of a and b ("pixel (x, y) bin b:
// 3 != 4", "size 2 x 3 != 3 x 3"), empty when equal in value.
std::optional<std::string> FirstValueDifference(const SpectrumValues& a, const SpectrumValues& b);

// Creates folders below base, each name 250 bytes, until their path is
// longer than PATH_MAX, and writes the file there; returns the file's path.
std::filesystem::path WriteDeepFile(const std::filesystem::path& base, const std::string& name,
                                    const std::string& bytes);
// Removes what WriteDeepFile made below the open folder, whose paths
// remove_all cannot reach.
void RemoveDeepFolders(int folder);

}  // namespace Norwel::PellinorLib::Testing
