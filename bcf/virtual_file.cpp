#include "bcf/virtual_file.h"

#include "bcf/bcf_exceptions.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "fields are read as little-endian");

namespace Norwel::Imaging::Spectrum {

VirtualFile::VirtualFile(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)), m_open(true) {}

void VirtualFile::SetPosition(size_t position)
{
    if (position > m_bytes.size()) {
        m_bytes.resize(position, 0);
    }
    m_position = position;
}

const uint8_t* VirtualFile::Take(size_t length)
{
    if (!m_open) {
        throw ReadItemsFromFileException();
    }
    if (length > m_bytes.size() - m_position) {
        throw VirtualFileReadingException();
    }
    const uint8_t* p = m_bytes.data() + m_position;
    m_position += length;
    return p;
}

void VirtualFile::Read(void* out, size_t length)
{
    const uint8_t* p = Take(length);
    if (length != 0) {
        std::memcpy(out, p, length);
    }
}

void VirtualFile::Skip(size_t length) { Take(length); }

uint8_t VirtualFile::ReadU8() { return *Take(1); }

template <class T>
T VirtualFile::ReadValue()
{
    T v;
    Read(&v, sizeof v);
    return v;
}

uint16_t VirtualFile::ReadU16() { return ReadValue<uint16_t>(); }
uint32_t VirtualFile::ReadU32() { return ReadValue<uint32_t>(); }
uint64_t VirtualFile::ReadU64() { return ReadValue<uint64_t>(); }
float VirtualFile::ReadFloat() { return ReadValue<float>(); }

std::string VirtualFile::ReadFixedString(size_t width)
{
    const auto* p = reinterpret_cast<const char*>(Take(width));
    const void* zero = std::memchr(p, 0, width);
    return std::string(p, zero ? static_cast<const char*>(zero) - p : width);
}

}  // namespace Norwel::Imaging::Spectrum
