/*
 * Supplies the random-access bytes an SFS reader reads from: a regular file read with pread, a
 * view of memory the caller keeps, or an owned vector. The public Read checks every range against
 * Size before calling the subclass's DoRead, so each DoRead may assume its range lies inside the
 * source and is not empty. The file source takes its size once, at open, from fstat.
 */
#include "bcf/sfs_byte_source.h"

#include "bcf/bcf_exceptions.h"
#include "platform/linux/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace Norwel::Imaging::Spectrum {

void SfsByteSource::Read(uint64_t offset, void* out, size_t length) {
    const uint64_t size = Size();
    // Comparing length with size - offset only after offset <= size is known keeps the sum from
    // overflowing: size 100, offset 90, length 20 gives 20 > 10 and throws.
    if (offset > size || length > size - offset) {
        throw SfsFileReaderCorruptFileException(
            "SFS file is truncated: reading " + std::to_string(length) + " bytes at offset " +
            std::to_string(offset) + " runs past its end (" + std::to_string(size) + " bytes)");
    }
    // A zero-length read at offset == size passes the check and touches nothing, so DoRead never
    // sees length 0.
    if (length != 0) {
        DoRead(offset, out, length);
    }
}

namespace {

class FileSource final : public SfsByteSource {
public:
    FileSource(Norwel::Linux::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

    uint64_t Size() const override { return size_; }

protected:
    void DoRead(uint64_t offset, void* out, size_t length) override {
        auto* p = static_cast<uint8_t*>(out);
        // pread may return fewer bytes than asked for, so the loop resumes from where it stopped;
        // an EINTR interruption is simply retried.
        while (length != 0) {
            const ssize_t n = ::pread(fd_.Get(), p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw SfsFileReaderCorruptFileException(std::string("SFS file read failed: ") +
                                                        std::strerror(errno));
            }
            if (n == 0) {
                // The file shrank after it was opened.
                throw SfsFileReaderCorruptFileException(
                    "SFS file is truncated: it ends at offset " + std::to_string(offset));
            }
            p += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
    }

private:
    Norwel::Linux::UniqueFd fd_;
    uint64_t size_;
};

class MemoryView final : public SfsByteSource {
public:
    MemoryView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Size() const override { return size_; }

protected:
    void DoRead(uint64_t offset, void* out, size_t length) override {
        // No bounds check here: Read has already held offset + length within size_.
        std::memcpy(out, data_ + offset, length);
    }

private:
    const uint8_t* data_;
    size_t size_;
};

class MemorySource final : public SfsByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t Size() const override { return bytes_.size(); }

protected:
    void DoRead(uint64_t offset, void* out, size_t length) override {
        std::memcpy(out, bytes_.data() + offset, length);
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

// Every failure here throws the same not-found exception: a path that does not convert, an open
// that fails, or a name that is not a regular file.
std::unique_ptr<SfsByteSource> OpenSfsFileSource(const std::u16string& path) {
    std::string native;
    try {
        native = std::filesystem::path(path).string();
    } catch (const std::exception&) {
        throw SfsFileReaderFileNotFoundException();  // not valid UTF-16
    }
    // Without blocking: a FIFO or device under the name must not stall the open
    // (on the regular file that passes the check the flag changes nothing).
    Norwel::Linux::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw SfsFileReaderFileNotFoundException();
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw SfsFileReaderFileNotFoundException();
    }
    // The size is fixed here; a file that grows later is read only up to it, and one that shrinks
    // is caught in DoRead.
    return std::make_unique<FileSource>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

std::unique_ptr<SfsByteSource> MakeSfsMemorySource(std::vector<uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

std::unique_ptr<SfsByteSource> MakeSfsMemoryView(const uint8_t* data, size_t size) {
    return std::make_unique<MemoryView>(data, size);
}

}  // namespace Norwel::Imaging::Spectrum
