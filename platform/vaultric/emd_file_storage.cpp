/*
 * Implements the free helpers of the EMD storage API: an error type that carries the failed HDF5
 * call, size and name lookups for the two element enumerations, STEM detector names, the deep copy
 * of acquisition settings, and the mapping from pixel formats to HDF5 types. The Layout functions
 * turn an ImagePixelFormat into an HDF5 datatype for writing and, on reading, check a dataset's
 * stored type against the expected format. PixelFileType and PixelTypeMatches agree through the
 * same OpaqueTag text, which lets formats 6 to 11 round-trip as raw bytes.
 */
#include "platform/vaultric/emd_file_storage.h"

#include <string>

#include "platform/vaultric/emd_layout.h"

namespace Norwel::EmdFileStorage {

// Packs the three call details into one immutable shared block, so copying the error, as throwing
// and catching by value does, only bumps a reference count.
EmdFileError::EmdFileError(const std::string& text, std::string object, std::string call,
                           std::string systemReason)
    : std::runtime_error(text),
      failure_(std::make_shared<const CallFailure>(
          CallFailure{std::move(object), std::move(call), std::move(systemReason)})) {}

namespace {
// The accessors return a reference, so there must be a living empty string to point at when
// failure_ is null.
const std::string kNone;
}  // namespace

// failure_ is null only when the inherited text-only constructor built the error, so each accessor
// falls back to kNone.
const std::string& EmdFileError::Object() const { return failure_ ? failure_->object : kNone; }
const std::string& EmdFileError::Call() const { return failure_ ? failure_->call : kNone; }
const std::string& EmdFileError::SystemReason() const {
    return failure_ ? failure_->systemReason : kNone;
}

namespace {

// Indexed by StemDetector::index_. The order must match the constants 0 to 12 in the header and
// the array in All, or GetName, FromName and All would disagree.
const char* const kDetectorNames[StemDetector::kCount] = {
    "HAADF", "DF4",   "DF2",   "BF",          "BFS",         "DFS",       "DF4_A",
    "DF4_B", "DF4_C", "DF4_D", "DF4_A_MIN_C", "DF4_B_MIN_D", "DF4_SUMMED"};

// Guards against an int cast into the enumeration outside 0..Layout::kMaxPixelFormat, so callers
// can refuse such a value before ImagePixelFormatSize would throw.
bool IsPixelFormat(ImagePixelFormat format) {
    const int value = static_cast<int>(format);
    return value >= 0 && value <= Layout::kMaxPixelFormat;
}

}  // namespace

// There is no default case, so any value outside the five enumerators leaves the switch and
// reaches the throw; static_cast<SpectrumEncoding>(9) gives "unknown spectrum encoding 9".
int SpectrumEncodingSize(SpectrumEncoding encoding) {
    switch (encoding) {
    case SpectrumEncoding::Float32:
        return 4;
    case SpectrumEncoding::UInt8:
        return 1;
    case SpectrumEncoding::UInt16:
        return 2;
    case SpectrumEncoding::UInt32:
        return 4;
    case SpectrumEncoding::Float64:
        return 8;
    }
    throw EmdFileError("unknown spectrum encoding " + std::to_string(static_cast<int>(encoding)));
}

const char* SpectrumEncodingName(SpectrumEncoding encoding) {
    switch (encoding) {
    case SpectrumEncoding::Float32:
        return "Float32";
    case SpectrumEncoding::UInt8:
        return "UInt8";
    case SpectrumEncoding::UInt16:
        return "UInt16";
    case SpectrumEncoding::UInt32:
        return "UInt32";
    case SpectrumEncoding::Float64:
        return "Float64";
    }
    return "unknown";
}

// For the opaque formats this is the byte width that PixelFileType gives to the opaque HDF5 type.
int ImagePixelFormatSize(ImagePixelFormat format) {
    switch (format) {
    case ImagePixelFormat::UInt8:
        return 1;
    case ImagePixelFormat::UInt16:
    case ImagePixelFormat::Int16:
        return 2;
    case ImagePixelFormat::UInt32:
    case ImagePixelFormat::Int32:
    case ImagePixelFormat::Float32:
        return 4;
    case ImagePixelFormat::Opaque64A:
    case ImagePixelFormat::Opaque64B:
    case ImagePixelFormat::Opaque64C:
        return 8;
    case ImagePixelFormat::Opaque128A:
    case ImagePixelFormat::Opaque128B:
    case ImagePixelFormat::Opaque128C:
        return 16;
    }
    throw EmdFileError("unknown image pixel format " + std::to_string(static_cast<int>(format)));
}

const char* ImagePixelFormatName(ImagePixelFormat format) {
    switch (format) {
    case ImagePixelFormat::UInt8:
        return "UInt8";
    case ImagePixelFormat::UInt16:
        return "UInt16";
    case ImagePixelFormat::Int16:
        return "Int16";
    case ImagePixelFormat::UInt32:
        return "UInt32";
    case ImagePixelFormat::Int32:
        return "Int32";
    case ImagePixelFormat::Float32:
        return "Float32";
    case ImagePixelFormat::Opaque64A:
        return "Opaque64A";
    case ImagePixelFormat::Opaque64B:
        return "Opaque64B";
    case ImagePixelFormat::Opaque64C:
        return "Opaque64C";
    case ImagePixelFormat::Opaque128A:
        return "Opaque128A";
    case ImagePixelFormat::Opaque128B:
        return "Opaque128B";
    case ImagePixelFormat::Opaque128C:
        return "Opaque128C";
    }
    return "unknown";
}

// index_ is always 0 to 12, because the only constructor is private and is used only by the
// constants and by FromName with i < kCount, so this lookup stays in bounds.
const char* StemDetector::GetName() const { return kDetectorNames[index_]; }

// Linear search with an exact, case-sensitive compare, so "haadf" and the empty name both give
// nullopt.
std::optional<StemDetector> StemDetector::FromName(std::string_view name) {
    for (int i = 0; i < kCount; ++i)
        if (name == kDetectorNames[i]) return StemDetector(i);
    return std::nullopt;
}

// The function-local static is built once, on the first call; C++ makes that initialization
// thread-safe.
const std::array<StemDetector, StemDetector::kCount>& StemDetector::All() {
    static const std::array<StemDetector, kCount> all = {
        HAADF, DF4,   DF2,   BF,          BFS,         DFS,       DF4_A,
        DF4_B, DF4_C, DF4_D, DF4_A_MIN_C, DF4_B_MIN_D, DF4_SUMMED};
    return all;
}

// Deep copy: Clone keeps the derived type, such as RasterScanDefinition, and gives the copy a scan
// of its own; a null scan stays null.
SpectrumAcquisitionSettings::SpectrumAcquisitionSettings(const SpectrumAcquisitionSettings& other)
    : binCount_(other.binCount_), encoding_(other.encoding_),
      scan_(other.scan_ ? other.scan_->Clone() : nullptr), info_(other.info_) {}

// Copy, then move: the copy is built first, so if Clone throws, *this is unchanged; the defaulted
// move assignment then takes over the copy's members.
SpectrumAcquisitionSettings&
SpectrumAcquisitionSettings::operator=(const SpectrumAcquisitionSettings& other) {
    if (this != &other) {
        SpectrumAcquisitionSettings copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// ---------------------------------------------------------------- pixel types

namespace Layout {

namespace {

// PixelFileType writes this tag and PixelTypeMatches compares against it, so both must produce the
// same text for a format.
std::string OpaqueTag(ImagePixelFormat format) {
    return std::string("Norwel pixel format ") + ImagePixelFormatName(format);
}

}  // namespace

// Fixed little-endian standard types keep files the same on any host. Each opaque format gets an
// opaque type of its byte width, tagged with OpaqueTag. An empty Handle is returned for a format
// outside the enumeration or when the tag cannot be set.
Hdf5::Handle PixelFileType(ImagePixelFormat format) {
    switch (format) {
    case ImagePixelFormat::UInt8:
        return Hdf5::CopyType(H5T_STD_U8LE);
    case ImagePixelFormat::UInt16:
        return Hdf5::CopyType(H5T_STD_U16LE);
    case ImagePixelFormat::Int16:
        return Hdf5::CopyType(H5T_STD_I16LE);
    case ImagePixelFormat::UInt32:
        return Hdf5::CopyType(H5T_STD_U32LE);
    case ImagePixelFormat::Int32:
        return Hdf5::CopyType(H5T_STD_I32LE);
    case ImagePixelFormat::Float32:
        return Hdf5::CopyType(H5T_IEEE_F32LE);
    default:
        break;
    }
    // Checked before ImagePixelFormatSize, which would throw for an out-of-range value; here such
    // a value yields an empty Handle instead.
    if (!IsPixelFormat(format)) return Hdf5::Handle();
    Hdf5::Handle type(H5Tcreate(H5T_OPAQUE, std::size_t(ImagePixelFormatSize(format))), H5Tclose);
    // If H5Tcreate failed, type is already invalid and is returned unchanged below.
    if (type.Valid() && H5Tset_tag(type.Get(), OpaqueTag(format).c_str()) < 0)
        return Hdf5::Handle();
    return type;
}

// Native types let HDF5 convert between the file's little-endian layout and the host's. The opaque
// formats have no conversion, so their memory type is the same tagged opaque type as their file
// type.
Hdf5::Handle PixelMemoryType(ImagePixelFormat format) {
    switch (format) {
    case ImagePixelFormat::UInt8:
        return Hdf5::CopyType(H5T_NATIVE_UINT8);
    case ImagePixelFormat::UInt16:
        return Hdf5::CopyType(H5T_NATIVE_UINT16);
    case ImagePixelFormat::Int16:
        return Hdf5::CopyType(H5T_NATIVE_INT16);
    case ImagePixelFormat::UInt32:
        return Hdf5::CopyType(H5T_NATIVE_UINT32);
    case ImagePixelFormat::Int32:
        return Hdf5::CopyType(H5T_NATIVE_INT32);
    case ImagePixelFormat::Float32:
        return Hdf5::CopyType(H5T_NATIVE_FLOAT);
    default:
        return PixelFileType(format);
    }
}

// Matches by class, size and sign instead of exact type identity, so a big-endian 16-bit unsigned
// dataset still matches UInt16; HDF5 converts it when reading into the native memory type.
bool PixelTypeMatches(ImagePixelFormat format, hid_t datasetType) {
    if (!IsPixelFormat(format)) return false;
    const H5T_class_t typeClass = H5Tget_class(datasetType);
    const std::size_t size = H5Tget_size(datasetType);
    // The size check comes first: an 8-byte float dataset is refused here for Float32 before its
    // class is looked at.
    if (size != std::size_t(ImagePixelFormatSize(format))) return false;
    switch (format) {
    case ImagePixelFormat::UInt8:
    case ImagePixelFormat::UInt16:
    case ImagePixelFormat::UInt32:
        return typeClass == H5T_INTEGER && H5Tget_sign(datasetType) == H5T_SGN_NONE;
    case ImagePixelFormat::Int16:
    case ImagePixelFormat::Int32:
        return typeClass == H5T_INTEGER && H5Tget_sign(datasetType) == H5T_SGN_2;
    case ImagePixelFormat::Float32:
        return typeClass == H5T_FLOAT;
    default:
        break;
    }
    // An opaque format needs an opaque class and an identical tag. H5Tget_tag returns
    // library-allocated text, which must be released with H5free_memory.
    if (typeClass != H5T_OPAQUE) return false;
    char* tag = H5Tget_tag(datasetType);
    if (tag == nullptr) return false;
    const bool same = OpaqueTag(format) == tag;
    H5free_memory(tag);
    return same;
}

}  // namespace Layout

}  // namespace Norwel::EmdFileStorage
