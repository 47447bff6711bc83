/*
 * Wraps the HDF5 C library for EMD storage: Handle owns one HDF5 id together with its close
 * function, Object pairs such a handle with its File and a path used in messages, and File opens
 * or creates HDF5 files on disk or in memory and hands out the root Object. Each call into HDF5
 * runs under a QuietErrors guard that stops HDF5 printing errors; a failed call becomes an
 * EmdFileError whose text TakeError gathers from HDF5's error stack, prefixed by the file label
 * and object path. Readers refuse what they cannot follow or read directly: soft or external
 * links, variable-length texts, non-scalar attributes, out-of-range integers and data not stored
 * whole. A File made by CreateExclusive and not closed by Close is discarded when destroyed.
 */
#include "platform/vaultric/hdf5_layer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/linux/unique_fd.h"

namespace Norwel::EmdFileStorage::Hdf5 {

namespace {

// Longest link name we follow: every name we write is short.
constexpr std::size_t kMaxLinkName = 255;

// Callback for H5Ewalk2: turns one stack entry into "desc (minor message)", e.g. "unable to open
// file (file not found)", or the minor message alone when desc is missing or empty. An entry equal
// to the previous one is skipped, and returning 0 keeps the walk going.
herr_t CollectError(unsigned, const H5E_error2_t* error, void* data) {
    auto* out = static_cast<std::vector<std::string>*>(data);
    std::string entry = error->desc != nullptr ? error->desc : "";
    char minor[160] = {};
    if (H5Eget_msg(error->min_num, nullptr, minor, sizeof minor) > 0) {
        if (!entry.empty()) entry += " (";
        entry += minor;
        if (error->desc != nullptr && error->desc[0] != '\0') entry += ")";
    }
    if (!entry.empty() && (out->empty() || out->back() != entry)) out->push_back(std::move(entry));
    return 0;
}

// Counts a dataspace's elements, clamping to the uint64 maximum instead of wrapping. An empty list
// gives 1, and any zero dimension gives 0. For {2^32, 2^32}, the second step finds 2^32 >
// (2^64-1)/2^32 and returns the maximum.
std::uint64_t SaturatingProduct(const std::vector<hsize_t>& dims) {
    std::uint64_t n = 1;
    for (hsize_t d : dims) {
        if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d)
            return std::numeric_limits<std::uint64_t>::max();
        n *= d;
    }
    return n;
}

std::string QuotedName(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    return quoted;
}

// Fixed-length, NUL-terminated UTF-8 text type of at least one byte. On any failure it returns an
// empty Handle, which callers report as a failed H5Tcopy.
Handle StringType(std::size_t size) {
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!type.Valid() || H5Tset_size(type.Get(), std::max<std::size_t>(size, 1)) < 0 ||
        H5Tset_strpad(type.Get(), H5T_STR_NULLTERM) < 0 ||
        H5Tset_cset(type.Get(), H5T_CSET_UTF8) < 0)
        return Handle();
    return type;
}

// Bytes up to the first NUL: fixed-length strings are padded with them.
std::string UpToNul(const std::vector<char>& bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), '\0');
    return std::string(bytes.begin(), end);
}

}  // namespace

// Keeps the current automatic error handler so the destructor can put it back. saved_ stays false
// when it cannot be read, and then nothing is restored. Until then, failures show only through
// TakeError.
QuietErrors::QuietErrors() {
    saved_ = H5Eget_auto2(H5E_DEFAULT, &function_, &data_) >= 0;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// The stack is cleared here, so a failure that nobody reported cannot surface in a later
// TakeError. Any error a caller wants must therefore be taken before the guard leaves scope.
// Nested guards work because each restores what it found.
QuietErrors::~QuietErrors() {
    H5Eclear2(H5E_DEFAULT);
    if (saved_) H5Eset_auto2(H5E_DEFAULT, function_, data_);
}

// Joins every entry of the current stack with "; ", in the walk's downward order, and clears the
// stack. systemReason is the quoted text after the first "error message = '" marker: an entry
// holding "error message = 'No such file or directory'" gives "No such file or directory". Once
// the text passes 600 characters, " ..." is appended and the rest is dropped.
ErrorText TakeError() {
    std::vector<std::string> entries;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, CollectError, &entries);
    H5Eclear2(H5E_DEFAULT);
    ErrorText error;
    const std::string marker = "error message = '";
    for (const std::string& entry : entries) {
        if (!error.text.empty()) error.text += "; ";
        error.text += entry;
        if (const std::size_t at = entry.find(marker);
            error.systemReason.empty() && at != std::string::npos) {
            const std::size_t from = at + marker.size();
            if (const std::size_t to = entry.find('\'', from); to != std::string::npos)
                error.systemReason = entry.substr(from, to - from);
        }
        if (error.text.size() > 600) {
            error.text += " ...";
            break;
        }
    }
    if (error.text.empty()) error.text = "no error text from HDF5";
    return error;
}

std::string TakeErrorText() { return TakeError().text; }

namespace {

// For file "a.emd", object "/Features" and message "has no group \"0\"", this gives: EMD file
// "a.emd", /Features: has no group "0".
std::string FailureText(std::string_view file, std::string_view object, std::string_view message) {
    return "EMD file \"" + std::string(file) + "\", " + std::string(object) + ": " +
           std::string(message);
}

}  // namespace

void Fail(std::string_view file, std::string_view object, std::string_view message) {
    throw EmdFileError(FailureText(file, object, message));
}

// Reads HDF5's error stack, so it must follow the failed call before any QuietErrors in between
// goes out of scope.
void FailCall(std::string_view file, std::string_view object, std::string_view call) {
    FailCall(file, object, call, TakeError());
}

// Besides the full message, the object, the call and the system reason are passed on separately,
// so a catcher can inspect them.
void FailCall(std::string_view file, std::string_view object, std::string_view call,
              const ErrorText& error) {
    throw EmdFileError(FailureText(file, object, std::string(call) + " failed: " + error.text),
                       std::string(object), std::string(call), error.systemReason);
}

// The old id is closed first, through Reset. The source is then left at -1 so that only one Handle
// ever closes the id. The self-check keeps a self-move from closing the id it is about to keep.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Reset();
        id_ = other.id_;
        close_ = other.close_;
        other.id_ = -1;
    }
    return *this;
}

// The handle is emptied before the close runs, so a failed close is never retried. Returns false
// only when the close function reports failure; a handle that is already empty, or has no close
// function, counts as closed.
bool Handle::Close() {
    if (id_ < 0) return true;
    const hid_t id = id_;
    id_ = -1;
    return close_ == nullptr || close_(id) >= 0;
}

// Any close failure is ignored: the guard keeps it from printing and clears it from the stack.
void Handle::Reset() {
    if (id_ >= 0 && close_ != nullptr) {
        QuietErrors quiet;
        close_(id_);
    }
    id_ = -1;
}

Handle CopyType(hid_t type) { return Handle(H5Tcopy(type), H5Tclose); }

// ---------------------------------------------------------------- Object

std::string Object::ChildPath(std::string_view name) const {
    // Builds the child's path from this one: "/" and "Features" give "/Features", then "/Features"
    // and "0" give "/Features/0".
    std::string path = path_ == "/" ? std::string() : path_;
    path += '/';
    path += name;
    return path;
}

void Object::Fail(std::string_view message) const { Hdf5::Fail(file_->Label(), path_, message); }

void Object::FailCall(const char* call) const { Hdf5::FailCall(file_->Label(), path_, call); }

// True for a link of any kind, hard, soft or external. OpenGroup and OpenDataset further demand a
// hard link.
bool Object::HasChild(const std::string& name) const {
    QuietErrors quiet;
    const htri_t exists = H5Lexists(Id(), name.c_str(), H5P_DEFAULT);
    if (exists < 0) FailCall("H5Lexists");
    return exists > 0;
}

namespace {

// A child reached through a hard link only: soft and external links could
// lead anywhere, into other files too.
void CheckHardLink(const Object& parent, const std::string& name, const char* what) {
    // Existence is checked first so that a missing name gives a plain "has no group "x"" message
    // rather than HDF5's error text from H5Lget_info.
    const htri_t exists = H5Lexists(parent.Id(), name.c_str(), H5P_DEFAULT);
    if (exists < 0) parent.FailCall("H5Lexists");
    if (exists == 0) parent.Fail("has no " + std::string(what) + " " + QuotedName(name));
    H5L_info_t link{};
    parent.Check(H5Lget_info(parent.Id(), name.c_str(), &link, H5P_DEFAULT), "H5Lget_info");
    if (link.type != H5L_TYPE_HARD)
        parent.Fail(QuotedName(name) + " is a soft or external link, not a " + what);
}

// H5O_INFO_BASIC fetches only the basic fields, which hold the type needed here. Callers run it
// after CheckHardLink, so the object lies in this file.
H5O_type_t ChildType(const Object& parent, const std::string& name) {
    H5O_info_t info{};
    parent.Check(
        H5Oget_info_by_name2(parent.Id(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
        "H5Oget_info_by_name");
    return info.type;
}

}  // namespace

// Link kind, object type, then open: a dataset named here is refused as "is not a group" before
// H5Gopen can fail on it. The new Object shares this one's File.
Object Object::OpenGroup(const std::string& name) const {
    QuietErrors quiet;
    CheckHardLink(*this, name, "group");
    if (ChildType(*this, name) != H5O_TYPE_GROUP) Fail(QuotedName(name) + " is not a group");
    Handle group(Check(H5Gopen2(Id(), name.c_str(), H5P_DEFAULT), "H5Gopen"), H5Gclose);
    return Object(file_, std::move(group), ChildPath(name));
}

Object Object::OpenDataset(const std::string& name) const {
    QuietErrors quiet;
    CheckHardLink(*this, name, "dataset");
    if (ChildType(*this, name) != H5O_TYPE_DATASET) Fail(QuotedName(name) + " is not a dataset");
    Handle dataset(Check(H5Dopen2(Id(), name.c_str(), H5P_DEFAULT), "H5Dopen"), H5Dclose);
    return Object(file_, std::move(dataset), ChildPath(name));
}

// trackOrder makes the group track and index its links' creation order, which
// LinkNamesInCreationOrder requires. A name already in use makes H5Gcreate fail and throw.
Object Object::CreateGroup(const std::string& name, bool trackOrder) const {
    QuietErrors quiet;
    Handle gcpl(Check(H5Pcreate(H5P_GROUP_CREATE), "H5Pcreate"), H5Pclose);
    if (trackOrder)
        Check(H5Pset_link_creation_order(gcpl.Get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
              "H5Pset_link_creation_order");
    Handle group(
        Check(H5Gcreate2(Id(), name.c_str(), H5P_DEFAULT, gcpl.Get(), H5P_DEFAULT), "H5Gcreate"),
        H5Gclose);
    return Object(file_, std::move(group), ChildPath(name));
}

// Counts links of every kind, not only groups or datasets.
std::uint64_t Object::LinkCount() const {
    QuietErrors quiet;
    H5G_info_t info{};
    Check(H5Gget_info(Id(), &info), "H5Gget_info");
    return info.nlinks;
}

haddr_t Object::Address() const { return MemberAddress("."); }

// The object header's address. Two names with equal addresses lead to the same object.
haddr_t Object::MemberAddress(const std::string& name) const {
    QuietErrors quiet;
    H5O_info_t info{};
    Check(H5Oget_info_by_name2(Id(), name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT),
          "H5Oget_info_by_name");
    return info.addr;
}

// Each name is fetched twice: first with no buffer to learn its length, then into length + 1 bytes
// for the NUL. A name over kMaxLinkName is refused before anything is allocated for it. Groups
// made without an indexed creation order are refused, because the H5_INDEX_CRT_ORDER lookups need
// that index.
std::vector<std::string> Object::LinkNamesInCreationOrder() const {
    QuietErrors quiet;
    H5G_info_t info{};
    Check(H5Gget_info(Id(), &info), "H5Gget_info");
    Handle gcpl(Check(H5Gget_create_plist(Id()), "H5Gget_create_plist"), H5Pclose);
    unsigned flags = 0;
    Check(H5Pget_link_creation_order(gcpl.Get(), &flags), "H5Pget_link_creation_order");
    if ((flags & H5P_CRT_ORDER_INDEXED) == 0)
        Fail("does not keep the order in which its members were made");
    std::vector<std::string> names;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        const ssize_t length = Check(H5Lget_name_by_idx(Id(), ".", H5_INDEX_CRT_ORDER, H5_ITER_INC,
                                                        i, nullptr, 0, H5P_DEFAULT),
                                     "H5Lget_name_by_idx");
        if (std::size_t(length) > kMaxLinkName)
            Fail("member " + std::to_string(i) + " has a name of " + std::to_string(length) +
                 " bytes, more than " + std::to_string(kMaxLinkName));
        std::vector<char> name(std::size_t(length) + 1);
        Check(H5Lget_name_by_idx(Id(), ".", H5_INDEX_CRT_ORDER, H5_ITER_INC, i, name.data(),
                                 name.size(), H5P_DEFAULT),
              "H5Lget_name_by_idx");
        names.push_back(UpToNul(name));
    }
    return names;
}

bool Object::HasAttribute(const std::string& name) const {
    QuietErrors quiet;
    return Check(H5Aexists(Id(), name.c_str()), "H5Aexists") > 0;
}

// Stores a scalar, fixed-length text with room for its NUL: "Norwel EMD" (10 characters) gets an
// 11-byte type. The attribute is created, not replaced, so a name already present makes H5Acreate
// fail.
void Object::WriteStringAttribute(const std::string& name, std::string_view value) const {
    QuietErrors quiet;
    Handle type = StringType(value.size() + 1);
    if (!type.Valid()) FailCall("H5Tcopy");
    Handle space(Check(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
    Handle attribute(
        Check(H5Acreate2(Id(), name.c_str(), type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT),
              "H5Acreate"),
        H5Aclose);
    std::vector<char> bytes(value.begin(), value.end());
    bytes.push_back('\0');
    Check(H5Awrite(attribute.Get(), type.Get(), bytes.data()), "H5Awrite");
}

// Values that fit in 32 bits are stored as little-endian int32 and the rest as int64. For example,
// 2 is stored as I32LE and 5,000,000,000 as I64LE. The write always comes from an int64, and HDF5
// converts it to the file type.
void Object::WriteIntAttribute(const std::string& name, std::int64_t value) const {
    QuietErrors quiet;
    const bool narrow = value >= std::numeric_limits<std::int32_t>::min() &&
                        value <= std::numeric_limits<std::int32_t>::max();
    Handle space(Check(H5Screate(H5S_SCALAR), "H5Screate"), H5Sclose);
    Handle attribute(Check(H5Acreate2(Id(), name.c_str(), narrow ? H5T_STD_I32LE : H5T_STD_I64LE,
                                      space.Get(), H5P_DEFAULT, H5P_DEFAULT),
                           "H5Acreate"),
                     H5Aclose);
    Check(H5Awrite(attribute.Get(), H5T_NATIVE_INT64, &value), "H5Awrite");
}

namespace {

// Keeps the attribute together with its file type, so the caller can read it in that type.
struct OpenedAttribute {
    Handle attribute;
    Handle type;
};

// Accepts only a scalar dataspace. A simple dataspace is refused even when it holds one element.
// The type class must also match wanted; otherwise the message names wantedText.
OpenedAttribute OpenScalarAttribute(const Object& object, const std::string& name,
                                    H5T_class_t wanted, const char* wantedText) {
    const htri_t exists = object.Check(H5Aexists(object.Id(), name.c_str()), "H5Aexists");
    if (exists == 0) object.Fail("has no attribute " + QuotedName(name));
    OpenedAttribute opened;
    opened.attribute =
        Handle(object.Check(H5Aopen(object.Id(), name.c_str(), H5P_DEFAULT), "H5Aopen"), H5Aclose);
    Handle space(object.Check(H5Aget_space(opened.attribute.Get()), "H5Aget_space"), H5Sclose);
    const H5S_class_t shape = H5Sget_simple_extent_type(space.Get());
    if (shape != H5S_SCALAR) {
        const hssize_t n = H5Sget_simple_extent_npoints(space.Get());
        object.Fail("attribute " + QuotedName(name) + " holds " + std::to_string(n) +
                    " values, not one");
    }
    opened.type =
        Handle(object.Check(H5Aget_type(opened.attribute.Get()), "H5Aget_type"), H5Tclose);
    const H5T_class_t typeClass = H5Tget_class(opened.type.Get());
    if (typeClass != wanted) object.Fail("attribute " + QuotedName(name) + " is not " + wantedText);
    return opened;
}

}  // namespace

// The type size counts the terminating NUL. With maxLength 64, a 65-byte type is read and a
// 66-byte one is refused, as is size 0. The read uses the file's own type, so no conversion
// happens, and UpToNul drops the padding.
std::string Object::ReadStringAttribute(const std::string& name, std::size_t maxLength) const {
    QuietErrors quiet;
    OpenedAttribute opened = OpenScalarAttribute(*this, name, H5T_STRING, "a text");
    if (Check(H5Tis_variable_str(opened.type.Get()), "H5Tis_variable_str") > 0)
        Fail("attribute " + QuotedName(name) +
             " is a variable-length text; a fixed-length one is "
             "expected");
    const std::size_t size = H5Tget_size(opened.type.Get());
    if (size == 0 || size > maxLength + 1)
        Fail("attribute " + QuotedName(name) + " is a text of " + std::to_string(size) +
             " bytes, more than " + std::to_string(maxLength));
    std::vector<char> bytes(size);
    Check(H5Aread(opened.attribute.Get(), opened.type.Get(), bytes.data()), "H5Aread");
    return UpToNul(bytes);
}

// Unsigned types of 8 or more bytes are read as uint64, so a value above the int64 maximum, such
// as 2^63, is refused by name rather than converted. Every other integer is read straight into an
// int64. Then low and high bound it, both included.
std::int64_t Object::ReadIntAttribute(const std::string& name, std::int64_t low,
                                      std::int64_t high) const {
    QuietErrors quiet;
    OpenedAttribute opened = OpenScalarAttribute(*this, name, H5T_INTEGER, "an integer");
    std::int64_t value = 0;
    if (H5Tget_sign(opened.type.Get()) == H5T_SGN_NONE && H5Tget_size(opened.type.Get()) >= 8) {
        std::uint64_t wide = 0;
        Check(H5Aread(opened.attribute.Get(), H5T_NATIVE_UINT64, &wide), "H5Aread");
        if (wide > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            Fail("attribute " + QuotedName(name) + " is " + std::to_string(wide) + ", outside " +
                 std::to_string(low) + " to " + std::to_string(high));
        value = std::int64_t(wide);
    } else {
        Check(H5Aread(opened.attribute.Get(), H5T_NATIVE_INT64, &value), "H5Aread");
    }
    if (value < low || value > high)
        Fail("attribute " + QuotedName(name) + " is " + std::to_string(value) + ", outside " +
             std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// Shared by CreateDataset and CreateDeflatedDataset. It sets the fill time on the caller's
// creation list before creating the dataset.
Object Object::CreateWith(const std::string& name, hid_t fileType, const Handle& space,
                          const Handle& dcpl) const {
    // Every byte is written by the caller: no fill pass first.
    Check(H5Pset_fill_time(dcpl.Get(), H5D_FILL_TIME_NEVER), "H5Pset_fill_time");
    Handle dataset(Check(H5Dcreate2(Id(), name.c_str(), fileType, space.Get(), H5P_DEFAULT,
                                    dcpl.Get(), H5P_DEFAULT),
                         "H5Dcreate"),
                   H5Dclose);
    return Object(file_, std::move(dataset), ChildPath(name));
}

// An empty dims gives a scalar dataset. Otherwise the extent is fixed at dims, with no room to
// grow. The contiguous layout is one CheckStoredWhole accepts.
Object Object::CreateDataset(const std::string& name, hid_t fileType,
                             const std::vector<hsize_t>& dims) const {
    QuietErrors quiet;
    Handle space(dims.empty() ? H5Screate(H5S_SCALAR)
                              : H5Screate_simple(int(dims.size()), dims.data(), nullptr),
                 H5Sclose);
    if (!space.Valid()) FailCall("H5Screate");
    Handle dcpl(Check(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate"), H5Pclose);
    Check(H5Pset_layout(dcpl.Get(), H5D_CONTIGUOUS), "H5Pset_layout");
    return CreateWith(name, fileType, space, dcpl);
}

// A scalar text sized like the attributes WriteStringAttribute makes, which ReadStringDataset
// reads back.
void Object::WriteStringDataset(const std::string& name, std::string_view text) const {
    QuietErrors quiet;
    Handle type = StringType(text.size() + 1);
    if (!type.Valid()) FailCall("H5Tcopy");
    Object dataset = CreateDataset(name, type.Get(), {});
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('\0');
    dataset.Write(type.Get(), bytes.data());
}

// A 1-D dataset of size elements, cut into chunks of chunk elements and deflated at level. For
// example, size 10,000,000 with chunk 1,048,576 gives 10 chunks, the last one partial.
Object Object::CreateDeflatedDataset(const std::string& name, hid_t fileType, hsize_t size,
                                     hsize_t chunk, int level) const {
    QuietErrors quiet;
    Handle space(Check(H5Screate_simple(1, &size, nullptr), "H5Screate_simple"), H5Sclose);
    Handle dcpl(Check(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate"), H5Pclose);
    Check(H5Pset_chunk(dcpl.Get(), 1, &chunk), "H5Pset_chunk");
    Check(H5Pset_deflate(dcpl.Get(), unsigned(level)), "H5Pset_deflate");
    return CreateWith(name, fileType, space, dcpl);
}

// Collects shape, type and storage facts without reading data. elements is 0 for a null dataspace
// and 1 for a scalar one, since an empty dims product is 1. The first filter, the chunk dims and
// the file offset are filled in only for filtered, chunked and contiguous datasets, respectively.
DatasetInfo Object::Inspect() const {
    QuietErrors quiet;
    DatasetInfo info;
    Handle space(Check(H5Dget_space(Id()), "H5Dget_space"), H5Sclose);
    const int rank = Check(H5Sget_simple_extent_ndims(space.Get()), "H5Sget_simple_extent_ndims");
    info.dims.resize(std::size_t(rank));
    if (rank > 0)
        Check(H5Sget_simple_extent_dims(space.Get(), info.dims.data(), nullptr),
              "H5Sget_simple_extent_dims");
    info.elements =
        H5Sget_simple_extent_type(space.Get()) == H5S_NULL ? 0 : SaturatingProduct(info.dims);
    Handle type(Check(H5Dget_type(Id()), "H5Dget_type"), H5Tclose);
    info.typeClass = H5Tget_class(type.Get());
    info.typeSize = H5Tget_size(type.Get());
    if (info.typeClass == H5T_INTEGER) info.sign = H5Tget_sign(type.Get());
    if (info.typeClass == H5T_STRING)
        info.variableString = Check(H5Tis_variable_str(type.Get()), "H5Tis_variable_str") > 0;
    Handle dcpl(Check(H5Dget_create_plist(Id()), "H5Dget_create_plist"), H5Pclose);
    info.layout = H5Pget_layout(dcpl.Get());
    info.externalFiles = Check(H5Pget_external_count(dcpl.Get()), "H5Pget_external_count");
    info.filters = Check(H5Pget_nfilters(dcpl.Get()), "H5Pget_nfilters");
    if (info.filters > 0) {
        unsigned flags = 0;
        std::size_t values = 0;
        unsigned config = 0;
        info.firstFilter =
            H5Pget_filter2(dcpl.Get(), 0, &flags, &values, nullptr, 0, nullptr, &config);
    }
    if (info.layout == H5D_CHUNKED) {
        const int chunkRank = Check(H5Pget_chunk(dcpl.Get(), 0, nullptr), "H5Pget_chunk");
        info.chunkDims.resize(std::size_t(chunkRank));
        if (chunkRank > 0)
            Check(H5Pget_chunk(dcpl.Get(), chunkRank, info.chunkDims.data()), "H5Pget_chunk");
    }
    info.storageSize = H5Dget_storage_size(Id());
    if (info.layout == H5D_CONTIGUOUS) info.offset = H5Dget_offset(Id());
    return info;
}

// Makes sure a whole-dataset read takes exactly the bytes the file holds. For 100 × 200 uint16
// pixels, storageSize must be 40,000, and a contiguous block must also end within the file, at
// offset + 40,000 ≤ Size(). The overflow test runs before the multiply. Compact data lives in the
// object header, so only its total is compared with the file size.
void Object::CheckStoredWhole(const DatasetInfo& info) const {
    if (info.externalFiles != 0) Fail("keeps its data in other files");
    if (info.layout != H5D_CONTIGUOUS && info.layout != H5D_COMPACT)
        Fail("is not stored contiguously; only contiguous or compact data is read");
    if (info.filters != 0) Fail("is stored through filters");
    if (info.typeSize == 0 ||
        info.elements > std::numeric_limits<std::uint64_t>::max() / info.typeSize)
        Fail("has an impossible size");
    const std::uint64_t bytes = info.elements * info.typeSize;
    if (info.storageSize != bytes)
        Fail("holds " + std::to_string(info.storageSize) +
             " bytes in the file where its shape needs " + std::to_string(bytes));
    const std::uint64_t fileSize = file_->Size();
    if (info.layout == H5D_CONTIGUOUS && bytes != 0) {
        if (info.offset == HADDR_UNDEF || info.offset > fileSize || bytes > fileSize - info.offset)
            Fail("has " + std::to_string(bytes) + " bytes of data beyond the end of the file (" +
                 std::to_string(fileSize) + " bytes)");
    } else if (bytes > fileSize) {
        Fail("claims " + std::to_string(bytes) + " bytes, more than the file's " +
             std::to_string(fileSize));
    }
}

// Only a scalar fixed-length text is read. Its size is tested against maxLength before the storage
// checks, and the read uses the file's own type.
std::string Object::ReadStringDataset(std::size_t maxLength) const {
    QuietErrors quiet;
    const DatasetInfo info = Inspect();
    if (info.typeClass != H5T_STRING || !info.dims.empty()) Fail("is not a single text");
    if (info.variableString) Fail("is a variable-length text; a fixed-length one is expected");
    if (info.typeSize > maxLength + 1)
        Fail("is a text of " + std::to_string(info.typeSize) + " bytes, more than " +
             std::to_string(maxLength));
    CheckStoredWhole(info);
    Handle type(Check(H5Dget_type(Id()), "H5Dget_type"), H5Tclose);
    std::vector<char> bytes(info.typeSize);
    Check(H5Dread(Id(), type.Get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), "H5Dread");
    return UpToNul(bytes);
}

// Writes the whole dataset; HDF5 converts from memoryType to the file type.
void Object::Write(hid_t memoryType, const void* data) const {
    QuietErrors quiet;
    Check(H5Dwrite(Id(), memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
}

// For a 1-D byte dataset, writes count bytes starting at element offset: offset 4096 and count 100
// fill elements 4096 to 4195. A count of 0 returns before any HDF5 call.
void Object::WriteBytesAt(std::uint64_t offset, const void* data, std::uint64_t count) const {
    QuietErrors quiet;
    if (count == 0) return;
    Handle fileSpace(Check(H5Dget_space(Id()), "H5Dget_space"), H5Sclose);
    const hsize_t start = offset;
    const hsize_t length = count;
    Check(H5Sselect_hyperslab(fileSpace.Get(), H5S_SELECT_SET, &start, nullptr, &length, nullptr),
          "H5Sselect_hyperslab");
    Handle memorySpace(Check(H5Screate_simple(1, &length, nullptr), "H5Screate_simple"), H5Sclose);
    Check(H5Dwrite(Id(), H5T_NATIVE_UCHAR, memorySpace.Get(), fileSpace.Get(), H5P_DEFAULT, data),
          "H5Dwrite");
}

// Reads the whole dataset, converted by HDF5 into memoryType.
void Object::Read(hid_t memoryType, void* data) const {
    QuietErrors quiet;
    Check(H5Dread(Id(), memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dread");
}

// Counts the chunks stored for the whole dataspace.
hsize_t Object::ChunkCount() const {
    QuietErrors quiet;
    Handle space(Check(H5Dget_space(Id()), "H5Dget_space"), H5Sclose);
    hsize_t count = 0;
    Check(H5Dget_num_chunks(Id(), space.Get(), &count), "H5Dget_num_chunks");
    return count;
}

// For the index-th stored chunk, gives its first element, its filter mask, its file address and
// its stored size in bytes. That size is the buffer ReadRawChunk needs.
ChunkInfo Object::GetChunkInfo(hsize_t index) const {
    QuietErrors quiet;
    Handle space(Check(H5Dget_space(Id()), "H5Dget_space"), H5Sclose);
    ChunkInfo info;
    Check(H5Dget_chunk_info(Id(), space.Get(), index, &info.offset, &info.filterMask, &info.address,
                            &info.size),
          "H5Dget_chunk_info");
    return info;
}

void Object::ReadRawChunk(const ChunkInfo& info, void* buffer) const {
    QuietErrors quiet;
    // The read looks the chunk up by its offset: it must find the entry the
    // buffer was sized for.
    const hsize_t offset = info.offset;
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    Check(H5Dget_chunk_info_by_coord(Id(), &offset, &mask, &address, &size),
          "H5Dget_chunk_info_by_coord");
    // A mismatch means that lookup by index and lookup by coordinate name different entries. The
    // read is refused, so it never copies a size the buffer was not made for.
    if (address != info.address || size != info.size)
        Fail("the chunk at element " + std::to_string(offset) +
             " is found in two places of the chunk index");
    std::uint32_t filters = 0;
    // The bytes come out as stored, still deflated. The chunk's filter mask lands in filters and
    // is not used here.
    Check(H5Dread_chunk(Id(), H5P_DEFAULT, &offset, &filters, buffer), "H5Dread_chunk");
}

// Filter mask 0 marks every filter as already applied, so data must be the deflated bytes, size is
// their count, and offset is the chunk's first element.
void Object::WriteRawChunk(hsize_t offset, const void* data, std::size_t size) const {
    QuietErrors quiet;
    Check(H5Dwrite_chunk(Id(), H5P_DEFAULT, 0, &offset, size, data), "H5Dwrite_chunk");
}

// ---------------------------------------------------------------- File

namespace {

// Files HDF5 failed to close; it keeps them and tries again at its shutdown.
std::atomic<int> unclosedFiles{0};

// With H5F_CLOSE_STRONG, closing the file also closes any group or dataset still open in it, so
// H5Fclose ends the file outright.
Handle AccessList(const std::string& label) {
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.Valid() || H5Pset_fclose_degree(fapl.Get(), H5F_CLOSE_STRONG) < 0)
        FailCall(label, "/", "H5Pcreate");
    return fapl;
}

// The in-memory driver grows in steps of 64 << 10 = 65,536 bytes. The false backing store means
// nothing is written to disk on close.
void UseCoreDriver(const Handle& fapl, const std::string& label) {
    if (H5Pset_fapl_core(fapl.Get(), 64 << 10, false) < 0) FailCall(label, "/", "H5Pset_fapl_core");
}

// Files we write keep the 1.8 format, whose object headers carry checksums
// (every current HDF5 reads it): damaged metadata is then refused by HDF5
// instead of being parsed.
void UseChecksummedFormat(const Handle& fapl, const std::string& label) {
    if (H5Pset_libver_bounds(fapl.Get(), H5F_LIBVER_V18, H5F_LIBVER_V18) < 0)
        FailCall(label, "/", "H5Pset_libver_bounds");
}

// Opens an existing file through HDF5 without ever blocking on what the path
// names: a FIFO or device would stall HDF5's own open.  The path is opened
// without blocking and checked on the descriptor; HDF5 then opens that very
// file through the descriptor's name in /proc, so a swap in between changes
// nothing.
Handle OpenExisting(const std::string& path, unsigned flags, const Handle& fapl,
                    const std::string& label) {
    // O_NONBLOCK lets the open of a FIFO return instead of waiting for a writer. The check is then
    // made with fstat on the descriptor. Without /proc, HDF5 is handed the path itself. The
    // descriptor is closed when fd leaves scope, after H5Fopen has made its own.
    const Norwel::Linux::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) Fail(label, "/", "cannot be opened: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail(label, "/", "is not a regular file");
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd.Get());
    const bool haveProc = ::access(byDescriptor.c_str(), F_OK) == 0;
    return Handle(H5Fopen(haveProc ? byDescriptor.c_str() : path.c_str(), flags, fapl.Get()),
                  H5Fclose);
}

}  // namespace

std::unique_ptr<File> File::OpenReadOnly(const std::string& path, std::string label) {
    return OpenExistingFile(path, H5F_ACC_RDONLY, std::move(label));
}

// flags go straight to H5Fopen; an invalid result is reported from the error stack while the guard
// is still in scope.
std::unique_ptr<File> File::OpenExistingFile(const std::string& path, unsigned flags,
                                             std::string label) {
    QuietErrors quiet;
    Handle fapl = AccessList(label);
    Handle file = OpenExisting(path, flags, fapl, label);
    if (!file.Valid()) Hdf5::FailCall(label, "/", "H5Fopen");
    return std::unique_ptr<File>(new File(std::move(file), std::move(label)));
}

// Opens read-only through the core driver, using data as the file's bytes; label stands as the
// name given to H5Fopen.
std::unique_ptr<File> File::OpenImage(const void* data, std::size_t size, std::string label) {
    QuietErrors quiet;
    Handle fapl = AccessList(label);
    UseCoreDriver(fapl, label);
    if (H5Pset_file_image(fapl.Get(), const_cast<void*>(data), size) < 0)
        Hdf5::FailCall(label, "/", "H5Pset_file_image");
    Handle file(H5Fopen(label.c_str(), H5F_ACC_RDONLY, fapl.Get()), H5Fclose);
    if (!file.Valid()) Hdf5::FailCall(label, "/", "H5Fopen");
    return std::unique_ptr<File>(new File(std::move(file), std::move(label)));
}

// H5F_ACC_EXCL makes the create fail when path already exists. created_ has the destructor discard
// the file if Close never ran.
std::unique_ptr<File> File::CreateExclusive(const std::string& path, std::string label) {
    QuietErrors quiet;
    Handle fapl = AccessList(label);
    UseChecksummedFormat(fapl, label);
    Handle file(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.Get()), H5Fclose);
    if (!file.Valid()) Hdf5::FailCall(label, "/", "H5Fcreate");
    std::unique_ptr<File> created(new File(std::move(file), std::move(label)));
    created->created_ = true;
    return created;
}

std::unique_ptr<File> File::CreateInMemory(std::string label) {
    QuietErrors quiet;
    Handle fapl = AccessList(label);
    // The default format: HDF5 1.10 hands out images of the checksummed one
    // whose superblock checksum no longer matches.
    UseCoreDriver(fapl, label);
    Handle file(H5Fcreate(label.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.Get()), H5Fclose);
    if (!file.Valid()) Hdf5::FailCall(label, "/", "H5Fcreate");
    return std::unique_ptr<File>(new File(std::move(file), std::move(label)));
}

// After Close the handle is empty and Discard returns at once. A file that was opened, rather than
// created, is not discarded.
File::~File() {
    if (created_) Discard();
}

void File::Discard() noexcept {
    if (!handle_.Valid()) return;
    QuietErrors quiet;
    // The file's descriptor (sec2 driver) now leads to an anonymous file:
    // what HDF5 still writes, and the size it truncates to, go there and
    // succeed, so the close completes (a full disk, a file system's size
    // limit).  Under a process's own size limit even that fails.
    void* vfd = nullptr;
    // For a created file, the driver's descriptor number is made to point at an anonymous memory
    // file through dup3. HDF5's final writes and truncation then land there, and the file on disk
    // keeps only what was written before.
    if (created_ && H5Fget_vfd_handle(Id(), H5P_DEFAULT, &vfd) >= 0 && vfd != nullptr) {
        const int fd = *static_cast<int*>(vfd);
        const Norwel::Linux::UniqueFd nowhere(::memfd_create("discarded", MFD_CLOEXEC));
        if (nowhere) ::dup3(nowhere.Get(), fd, O_CLOEXEC);
    }
    // A close that still fails is counted, and FilesLeftUnclosed reports it.
    if (!handle_.Close()) unclosedFiles.fetch_add(1);
}

bool FilesLeftUnclosed() { return unclosedFiles.load() != 0; }

// The root gets path "/", so its children become "/name". Each Object keeps a pointer to this File
// for its label and size, so the File must outlive them.
Object File::Root() const {
    QuietErrors quiet;
    Handle root(H5Gopen2(Id(), "/", H5P_DEFAULT), H5Gclose);
    if (!root.Valid()) Hdf5::FailCall(label_, "/", "H5Gopen");
    return Object(this, std::move(root), "/");
}

// Bytes in the file, the bound CheckStoredWhole holds data to.
std::uint64_t File::Size() const {
    QuietErrors quiet;
    hsize_t size = 0;
    if (H5Fget_filesize(Id(), &size) < 0) Hdf5::FailCall(label_, "/", "H5Fget_filesize");
    return size;
}

// The flush comes first so the image has the metadata HDF5 still caches. The size is queried with
// no buffer, then the bytes are copied into a vector of that size.
std::vector<unsigned char> File::Image() const {
    QuietErrors quiet;
    if (H5Fflush(Id(), H5F_SCOPE_GLOBAL) < 0) Hdf5::FailCall(label_, "/", "H5Fflush");
    const ssize_t size = H5Fget_file_image(Id(), nullptr, 0);
    if (size < 0) Hdf5::FailCall(label_, "/", "H5Fget_file_image");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    if (H5Fget_file_image(Id(), bytes.data(), bytes.size()) < 0)
        Hdf5::FailCall(label_, "/", "H5Fget_file_image");
    return bytes;
}

// Flushes and then closes, throwing on either failure. Once handle_.Close has run, the handle is
// empty whatever the result, so the destructor does nothing more.
void File::Close() {
    QuietErrors quiet;
    if (!handle_.Valid()) return;
    if (H5Fflush(Id(), H5F_SCOPE_GLOBAL) < 0) {
        // The flush error is taken before Discard, because Discard's own guard clears the stack
        // and its close may add entries. The file is then discarded and the flush error thrown.
        const ErrorText error = TakeError();
        Discard();
        Hdf5::FailCall(label_, "/", "H5Fflush", error);
    }
    if (!handle_.Close()) Hdf5::FailCall(label_, "/", "H5Fclose");
}

}  // namespace Norwel::EmdFileStorage::Hdf5
