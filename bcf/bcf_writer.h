#pragma once
// Saves one spectrum image as a Bruker file through the vendor's
// data-generation library: a map (.bcf), a profile (.rtl) or a single
// spectrum (.spx).  The writer turns the system's records into the library's
// packed records, hands the spectra over pixel by pixel and the images one by
// one, and saves.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bcf/scan_geometry.h"
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/spectrum/spectrum_image_view.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/win32/module.h"

namespace Norwel::Imaging::Spectrum {

inline constexpr char16_t kDataGenerationLibrary[] = u"BrukerDataGeneration64.dll";
// The detector-data file taken from the working folder when no path is given.
inline constexpr char16_t kWorkingFolderDetFile[] = u"halvard.det";

// One STEM image as the exporter passes it on.
struct BcfImagePlane {
    std::int32_t pixelType = 0;  // 0 and 4: one byte per pixel; 1 and 5: two
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t byteOffset = 0;  // of the first pixel from data
    std::int64_t bytesPerSample = 0;
    std::int64_t bytesPerRow = 0;
    const void* data = nullptr;  // not owned
    // Bytes the buffer at data holds; a plane whose pixels do not lie within
    // it is refused.
    std::uint64_t bufferSize = 0;
};

class BcfWriter {
public:
    // Builds the library's records, checks the output and initialises a
    // spectrum, profile or map by the header's kind.  An existing output is
    // refused unless overwrite is 1; then it is replaced only once the new
    // file has been saved.  metadata may be null; an empty detector-data path
    // means "halvard.det" in the working folder.  libraryName names the
    // library to load (tests load stand-ins).
    BcfWriter(std::u16string outputPath, const SpectrumHeader& header, const ScanGeometry& geometry,
              int overwrite, int imageCount, bool compress, IMetadata* metadata,
              const std::u16string& detectorDataPath,
              std::u16string libraryName = kDataGenerationLibrary);
    // Releases a spectrum, profile or map that was initialised and not
    // released, then frees the library.
    ~BcfWriter();
    BcfWriter(const BcfWriter&) = delete;
    BcfWriter& operator=(const BcfWriter&) = delete;

    // One library call per pixel of the area, which the block holds.
    void AddChannelData(SpectrumArea area, BinRange bins, const dynamic_spectrum_image_ref& block);
    // One library call per pixel for the pixels x to x + pixels - 1 of row y,
    // in that order, with their counts as ToLibraryCounts lays them out.
    void AddPixelCounts(std::int32_t x, std::int32_t y, std::int32_t pixels, std::int32_t binCount,
                        const std::int32_t* counts);
    void SetImage(int index, const BcfImagePlane& plane, const std::u16string& name);
    // A map's header text, as the library builds it from the scan, the
    // detector data and these images (name i belongs to plane i), must stay
    // within the header limits of bcf/bcf_limits.h; BcfLimitException names
    // the limit otherwise.  Call before the pixels: the check bounds the text
    // without building it.
    void CheckHeaderFits(const std::vector<BcfImagePlane>& planes,
                         const std::vector<std::u16string>& names) const;
    // Saves, then releases.  A failing release is not repeated by the
    // destructor.
    void Save();

    // Status of a library call to exception; 0 passes.
    static void CheckResult(std::int32_t status);
    // The output's extension (from the last "." of the file name) must equal
    // expected ignoring case.
    void CheckExtension(const std::u16string& expected) const;

    std::int32_t GetPixelTime() const { return pixelTime_; }

    static constexpr std::size_t kDetectorRecordSize = 124;
    static constexpr std::size_t kDetectorDescriptorOffset = 88;
    static constexpr std::size_t kMicroscopeRecordSize = 28;
    static constexpr std::size_t kScanRecordSize = 32;
    static constexpr std::size_t kImageDescriptorSize = 24;

private:
    struct Angles {
        double elevation = 0, azimuth = 0, incident = 0;  // radians
    };

    void LoadDataGenerationLibrary();
    FARPROC GetFunction(const char* name);
    template <class F, class... A>
    void Call(const char* name, A... args);
    // As CheckResult, with the system's reason the entry point `name` gave:
    // a save names the path and the reason, a thread or memory limit the
    // step that hit it.
    void CheckResult(std::int32_t status, int reason, const char* name) const;

    void BuildMicroscopeRecord(IMetadata* metadata);
    void BuildDetectorRecord(const Angles& angles);
    std::array<std::uint8_t, kScanRecordSize> MakeScanRecord() const;
    // Refuses, naming the field, a value of the records the library would
    // refuse; `fromMetadata` says whose fields they came from.
    void CheckRecordValues(bool fromMetadata) const;
    void Initialize();
    void Release() noexcept;

    std::u16string outputPath_;
    SpectrumHeader header_;
    ScanGeometry geometry_;
    Angles angles_;
    alignas(8) std::array<std::uint8_t, kMicroscopeRecordSize> microscope_{};
    // Holds pointers into itself and to detectorData_: the writer never moves.
    alignas(8) std::array<std::uint8_t, kDetectorRecordSize> detector_{};
    std::string detectorData_;
    std::int32_t spectrumHandle_ = 0;
    std::int32_t imageCount_ = 0;
    std::int32_t pixelTime_ = 0;
    struct ModuleRelease {
        void operator()(HMODULE module) const { FreeLibrary(module); }
    };
    // Freed also when the constructor throws after loading it.
    std::unique_ptr<HINSTANCE__, ModuleRelease> module_;
    std::uint8_t compress_ = 0;
    std::u16string libraryName_;
    bool initialized_ = false;
};

// The counts the library takes for `pixels` pixels of one block row, from
// block pixel (blockX, blockY) on: one int32 per bin, pixel after pixel.
// Floating values are truncated toward zero; NaN, infinities, values of -1
// or less and values of 2^32 or more throw std::invalid_argument naming the
// pixel as (x + i, y) and the bin.  Touches nothing but counts, so any
// thread may call it.
void ToLibraryCounts(const dynamic_spectrum_image_ref& block, std::int32_t blockX,
                     std::int32_t blockY, std::int32_t pixels, std::int32_t x, std::int32_t y,
                     std::int32_t* counts);

// The detector-data text: the whole content of the file (an empty path:
// "halvard.det" in the working folder), or the built-in default detector
// header when there is no such file.  A file that cannot be read throws.
std::string ReadDetectorData(const std::u16string& path);

// The built-in detector header XML.
const std::string& DefaultDetectorHeader();

// Upper bounds of the bytes and of the tags and attribute values of the
// header text the library builds for a map of `header` with that detector
// data and those images.
struct BcfHeaderBound {
    std::uint64_t bytes = 0;
    std::uint64_t markup = 0;
};
BcfHeaderBound MapHeaderBound(const SpectrumHeader& header, const std::string& detectorData,
                              const std::vector<BcfImagePlane>& planes,
                              const std::vector<std::u16string>& names);

}  // namespace Norwel::Imaging::Spectrum
