#pragma once

// A small RAII layer over the HDF5 C library.  Every handle is closed by its
// owner; every call's status is checked and a failure becomes an EmdFileError
// that names the call, the file and the object path, with HDF5's own error
// text.  HDF5's printing of its error stack is silenced while our calls run.

#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::EmdFileStorage::Hdf5 {

// Turns off HDF5's automatic error printing on this thread for its lifetime
// and restores the previous setting afterwards.
class QuietErrors {
public:
    QuietErrors();
    ~QuietErrors();
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    H5E_auto2_t function_ = nullptr;
    void* data_ = nullptr;
    bool saved_ = false;
};

// The descriptions on this thread's HDF5 error stack, innermost last, and
// the system's reason when one of them carries it ("errno = 28, error
// message = 'No space left on device'").
struct ErrorText {
    std::string text;
    std::string systemReason;
};
// Takes the stack's text; clears it.
ErrorText TakeError();
std::string TakeErrorText();

// "EMD file "<file>", <object>: <message>"
[[noreturn]] void Fail(std::string_view file, std::string_view object, std::string_view message);
// "EMD file "<file>", <object>: <call> failed: <the stack's text>", taking
// the stack's text unless it was taken before.
[[noreturn]] void FailCall(std::string_view file, std::string_view object, std::string_view call);
[[noreturn]] void FailCall(std::string_view file, std::string_view object, std::string_view call,
                           const ErrorText& error);

// An owned HDF5 identifier.
class Handle {
public:
    using CloseFunction = herr_t (*)(hid_t);

    Handle() = default;
    Handle(hid_t id, CloseFunction close) : id_(id), close_(close) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t Get() const { return id_; }
    bool Valid() const { return id_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool Close();
    void Reset();

private:
    hid_t id_ = -1;
    CloseFunction close_ = nullptr;
};

class File;

// Shape and storage of a dataset as the file describes it.
struct DatasetInfo {
    std::vector<hsize_t> dims;
    H5T_class_t typeClass = H5T_NO_CLASS;
    std::size_t typeSize = 0;
    H5T_sign_t sign = H5T_SGN_ERROR;
    bool variableString = false;
    H5D_layout_t layout = H5D_LAYOUT_ERROR;
    int externalFiles = 0;
    int filters = 0;
    // The first filter's id, H5Z_FILTER_ERROR without one.
    H5Z_filter_t firstFilter = H5Z_FILTER_ERROR;
    // Chunk dimensions of chunked data, empty otherwise.
    std::vector<hsize_t> chunkDims;
    hsize_t storageSize = 0;
    // File address of contiguous data, HADDR_UNDEF when not allocated.
    haddr_t offset = HADDR_UNDEF;
    // Product of dims (1 for a scalar), saturating.
    std::uint64_t elements = 0;
};

// Where one chunk of a chunked dataset lies, as its index says.
struct ChunkInfo {
    hsize_t offset = 0;  // first element (1-D datasets)
    unsigned filterMask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;  // bytes stored
};

// A group or dataset, with its path for messages.  Cheap to move.
class Object {
public:
    Object() = default;
    Object(const File* file, Handle handle, std::string path)
        : file_(file), handle_(std::move(handle)), path_(std::move(path)) {}

    hid_t Id() const { return handle_.Get(); }
    const std::string& Path() const { return path_; }
    const File& GetFile() const { return *file_; }
    std::string ChildPath(std::string_view name) const;

    [[noreturn]] void Fail(std::string_view message) const;
    // Throws, naming the call, when status is negative; returns it otherwise.
    template <class T>
    T Check(T status, const char* call) const {
        if (status < 0) FailCall(call);
        return status;
    }
    [[noreturn]] void FailCall(const char* call) const;

    // Children.
    bool HasChild(const std::string& name) const;
    Object OpenGroup(const std::string& name) const;
    Object OpenDataset(const std::string& name) const;
    // A group whose links remember their creation order when trackOrder.
    Object CreateGroup(const std::string& name, bool trackOrder = false) const;
    std::uint64_t LinkCount() const;
    // Where the object lies in its file: the same for every hard link to it.
    haddr_t Address() const;
    // Names of the links of a group made with trackOrder, in creation order;
    // fails for a group that does not track it.
    std::vector<std::string> LinkNamesInCreationOrder() const;
    // Where the object a member links to is stored: two members at one
    // address are one object linked twice.
    haddr_t MemberAddress(const std::string& name) const;

    // Attributes: scalar values only.
    bool HasAttribute(const std::string& name) const;
    void WriteStringAttribute(const std::string& name, std::string_view value) const;
    void WriteIntAttribute(const std::string& name, std::int64_t value) const;
    // Fails unless the attribute is a scalar fixed-length string of at most
    // maxLength bytes (NUL padding removed).
    std::string ReadStringAttribute(const std::string& name, std::size_t maxLength = 256) const;
    // Fails unless the attribute is a scalar integer within [low, high].
    std::int64_t ReadIntAttribute(const std::string& name, std::int64_t low,
                                  std::int64_t high) const;

    // Datasets: contiguous, unfiltered, so that their size on disk is their size.
    Object CreateDataset(const std::string& name, hid_t fileType,
                         const std::vector<hsize_t>& dims) const;
    // A scalar fixed-length UTF-8 string dataset.
    void WriteStringDataset(const std::string& name, std::string_view text) const;
    // A 1-D dataset of size elements of fileType in chunks of chunk elements,
    // through HDF5's deflate filter at level; its chunks are written by
    // WriteRawChunk.
    Object CreateDeflatedDataset(const std::string& name, hid_t fileType, hsize_t size,
                                 hsize_t chunk, int level) const;
    DatasetInfo Inspect() const;
    // Fails unless the dataset's data lies whole in the file, contiguous or
    // compact and unfiltered, so that reading it allocates no more than the
    // file holds.
    void CheckStoredWhole(const DatasetInfo& info) const;
    // Reads a scalar fixed-length string dataset of at most maxLength bytes.
    std::string ReadStringDataset(std::size_t maxLength) const;
    void Write(hid_t memoryType, const void* data) const;
    // Writes count bytes at offset of a 1-D byte dataset.
    void WriteBytesAt(std::uint64_t offset, const void* data, std::uint64_t count) const;
    void Read(hid_t memoryType, void* data) const;

    // Chunks of a 1-D chunked dataset, bypassing its filters: the chunks
    // stored, one chunk's place, its stored bytes (buffer holds info.size;
    // fails unless a look-up of the chunk finds that place and size).
    hsize_t ChunkCount() const;
    ChunkInfo GetChunkInfo(hsize_t index) const;
    void ReadRawChunk(const ChunkInfo& info, void* buffer) const;
    // Stores the filtered bytes of the chunk starting at element offset.
    void WriteRawChunk(hsize_t offset, const void* data, std::size_t size) const;

private:
    // The dataset made from the space and creation list, with no fill pass.
    Object CreateWith(const std::string& name, hid_t fileType, const Handle& space,
                      const Handle& dcpl) const;

    const File* file_ = nullptr;
    Handle handle_;
    std::string path_;
};

struct FileTestAccess;

// An HDF5 file, on disk or in memory (the core driver).
class File {
public:
    // label names the file in messages.
    static std::unique_ptr<File> OpenReadOnly(const std::string& path, std::string label);
    // A read-only file over a copy of an in-memory file image.
    static std::unique_ptr<File> OpenImage(const void* data, std::size_t size, std::string label);
    // Creates the file, failing when the path exists.
    static std::unique_ptr<File> CreateExclusive(const std::string& path, std::string label);
    // A file that lives in memory only.
    static std::unique_ptr<File> CreateInMemory(std::string label);

    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& Label() const { return label_; }
    hid_t Id() const { return handle_.Get(); }
    Object Root() const;
    // Bytes the file really holds.
    std::uint64_t Size() const;
    // The bytes of a file in memory.
    std::vector<unsigned char> Image() const;
    // Flushes and closes; throws when HDF5 reports a failure, after
    // discarding the file.
    void Close();
    // Closes without writing anything more, for a file whose writing failed
    // (destroying a created file that was not closed does the same): what
    // HDF5 could not write it would otherwise try again at its own shutdown,
    // and fail there.
    void Discard() noexcept;

private:
    friend struct FileTestAccess;

    File(Handle handle, std::string label) : handle_(std::move(handle)), label_(std::move(label)) {}
    // A file on disk opened with the H5F_ACC_* flags given.
    static std::unique_ptr<File> OpenExistingFile(const std::string& path, unsigned flags,
                                                  std::string label);

    Handle handle_;
    std::string label_;
    bool created_ = false;  // on disk, by CreateExclusive
};

// True once HDF5 failed to close a file even after Discard.  It keeps such a
// file and closes it again at its own shutdown at exit, where that crashes:
// a program must then end without running the exit handlers.
bool FilesLeftUnclosed();

// Owned handles of the helpers below.
Handle CopyType(hid_t type);

}  // namespace Norwel::EmdFileStorage::Hdf5
