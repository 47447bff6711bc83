#pragma once
// An in-memory file with sequential little-endian field reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norwel::Imaging::Spectrum {

class VirtualFile {
public:
    VirtualFile() = default;
    // Opened, positioned at 0.
    explicit VirtualFile(std::vector<uint8_t> bytes);

    bool IsOpen() const { return open_; }
    void Open() { open_ = true; }
    void Close() { open_ = false; }

    size_t Size() const { return bytes_.size(); }
    size_t Position() const { return position_; }
    // A position beyond the end extends the file with zero bytes.
    void SetPosition(size_t position);

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t>& Bytes() { return bytes_; }

    // Field readers: ReadItemsFromFileException ("File is not open") when the
    // file is closed, VirtualFileReadingException when the field runs past the end.
    void Read(void* out, size_t length);
    void Skip(size_t length);
    uint8_t ReadU8();
    uint16_t ReadU16();
    uint32_t ReadU32();
    uint64_t ReadU64();
    float ReadFloat();
    // A fixed-width text field: the text ends at the first zero byte or after width bytes.
    std::string ReadFixedString(size_t width);

private:
    const uint8_t* Take(size_t length);
    template <class T>
    T ReadValue();

    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
    bool open_ = false;
};

}  // namespace Norwel::Imaging::Spectrum
