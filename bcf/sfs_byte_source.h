#pragma once
// Random-access bytes under an SFS container: a file on disk or a buffer in
// memory.  Every read is checked against the end, so a truncated container
// fails instead of reading zeros.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum {

class SfsByteSource {
public:
    virtual ~SfsByteSource() = default;

    virtual uint64_t Size() const = 0;

    // Copies length bytes from offset into out; throws
    // SfsFileReaderCorruptFileException when the range runs past the end.
    void Read(uint64_t offset, void* out, size_t length);

protected:
    virtual void DoRead(uint64_t offset, void* out, size_t length) = 0;
};

// Opens a file read-only; throws SfsFileReaderFileNotFoundException ("File not found").
std::unique_ptr<SfsByteSource> OpenSfsFileSource(const std::u16string& path);

// Owns a copy of the bytes.
std::unique_ptr<SfsByteSource> MakeSfsMemorySource(std::vector<uint8_t> bytes);

// Reads the caller's bytes in place; they must outlive the source.
std::unique_ptr<SfsByteSource> MakeSfsMemoryView(const uint8_t* data, size_t size);

}  // namespace Norwel::Imaging::Spectrum
