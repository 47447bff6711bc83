/*
 * Turns a spectrum header, scan geometry and optional instrument metadata into the packed records
 * and calls of a dynamically loaded data-generation library, which writes a single spectrum
 * (.spx), a profile (.rtl) or a map (.bcf). The constructor builds a microscope record and a
 * detector record, reads the detector data text, and works out the detector angles and the time
 * per pixel. It then checks the output name and the record values and initialises the library.
 * After that, AddChannelData feeds per-pixel counts, SetImage adds image planes and Save writes
 * the file. Each library entry point is looked up by name, and a nonzero status becomes a typed
 * exception carrying the call's name and errno text.
 */
#include "bcf/bcf_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "bcf/bcf_com.h"
#include "bcf/bcf_limits.h"
#include "platform/bruker/data_generation_api.h"
#include "platform/linux/unique_fd.h"

namespace Norwel::Imaging::Spectrum {

namespace {

namespace fs = std::filesystem;
using namespace Norwel::Bruker;

// Angles are kept in radians, but the detector record stores them in degrees. For example, 0.5 rad
// is stored as about 28.65.
constexpr double kDegreesPerRadian = 180 / 3.141592653589793;
// A detector-data file beyond this is no detector description.
constexpr std::uintmax_t kMaxDetectorDataBytes = 16u << 20;

// Writes a value's raw bytes at a byte offset with memcpy, so offsets need no alignment. The bytes
// are in host order.
template <class T>
void Put(std::uint8_t* record, std::size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

// Reads a double back from a packed record at any byte offset. CheckRecordValues uses it to
// compare what was stored with its source value.
double GetDouble(const std::uint8_t* record, std::size_t offset) {
    double value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(char(c & 0xFF));
    return out;
}

// Folds only the ASCII capitals A to Z, so extension matching is case-blind for ASCII letters
// alone.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// A null optional and an optional without a value both give 0.0.
double Real(IOptionalFloat* value) { return value ? ComHelp::ValueOr(value, 0.0) : 0.0; }

// The x of the optics' full-scan field of view, when it is given.
bool FieldOfViewX(IOptics* optics, double& x) {
    // Returns false when there is no field-of-view object, when it has no value, or when its
    // vector is null. A failing COM call throws through Check instead.
    auto fov = GetObject(optics, &IOptics::get_FullScanFieldOfView);
    if (!fov) return false;
    VARIANT_BOOL has = VARIANT_FALSE;
    Check(fov->get_HasValue(&has));
    if (has == VARIANT_FALSE) return false;
    ATL::CComPtr<IFloatVector2D> vector;
    Check(fov->get_Value(&vector));
    if (!vector) return false;
    Check(vector->get_X(&x));
    return true;
}

// Clamps a finite value into int32 after truncation toward zero.
std::int32_t TruncateToInt32(double v) {
    // NaN and infinities give 0. Otherwise 3.9 gives 3, -3.9 gives -3, and 3e9 gives INT32_MAX.
    if (!std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(v);
}

// A count as the library takes it: its low 32 bits.  Floating values are
// truncated toward zero, so one in (-1, 0] counts 0.  Counts that are no
// whole number of 32 bits after that (NaN, infinite, -1 or less, beyond 32
// bits) are refused naming the pixel, instead of becoming garbage.
template <class T>
std::int32_t CountOf(T value, std::int32_t x, std::int32_t y, std::int32_t bin) {
    // Integers of 32 bits or less are never refused here. Wider ones are refused only above
    // 4294967295.
    if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) > 4) {
            if (value > T(std::numeric_limits<std::uint32_t>::max()))
                throw std::invalid_argument("count beyond 32 bits at pixel (" + std::to_string(x) +
                                            ", " + std::to_string(y) + "), bin " +
                                            std::to_string(bin));
        }
        // Keeps the low 32 bits as a bit pattern. For example, 3000000000 is passed on as the
        // int32 -1294967296.
        return std::int32_t(std::uint32_t(value));
    } else {
        // The negated test also refuses NaN, because every comparison with NaN is false. So -0.5
        // and 4294967295.5 pass, while -1.0 and 4294967296.0 throw.
        if (!(value > T(-1) && value < T(4294967296.0)))
            throw std::invalid_argument("count not a number of 0 to 4294967295 at pixel (" +
                                        std::to_string(x) + ", " + std::to_string(y) + "), bin " +
                                        std::to_string(bin) + ": " + std::to_string(double(value)));
        // The value is truncated through int64, so -0.5 becomes 0 and 2.7 becomes 2, before its
        // low 32 bits are kept.
        return std::int32_t(std::uint32_t(std::int64_t(value)));
    }
}

// Whether a floating value passes CountOf; branch-free, so that a pixel's
// values are checked in one vectorised pass.
template <class T>
bool IsCount(T value) {
    // Uses bitwise & rather than &&, so both comparisons are always evaluated and no branch is
    // taken.
    return (value > T(-1)) & (value < T(4294967296.0));
}

// The counts of one pixel whose values lie one after another.
template <class T>
void PixelCounts(const T* values, std::int32_t binCount, std::int32_t x, std::int32_t y,
                 std::int32_t* counts) {
    // Integer types that fit in 32 bits need no check: every value maps to its low 32 bits.
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
        for (std::int32_t b = 0; b < binCount; ++b)
            counts[b] = std::int32_t(std::uint32_t(values[b]));
    } else {
        // The first pass only gathers a flag. When it fails, the slow pass rethrows the first bad
        // bin through CountOf with its coordinates, so counts is never filled from a refused
        // pixel.
        bool all = true;
        for (std::int32_t b = 0; b < binCount; ++b) all &= IsCount(values[b]);
        // The first value refused names itself.
        if (!all)
            for (std::int32_t b = 0; b < binCount; ++b) CountOf(values[b], x, y, b);
        for (std::int32_t b = 0; b < binCount; ++b)
            counts[b] = std::int32_t(std::uint32_t(std::int64_t(values[b])));
    }
}

// Bytes per pixel the library is told of for a plane's pixel type.
std::int32_t BytesPerPixel(std::int32_t pixelType) {
    // Types 0 and 4 give 1 byte and types 1 and 5 give 2. Any other type throws before anything is
    // sent to the library.
    switch (pixelType) {
    case 0:
    case 4:
        return 1;
    case 1:
    case 5:
        return 2;
    default:
        throw std::runtime_error("SetImage: Pixel type not supported");
    }
}

}  // namespace

// Built once on first use and shared by reference. It is returned whenever no detector data file
// exists.
const std::string& DefaultDetectorHeader() {
    static const std::string header =
        "<?xml version=\"1.0\" encoding=\"WINDOWS - 1252\" standalone=\"yes\"?>\n"
        "<TRTDetectorHeader>\n"
        "\t<RTHeader/>\n"
        "\t<ClassInstance Type=\"TRTDetectorHeader\">\n"
        "\t\t<TRTKnownHeader>\n"
        "\t\t\t<Type>RTDetector</Type>\n"
        "\t\t\t<Version>4</Version>\n"
        "\t\t\t<Size>9932</Size>\n"
        "\t\t</TRTKnownHeader>\n"
        "\t\t<Technology>SDDpr</Technology>\n"
        "\t\t<Type>Halvard</Type>\n"
        "\t\t<DetectorThickness>0.45</DetectorThickness>\n"
        "\t\t<SiDeadLayerThickness>0.08</SiDeadLayerThickness>\n"
        "\t\t<DetLayers>eJyzcUkt8UmsTC0qtrMB0wYKjiX5ubZKhsZKCiEZmcnZeanFxbZKpq66xkr6UDWGUDXmKEos9IC"
        "KjOCKjKCKTFEUmSGbYwxVYoZbiQlUiQWqErhV+gj3AwCpRT07</DetLayers>\n"
        "\t\t<WindowType>Custom type</WindowType>\n"
        "\t\t<WindowLayers/>\n"
        "\t\t<Corrections>\n"
        "\t\t\t<Escape/>\n"
        "\t\t\t<Tail/>\n"
        "\t\t\t<Shelf/>\n"
        "\t\t\t<Shift/>\n"
        "\t\t\t<FWHMShift/>\n"
        "\t\t</Corrections>\n"
        "\t\t<SampleCount>0</SampleCount>\n"
        "\t\t<SampleOffset>0</SampleOffset>\n"
        "\t\t<PulsePairResTimeCount>0</PulsePairResTimeCount>\n"
        "\t\t<PileUpMinEnergy>0</PileUpMinEnergy>\n"
        "\t\t<PileUpWithBG>False</PileUpWithBG>\n"
        "\t\t<TailFactor>0</TailFactor>\n"
        "\t\t<ShelfFactor>0</ShelfFactor>\n"
        "\t\t<ShiftFactor>0</ShiftFactor>\n"
        "\t\t<ShiftFactor2>0</ShiftFactor2>\n"
        "\t\t<ShiftData>0,0,</ShiftData>\n"
        "\t\t<CorrectionType>2</CorrectionType>\n"
        "\t</ClassInstance>\n"
        "</TRTDetectorHeader>\n";
    return header;
}

// Returns the whole file as raw bytes. Reading goes through a nonblocking descriptor so that a
// special file cannot hang the call.
std::string ReadDetectorData(const std::u16string& path) {
    // An empty path falls back to the working-folder file name.
    const fs::path file = path.empty() ? fs::path(kWorkingFolderDetFile) : fs::path(path);
    std::error_code error;
    // fs::exists with an error_code reports false on error, so an unreadable parent directory also
    // yields the default header instead of throwing.
    if (!fs::exists(file, error)) return DefaultDetectorHeader();
    const std::string name = file.string();
    const auto cannotRead = [&] {
        return std::runtime_error("Can't read detector data file '" + name + "'");
    };
    // Opened without blocking and checked on the descriptor: a FIFO or device
    // under the name must not stall the job.
    const Norwel::Linux::UniqueFd owner(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!owner) throw cannotRead();
    const int fd = owner.Get();
    struct stat st {};
    // The type is checked on the opened descriptor, not on the name, so a name swapped between
    // exists and open is still caught.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw cannotRead();
    if (std::uintmax_t(st.st_size) > kMaxDetectorDataBytes)
        throw std::runtime_error("Detector data file '" + name + "' is too large");
    // For example, a 4000-byte file gets a 4001-byte buffer. A 4001st byte read means the file
    // grew after fstat.
    std::string text(size_t(st.st_size) + 1, '\0');  // one more byte: the file must not have grown
    size_t have = 0;
    // The loop stops at end of file or when the buffer is full. EINTR retries the read, and any
    // other read error throws.
    while (have < text.size()) {
        const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannotRead();
        if (n == 0) break;
        have += size_t(n);
    }
    // The size must match fstat exactly. A file that shrank (have below size) or grew (have of
    // size plus 1) is refused rather than returned half-read.
    if (have != size_t(st.st_size)) throw cannotRead();
    text.resize(have);
    return text;
}

// Gives an upper bound on the header XML the library will write for a map, in bytes and in markup
// items. Negative sizes count as 0. For 512 by 512 pixels, 2048 bins and 4000 bytes of detector
// data, the bytes come to 16384 + 43008 + 2050 + 512 + 1398104 + 32000 = 1492058.
BcfHeaderBound MapHeaderBound(const SpectrumHeader& header, const std::string& detectorData,
                              const std::vector<BcfImagePlane>& planes,
                              const std::vector<std::u16string>& names) {
    // Markup and values the library writes whatever the map, with room to
    // spare; then what grows with the bins, the rows, the images and the
    // detector data.  A text escaped for XML takes at most 8 bytes a
    // character (a code unit of a name: "&#xFFFF;"), and the detector header
    // is copied as parsed, with no more tags or values than its text holds.
    constexpr std::uint64_t kFixedBytes = 16u << 10, kFixedMarkup = 1024;
    constexpr std::uint64_t kPlaneBytes = 512, kPlaneMarkup = 16, kEscaped = 8;
    // Base64 length with padding: 3 bytes give 4 characters. For example, 1048576 bytes give
    // 1398104 characters.
    const auto base64 = [](std::uint64_t bytes) { return (bytes + 2) / 3 * 4; };
    const std::uint64_t width = std::uint64_t(std::max(header.size.width, 0));
    const std::uint64_t height = std::uint64_t(std::max(header.size.height, 0));
    const std::uint64_t bins = std::uint64_t(std::max(header.bin_count, 0));
    BcfHeaderBound bound;
    // The sum spectrum (20 digits and a comma a channel), the map's and the
    // pixel times' line counters, the pixel times in 4 bytes each.
    bound.bytes = kFixedBytes + bins * 21 + 2 * (2 * height + 1) + kPlaneBytes +
                  base64(width * height * 4) + kEscaped * detectorData.size();
    bound.markup = kFixedMarkup + CountBcfHeaderMarkup(detectorData);
    // One 16-bit plane makes every plane count at 2 bytes a pixel, so the bound stays high for
    // mixed planes.
    std::uint64_t itemSize = 1;
    for (const BcfImagePlane& plane : planes)
        if (plane.pixelType == 1 || plane.pixelType == 5) itemSize = 2;
    // A 512 by 512 plane at 1 byte a pixel with a 4-unit name adds 512 + 1024 + 349528 + 64 =
    // 351128 bytes. Planes beyond the end of names count a name length of 0.
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const std::uint64_t w = std::uint64_t(std::max(planes[i].width, 0));
        const std::uint64_t h = std::uint64_t(std::max(planes[i].height, 0));
        const std::uint64_t name = i < names.size() ? names[i].size() : 0;
        // The plane, and its name twice over (plane and channel list).
        bound.bytes += kPlaneBytes + 2 * h + base64(w * h * itemSize) + 2 * kEscaped * name;
        bound.markup += kPlaneMarkup + 2 * name;
    }
    return bound;
}

// Uses header_ and detectorData_, so it is meaningful only after construction. The byte bound and
// the markup bound are each checked on their own.
void BcfWriter::CheckHeaderFits(const std::vector<BcfImagePlane>& planes,
                                const std::vector<std::u16string>& names) const {
    const BcfHeaderBound bound = MapHeaderBound(header_, detectorData_, planes, names);
    CheckBcfHeaderBytes(bound.bytes, "BCF header XML of this map, at most");
    CheckBcfHeaderMarkup(bound.markup, "BCF header XML of this map, at most");
}

// The order matters. The detector data must be read before BuildDetectorRecord stores a pointer to
// its text, and both records must exist before CheckRecordValues and Initialize read them.
BcfWriter::BcfWriter(std::u16string outputPath, const SpectrumHeader& header,
                     const ScanGeometry& geometry, int overwrite, int imageCount, bool compress,
                     IMetadata* metadata, const std::u16string& detectorDataPath,
                     std::u16string libraryName)
    : outputPath_(std::move(outputPath)), header_(header), geometry_(geometry),
      libraryName_(std::move(libraryName)) {
    BuildMicroscopeRecord(metadata);
    detectorData_ = ReadDetectorData(detectorDataPath);
    if (metadata != nullptr) {
        auto detectors = GetChild(metadata, &IMetadata::get_Detectors);
        int count = 0;
        Check(detectors->get_Count(&count));
        ATL::CComQIPtr<IAnalyticalDetector> analytical;
        // Takes the first detector that answers the analytical-detector interface. Without one,
        // construction throws.
        for (int i = 0; i < count && !analytical; ++i) {
            ATL::CComPtr<IDetector> d;
            Check(detectors->get_Item(unsigned(i), &d));
            analytical = ATL::CComQIPtr<IAnalyticalDetector>(d.p);
        }
        if (!analytical) throw std::runtime_error("Metadata contains no analytical detector.");
        angles_.elevation = Real(GetObject(analytical.p, &IAnalyticalDetector::get_ElevationAngle));
        angles_.azimuth = Real(GetObject(analytical.p, &IAnalyticalDetector::get_AzimuthAngle));
        auto custom = GetChild(metadata, &IMetadata::get_CustomProperties);
        int properties = 0;
        Check(custom->get_Count(&properties));
        static const std::u16string kSuffix = u".IncidentAngle";
        // Takes the first custom property whose key ends in ".IncidentAngle" and holds a double or
        // float. A matching key of any other type is skipped and the search goes on.
        for (int i = 0; i < properties; ++i) {
            ATL::CComPtr<ICustomProperty> property;
            Check(custom->get_Item(unsigned(i), &property));
            ATL::CComBSTR key;
            Check(property->get_Key(&key));
            const std::u16string_view k = key.View();
            if (k.size() < kSuffix.size() || k.substr(k.size() - kSuffix.size()) != kSuffix)
                continue;
            ATL::CComVariant value;
            Check(property->get_Value(&value));
            if (value.vt == VT_R8)
                angles_.incident = value.dblVal;
            else if (value.vt == VT_R4)
                angles_.incident = value.fltVal;
            else
                continue;
            break;
        }
    } else if (header_.info.acquisition.edx.has_value()) {
        const auto& locations = header_.info.acquisition.edx.value().detector_locations;
        if (!locations.empty()) {
            angles_.elevation = locations.front().quantity_a;
            angles_.azimuth = locations.front().quantity_b;
            angles_.incident = locations.front().incident_angle;
        }
    }
    // Rebuilt here because the angles became known only after BuildMicroscopeRecord and
    // ReadDetectorData ran.
    BuildDetectorRecord(angles_);

    spectrumHandle_ = 0;
    imageCount_ = imageCount;
    compress_ = compress ? 1 : 0;

    std::error_code error;
    // Any overwrite value other than 1 refuses an existing output path. An error from exists
    // counts as no file.
    if (fs::exists(fs::path(outputPath_), error) && overwrite != 1)
        throw std::runtime_error("Can't save file, a file with name '" + Narrow(outputPath_) +
                                 "' already exists'.");
    // With overwrite 1 the library replaces the old file once the new one is
    // complete; it is not removed beforehand, so a failure keeps it.

    const double pixels = double(header_.size.width) * double(header_.size.height);
    const double time = header_.info.acquisition.edx.has_value()
                            ? header_.info.acquisition.edx.value().acquisition_time * 1e6
                            : 0.0;
    // Spreads the EDX acquisition time, scaled by 1e6, evenly over the pixels. For example, 100
    // over 100 by 100 pixels gives 1e8 / 10000 = 10000. Zero or negative pixel counts give 0.
    pixelTime_ = pixels > 0 ? TruncateToInt32(time / pixels) : 0;

    switch (header_.kind) {
    case SpectrumKind::SingleSpectrum:
        CheckExtension(u".spx");
        break;
    case SpectrumKind::Profile:
        CheckExtension(u".rtl");
        break;
    case SpectrumKind::Map:
        CheckExtension(u".bcf");
        break;
    default:
        throw std::runtime_error("Unknown format not supported.");
    }
    // Values are checked before Initialize, so a refused value never loads the library.
    CheckRecordValues(metadata != nullptr);
    Initialize();
}

// For each value, passes the source and the figure the record holds at its offset, with a rule and
// a unit. The detector record keeps most of these divided by 1000 or in degrees.
void BcfWriter::CheckRecordValues(bool fromMetadata) const {
    using namespace Norwel::Bruker;
    const spectrum_info& info = header_.info;
    const std::uint8_t* d = detector_.data();
    CheckBcfValue("Dispersion", info.dispersion, GetDouble(d, 12), kDispersionRule, "eV");
    CheckBcfValue("energy offset", info.offset, GetDouble(d, 4), kEnergyOffsetRule, "eV");
    if (info.acquisition.edx.has_value()) {
        const double sigma = info.acquisition.edx.value().resolution_sigma;
        CheckBcfValue("EnergyResolution", sigma, GetDouble(d, 20), kResolutionRule, "eV");
        CheckBcfValue("EnergyResolution", sigma, GetDouble(d, 28), kResolutionRule, "eV");
    }
    CheckBcfValue("ElevationAngle", angles_.elevation, GetDouble(d, 56), kElevationRule, "rad");
    CheckBcfValue("AzimuthAngle", angles_.azimuth, GetDouble(d, 72), kAngleRule, "rad");
    CheckBcfValue("IncidentAngle", angles_.incident, GetDouble(d, 80), kAngleRule, "rad");
    // The record holds kilovolts, so the volts given for comparison are recovered as kv * 1000.
    const double kv = GetDouble(microscope_.data(), 4);
    CheckBcfValue(fromMetadata ? "AccelerationVoltage" : "acceleration voltage", kv * 1000, kv,
                  kPrimaryEnergyRule, "V");
    const double magnification = GetDouble(microscope_.data(), 12);
    CheckBcfValue("Magnification", magnification, magnification, kMagnificationRule);
    // A scan without pixels is the library's to refuse.
    if (header_.kind == SpectrumKind::SingleSpectrum || header_.size.width < 1 ||
        header_.size.height < 1)
        return;
    // The pixel size follows from the scan area and the field of view.
    const std::array<std::uint8_t, kScanRecordSize> scan = MakeScanRecord();
    const double width = GetDouble(scan.data(), 16), height = GetDouble(scan.data(), 24);
    CheckBcfValue("pixel width (ScanArea and FullScanFieldOfView)", width, width, kPixelSizeRule,
                  "um");
    CheckBcfValue("pixel height (ScanArea and FullScanFieldOfView)", height, height, kPixelSizeRule,
                  "um");
}

// Releases any library object still held, for example after an exception between Initialize and
// Save.
BcfWriter::~BcfWriter() { Release(); }

// The record is zeroed first so that its padding and unused fields hold no stale bytes. Voltage is
// stored in kilovolts.
void BcfWriter::BuildMicroscopeRecord(IMetadata* metadata) {
    double energyKv = 0, magnification = 0;
    if (metadata != nullptr) {
        auto optics = GetChild(metadata, &IMetadata::get_Optics);
        // An absent voltage reads as 0 through Real, giving 0 kV.
        energyKv = Real(GetObject(optics.p, &IOptics::get_AccelerationVoltage)) / 1000;
        auto mag = GetObject(optics.p, &IOptics::get_Magnification);
        VARIANT_BOOL has = VARIANT_FALSE;
        if (mag) Check(mag->get_HasValue(&has));
        double x = 0;
        // Without a stated magnification, it is derived from the field of view's x. An x of 0.001
        // gives 0.1 / 0.001 = 100. An x of 0 or no field of view leaves 0.
        if (has != VARIANT_FALSE)
            magnification = ComHelp::ValueOr(mag.p, 0.0);
        else if (FieldOfViewX(optics.p, x) && x != 0)
            magnification = 0.1 / x;
    } else {
        // quantity_a is taken as volts here and divided to kilovolts like the metadata voltage.
        energyKv = header_.info.acquisition.quantity_a / 1000;
        magnification = geometry_.magnification;
    }
    microscope_.fill(0);
    Put<std::int32_t>(microscope_.data(), 0, 1);
    Put<double>(microscope_.data(), 4, energyKv);
    Put<double>(microscope_.data(), 12, magnification);
    Put<double>(microscope_.data(), 20, 0.0);
}

// Packs the detector record. Energies in eV are stored divided by 1000, and angles in radians are
// stored in degrees. Offsets 92 to 116 hold pointers into this same record and to detectorData_'s
// text, so they stay valid only while both objects stay where they are and detectorData_ is
// unchanged.
void BcfWriter::BuildDetectorRecord(const Angles& angles) {
    const spectrum_info& info = header_.info;
    const bool edx = info.acquisition.edx.has_value();
    std::uint8_t* r = detector_.data();
    detector_.fill(0);
    Put<std::int32_t>(r, 0, 1);
    // Stores the offset moved half a channel up. Offset 0 with dispersion 10 is stored as 0.005.
    Put<double>(r, 4, (info.offset + 0.5 * info.dispersion) / 1000);
    Put<double>(r, 12, info.dispersion / 1000);
    double fwhm = 0, fwhmMn = 0;
    std::int32_t word = 0;
    if (edx) {
        const EdxSpectrumAcquisitionInfo& e = info.acquisition.edx.value();
        // For sigma 55, fwhm is 2.35 * 55 / 1000 = 0.12925.
        fwhm = 2.35 * e.resolution_sigma / 1000;
        // With sigma 55 and fano_factor 0.115, the root is sqrt(2285.38 + 3025), which is about
        // 72.87, giving about 0.1713.
        fwhmMn = 2.35 *
                 std::sqrt(e.fano_factor * 3.37 * 5897 + e.resolution_sigma * e.resolution_sigma) /
                 1000;
        // Keeps the low 32 bits of integer_a.
        word = std::int32_t(std::uint32_t(std::uint64_t(e.integer_a)));
    }
    Put<double>(r, 20, fwhm);
    Put<double>(r, 28, fwhmMn);
    Put<std::int32_t>(r, 36, 1);
    Put<std::int32_t>(r, 40, word);
    Put<std::int32_t>(r, 44, TruncateToInt32(info.end_energy));
    Put<std::int32_t>(r, 48, 0);
    Put<std::int32_t>(r, 52, 1);
    Put<double>(r, 56, angles.elevation * kDegreesPerRadian);
    Put<double>(r, 64, 0.0);
    Put<double>(r, 72, angles.azimuth * kDegreesPerRadian);
    // The sign of the incident angle is dropped, so -0.5 and 0.5 rad both store about 28.65.
    Put<double>(r, 80, std::fabs(angles.incident) * kDegreesPerRadian);
    Put<std::int32_t>(r, 88, 1);
    // These self-pointers, not values, are what the library is handed through the descriptor at
    // kDetectorDescriptorOffset.
    Put<const void*>(r, 92, r);
    Put<const void*>(r, 100, r + 36);
    Put<const void*>(r, 108, r + 52);
    Put<const char*>(r, 116, detectorData_.c_str());
}

// Built afresh on each call from header_, geometry_ and imageCount_.
std::array<std::uint8_t, BcfWriter::kScanRecordSize> BcfWriter::MakeScanRecord() const {
    const double width = header_.size.width, height = header_.size.height;
    // The geometry's left, right, top and bottom scale the field of view. With right - left = 1
    // and fieldOfViewX = 0.0001, the scanned width is 0.0001.
    const double g = (geometry_.right - geometry_.left) * geometry_.fieldOfViewX;
    const double h = (geometry_.bottom - geometry_.top) * geometry_.fieldOfViewY;
    double pixelWidth = 0, pixelHeight = 0;
    // A single pixel has no extent, so both sizes stay 0.
    if (header_.size.width == 1 && header_.size.height == 1) {
    } else if (header_.size.height == 1) {
        // A line scan of one row measures the diagonal of the area over the width and leaves the
        // height at 0. For example, g = 0.0003 and h = 0.0004 over 100 pixels give 5.
        pixelWidth = std::sqrt(g * g + h * h) / width * 1e6;
    } else {
        // Scaled by 1e6. A width of 0.0001 over 100 pixels gives 1.
        pixelWidth = g / width * 1e6;
        pixelHeight = h / height * 1e6;
    }
    std::array<std::uint8_t, kScanRecordSize> scan{};
    Put<std::int32_t>(scan.data(), 0, 1);
    Put<std::int32_t>(scan.data(), 4, imageCount_);
    Put<std::int32_t>(scan.data(), 8, header_.size.width);
    Put<std::int32_t>(scan.data(), 12, header_.size.height);
    Put<double>(scan.data(), 16, pixelWidth);
    Put<double>(scan.data(), 24, pixelHeight);
    return scan;
}

void BcfWriter::CheckExtension(const std::u16string& expected) const {
    // A dot before the last slash or backslash is part of a folder name, so "a.b/c" has no
    // extension.
    const size_t slash = outputPath_.find_last_of(u"/\\");
    const size_t start = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = outputPath_.rfind(u'.');
    std::u16string extension;
    if (dot != std::u16string::npos && dot >= start) extension = outputPath_.substr(dot);
    // The comparison includes the dot and ignores ASCII case. "/data/MAP.BCF" therefore matches
    // ".bcf".
    const bool same = extension.size() == expected.size() &&
                      std::equal(extension.begin(), extension.end(), expected.begin(),
                                 [](char16_t a, char16_t b) { return Lower(a) == Lower(b); });
    if (!same)
        throw std::invalid_argument(
            "file extension does not match file type. A single spectrum should have extenstion "
            "spx, A "
            "profile should have extension rtl and a cube should have extenstion bcf");
}

// Loaded at most once, on first use of any entry point. The handle stays owned by module_.
void BcfWriter::LoadDataGenerationLibrary() {
    if (module_ != nullptr) return;
    module_.reset(LoadLibraryW(libraryName_.c_str()));
    if (module_ == nullptr) throw std::runtime_error(Narrow(libraryName_) + " not found!");
}

// Throws when the library cannot load or the entry point is missing, so callers always get a
// usable pointer.
FARPROC BcfWriter::GetFunction(const char* name) {
    LoadDataGenerationLibrary();
    FARPROC f = GetProcAddress(module_.get(), name);
    if (f == nullptr)
        throw std::runtime_error(std::string("Function with name '") + name + "' not found");
    return f;
}

// F is the function type of the entry point. Arguments are passed through as given.
template <class F, class... A>
void BcfWriter::Call(const char* name, A... args) {
    auto f = reinterpret_cast<F>(GetFunction(name));
    // errno is cleared first so that a value left by an earlier call is not reported as this
    // call's reason.
    errno = 0;
    const std::int32_t status = f(args...);
    // The library leaves the system's reason in errno.
    if (status != 0) CheckResult(status, errno, name);
}

// With errno 0 the plain status text is thrown. Otherwise errno's message is added, and status -7,
// and status -1 with EAGAIN or ENOMEM, get their own wording.
void BcfWriter::CheckResult(std::int32_t status, int reason, const char* name) const {
    // Only reached with a nonzero status, so this overload always throws here.
    if (reason == 0) CheckResult(status);
    const std::string why = std::error_code(reason, std::generic_category()).message();
    if (status == -7) {
        std::string path;
        // Converting a char16_t path to a narrow string can throw. The byte-wise Narrow is then
        // used for the message.
        try {
            path = fs::path(outputPath_).string();
        } catch (const std::exception&) {
            path = Narrow(outputPath_);
        }
        throw std::invalid_argument("Cannot save " + path + ": " + why);
    }
    if (status == -1 && reason == EAGAIN)
        throw std::runtime_error(std::string("cannot start a thread of the data-generation "
                                             "library (") +
                                 name + "): " + why);
    if (status == -1 && reason == ENOMEM)
        throw std::runtime_error(std::string("the data-generation library ran out of memory (") +
                                 name + ")");
    // Rethrows with the same exception type as the plain status mapping, adding the call name and
    // errno text.
    try {
        CheckResult(status);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(e.what()) + " (" + name + "): " + why);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (" + name + "): " + why);
    }
}

// The library is told only of the detector descriptor, the microscope record and, for profiles and
// maps, a scan record. initialized_ is set only after the call succeeds, so Release never frees
// what was not created.
void BcfWriter::Initialize() {
    const void* descriptor = detector_.data() + kDetectorDescriptorOffset;
    // Only a single spectrum gets a handle, written into spectrumHandle_. Profiles and maps are
    // held by the library itself.
    if (header_.kind == SpectrumKind::SingleSpectrum) {
        Call<SpectrumInitializeFunction>("SpectrumInitialize", descriptor,
                                         static_cast<const void*>(microscope_.data()),
                                         std::uint64_t(0), &spectrumHandle_);
        initialized_ = true;
        return;
    }
    // The records of construction, laid out afresh for this call.
    BuildDetectorRecord(angles_);
    const std::array<std::uint8_t, kScanRecordSize> scan = MakeScanRecord();
    // One detector, passed as an array of one descriptor pointer together with its count of 1.
    const void* const descriptors[1] = {descriptor};
    const void* const none = nullptr;
    if (header_.kind == SpectrumKind::Profile) {
        Call<SpectrumProfileInitializeFunction>("SpectrumProfileInitialize", std::uint32_t(1),
                                                descriptors, static_cast<const void*>(scan.data()),
                                                static_cast<const void*>(microscope_.data()), none);
    } else {
        // A map also takes its bin count and whether to compress.
        Call<SpectrumMapInitializeFunction>("SpectrumMapInitialize", std::uint32_t(1), descriptors,
                                            std::uint32_t(header_.bin_count), compress_,
                                            static_cast<const void*>(scan.data()), none,
                                            static_cast<const void*>(microscope_.data()), none);
    }
    initialized_ = true;
}

// Converts a row run of pixels, starting at (blockX, blockY) in the block, into counts laid out
// pixel after pixel, binCount values each. x and y are used only to name a refused pixel.
void ToLibraryCounts(const dynamic_spectrum_image_ref& block, std::int32_t blockX,
                     std::int32_t blockY, std::int32_t pixels, std::int32_t x, std::int32_t y,
                     std::int32_t* counts) {
    // blockX + pixels is summed in 64 bits so that a large pixel count cannot wrap past the width
    // test.
    if (blockX < 0 || blockY < 0 || pixels < 0 || blockY >= block.height ||
        std::int64_t(blockX) + pixels > block.width)
        throw std::invalid_argument("AddChannelData: the area is larger than the block");
    DispatchEncoding(block.encoding, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const spectrum_image_data<T> data = block.template get_spectrum_image_data<T>();
        const std::int32_t binCount = std::max(block.bins, 0);
        // Strides are in bytes, so the address is worked out on byte pointers.
        const auto* row = reinterpret_cast<const unsigned char*>(data.data) +
                          std::uint64_t(blockY) * data.row_stride;
        for (std::int32_t i = 0; i < pixels; ++i) {
            const auto* pixel = row + std::uint64_t(blockX + i) * data.pixel_stride;
            std::int32_t* out = counts + std::size_t(i) * std::size_t(binCount);
            // Samples packed exactly at their type's size are read as an array. Wider samples are
            // copied one by one with memcpy, which needs no alignment.
            if (data.sample_size == sizeof(T)) {
                PixelCounts(reinterpret_cast<const T*>(pixel), binCount, x + i, y, out);
            } else {
                for (std::int32_t b = 0; b < binCount; ++b) {
                    T v;
                    std::memcpy(&v, pixel + std::uint64_t(b) * data.sample_size, sizeof v);
                    out[b] = CountOf(v, x + i, y, b);
                }
            }
        }
    });
}

// area is in image coordinates. The block's pixel (0, 0) is the area's top-left, so image pixel
// (x, y) is read at (x - left, y - top).
void BcfWriter::AddChannelData(SpectrumArea area, BinRange bins,
                               const dynamic_spectrum_image_ref& block) {
    // The library takes whole spectra, so bins must run from 0 to exactly the block's bin count.
    if (bins.begin != 0 || bins.end != block.bins)
        throw std::invalid_argument("Only full bin range can be saved to bcf");
    // The differences are taken in 64 bits to avoid int32 overflow.
    if (area.left > area.right || area.top > area.bottom ||
        std::int64_t(area.right) - area.left > block.width ||
        std::int64_t(area.bottom) - area.top > block.height)
        throw std::invalid_argument("AddChannelData: the area is larger than the block");
    // Checks the encoding also when the area is empty.
    DispatchEncoding(block.encoding, [&](auto tag) {
        block.template get_spectrum_image_data<typename decltype(tag)::type>();
    });
    const std::int32_t binCount = std::max(block.bins, 0);
    // Every value is written before the library reads it.
    const auto counts = std::make_unique_for_overwrite<std::int32_t[]>(std::size_t(binCount));
    // Pixels are sent one at a time through one buffer of binCount counts, so memory stays at one
    // spectrum whatever the area.
    for (std::int32_t y = area.top; y < area.bottom; ++y) {
        for (std::int32_t x = area.left; x < area.right; ++x) {
            ToLibraryCounts(block, x - area.left, y - area.top, 1, x, y, counts.get());
            AddPixelCounts(x, y, 1, binCount, counts.get());
        }
    }
}

// Sends each pixel's spectrum to the library with handle 0 and the same pixelTime_. counts must
// hold pixels times binCount values.
void BcfWriter::AddPixelCounts(std::int32_t x, std::int32_t y, std::int32_t pixels,
                               std::int32_t binCount, const std::int32_t* counts) {
    for (std::int32_t i = 0; i < pixels; ++i) {
        // Entry points are looked up on every call.
        auto f = reinterpret_cast<SpectrumMapAddChannelDataFunction>(
            GetFunction("SpectrumMapAddChannelData"));
        // A failing pixel throws through the plain status mapping, without errno text.
        CheckResult(f(0, std::uint32_t(x + i), std::uint32_t(y), std::uint32_t(pixelTime_),
                      binCount, counts + std::size_t(i) * std::size_t(binCount)));
    }
}

// The plane is described to the library by a packed descriptor: sizes, bytes per pixel and
// strides. Its pixels are passed straight from the caller's buffer, which must stay valid for the
// call.
void BcfWriter::SetImage(int index, const BcfImagePlane& plane, const std::u16string& name) {
    // Throws for an unsupported type before any shape check.
    const std::int32_t bytesPerPixel = BytesPerPixel(plane.pixelType);
    // The pixels the library will read must lie within the plane's own buffer.
    // The library takes strides of 32 bits.
    const bool shapeOk = plane.width > 0 && plane.height > 0 && plane.byteOffset >= 0 &&
                         plane.bytesPerSample >= bytesPerPixel && plane.data != nullptr &&
                         plane.bytesPerRow <= std::numeric_limits<std::int32_t>::max() &&
                         plane.bytesPerRow >= std::int64_t(plane.width) * plane.bytesPerSample;
    // Rows must not overlap. bytesPerRow must cover width samples, and each sample must hold a
    // full pixel.
    if (!shapeOk)
        throw std::invalid_argument("SetImage: image rows do not fit the plane's bytes per row");
    // The end of the last pixel read. For a 4 by 2 plane with bytesPerRow 8, bytesPerSample 2,
    // 2-byte pixels and offset 0, it is 0 + 8 + 6 + 2 = 16, so bufferSize must be at least 16.
    const std::uint64_t last =
        std::uint64_t(plane.byteOffset) +
        std::uint64_t(plane.height - 1) * std::uint64_t(plane.bytesPerRow) +
        std::uint64_t(plane.width - 1) * std::uint64_t(plane.bytesPerSample) +
        std::uint64_t(bytesPerPixel);
    if (last > plane.bufferSize)
        throw std::invalid_argument(
            "SetImage: image buffer of " + std::to_string(plane.bufferSize) +
            " bytes is smaller than the plane's " +
            std::to_string(std::uint64_t(std::min<unsigned __int128>(last, ~std::uint64_t(0)))));
    // Zero-initialised so that unwritten bytes are 0.
    std::array<std::uint8_t, kImageDescriptorSize> descriptor{};
    Put<std::int32_t>(descriptor.data(), 0, 1);
    Put<std::int32_t>(descriptor.data(), 4, plane.width);
    Put<std::int32_t>(descriptor.data(), 8, plane.height);
    Put<std::int32_t>(descriptor.data(), 12, bytesPerPixel);
    Put<std::int32_t>(descriptor.data(), 16, std::int32_t(std::uint64_t(plane.bytesPerSample)));
    Put<std::int32_t>(descriptor.data(), 20, std::int32_t(std::uint64_t(plane.bytesPerRow)));
    const void* pixels = static_cast<const unsigned char*>(plane.data) + plane.byteOffset;
    Call<SpectrumMapSetImageFunction>("SpectrumMapSetImage", std::uint32_t(index),
                                      static_cast<const void*>(descriptor.data()), pixels,
                                      name.c_str());
}

// If a save call throws, initialized_ stays true and the destructor releases instead.
void BcfWriter::Save() {
    // Once the release entry point is called the library has let go, whatever
    // it returns: the destructor must not release a second time.
    switch (header_.kind) {
    case SpectrumKind::SingleSpectrum:
        Call<SpectrumSaveToFileFunction>("SpectrumSaveToFile", std::uint32_t(spectrumHandle_),
                                         outputPath_.c_str());
        // Cleared before release is called so that a throwing release is not repeated by the
        // destructor.
        initialized_ = false;
        Call<SpectrumReleaseFunction>("SpectrumRelease", std::uint32_t(spectrumHandle_));
        break;
    case SpectrumKind::Profile:
        Call<SpectrumProfileSaveToFileFunction>("SpectrumProfileSaveToFile", outputPath_.c_str(),
                                                std::uint8_t(1));
        initialized_ = false;
        Call<SpectrumProfileReleaseFunction>("SpectrumProfileRelease");
        break;
    case SpectrumKind::Map:
        Call<SpectrumMapSaveToFileFunction>("SpectrumMapSaveToFile", outputPath_.c_str(), compress_,
                                            std::uint8_t(1));
        initialized_ = false;
        Call<SpectrumMapReleaseFunction>("SpectrumMapRelease");
        break;
    default:
        throw std::runtime_error("unsupported spectrum type, can't save");
    }
}

// Must not throw, since the destructor calls it. It looks the entry point up directly rather than
// through GetFunction, which could throw, and ignores the result.
void BcfWriter::Release() noexcept {
    // Nothing to release if initialisation never succeeded, Save already released, or the library
    // was never loaded.
    if (!initialized_ || module_ == nullptr) return;
    initialized_ = false;
    const char* name = header_.kind == SpectrumKind::SingleSpectrum ? "SpectrumRelease"
                       : header_.kind == SpectrumKind::Profile      ? "SpectrumProfileRelease"
                                                                    : "SpectrumMapRelease";
    FARPROC f = GetProcAddress(module_.get(), name);
    if (f == nullptr) return;
    if (header_.kind == SpectrumKind::SingleSpectrum)
        reinterpret_cast<SpectrumReleaseFunction>(f)(std::uint32_t(spectrumHandle_));
    else if (header_.kind == SpectrumKind::Profile)
        reinterpret_cast<SpectrumProfileReleaseFunction>(f)();
    else
        reinterpret_cast<SpectrumMapReleaseFunction>(f)();
}

// Maps library status codes to exceptions. Missing or invalid arguments become invalid_argument,
// the rest runtime_error. Status 0 returns, and unknown codes give "unhandled error".
void BcfWriter::CheckResult(std::int32_t status) {
    switch (status) {
    case 0:
        return;
    case -1:
        throw std::runtime_error("unspecified Bruker error");
    case -2:
        throw std::invalid_argument("missing parameter");
    case -3:
        throw std::invalid_argument("invalid parameter");
    case -4:
        throw std::invalid_argument("map does not exist");
    case -5:
        throw std::invalid_argument("profile does not exist");
    case -6:
        throw std::invalid_argument("spectrum does not exist");
    case -7:
        throw std::invalid_argument("path does not exist");
    case -8:
        throw std::runtime_error("invalid image settings");
    case -9:
        throw std::runtime_error("invalid image format");
    case -10:
        throw std::runtime_error("invalid microscope settings");
    case -11:
        throw std::runtime_error("invalid calibration data");
    case -12:
        throw std::runtime_error("invalid detector geometry");
    case -13:
        throw std::runtime_error("invalid detector data");
    default:
        throw std::runtime_error("unhandled error");
    }
}

}  // namespace Norwel::Imaging::Spectrum
