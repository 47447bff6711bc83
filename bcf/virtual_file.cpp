/*
 * Reads fields from VirtualFile's byte vector. Every read goes through Take, which checks the open
 * flag and the bytes left and then advances the position. The typed readers copy raw bytes, which
 * the static_assert allows only on little-endian machines.
 */
#include "bcf/virtual_file.h"

#include "bcf/bcf_exceptions.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "fields are read as little-endian");

namespace Norwel::Imaging::Spectrum {

VirtualFile::VirtualFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), open_(true) {}

void VirtualFile::SetPosition(size_t position) {
    if (position > bytes_.size()) {
        // Resizing can move the vector's storage, so pointers that Take returned earlier become
        // invalid.
        bytes_.resize(position, 0);
    }
    position_ = position;
}

const uint8_t* VirtualFile::Take(size_t length) {
    if (!open_) {
        throw ReadItemsFromFileException();
    }
    // Comparing against the bytes left avoids the overflow that position + length could cause.
    if (length > bytes_.size() - position_) {
        throw VirtualFileReadingException();
    }
    const uint8_t* p = bytes_.data() + position_;
    position_ += length;
    return p;
}

void VirtualFile::Read(void* out, size_t length) {
    const uint8_t* p = Take(length);
    if (length != 0) {
        std::memcpy(out, p, length);
    }
}

void VirtualFile::Skip(size_t length) { Take(length); }

uint8_t VirtualFile::ReadU8() { return *Take(1); }

template <class T>
T VirtualFile::ReadValue() {
    T v;
    Read(&v, sizeof v);
    return v;
}

uint16_t VirtualFile::ReadU16() { return ReadValue<uint16_t>(); }
uint32_t VirtualFile::ReadU32() { return ReadValue<uint32_t>(); }
uint64_t VirtualFile::ReadU64() { return ReadValue<uint64_t>(); }
float VirtualFile::ReadFloat() { return ReadValue<float>(); }

std::string VirtualFile::ReadFixedString(size_t width) {
    const auto* p = reinterpret_cast<const char*>(Take(width));
    // All width bytes are consumed in any case: with width 5, the bytes a, b, zero, c, d give
    // "ab".
    const void* zero = std::memchr(p, 0, width);
    return std::string(p, zero ? static_cast<const char*>(zero) - p : width);
}

}  // namespace Norwel::Imaging::Spectrum
