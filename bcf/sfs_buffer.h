#pragma once
// A byte buffer that grows without zero-filling: the item stream and the
// inflater write straight into the space they extend it by.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Norwel::Imaging::Spectrum {

class SfsBuffer {
public:
    const uint8_t* Data() const { return m_data.get(); }
    uint8_t* Data() { return m_data.get(); }
    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_capacity; }

    // Grows the size by n and returns the start of the new, uninitialised bytes.
    uint8_t* Extend(size_t n)
    {
        if (n > m_capacity - m_size) {
            Reserve(m_size + n);
        }
        uint8_t* start = m_data.get() + m_size;
        m_size += n;
        return start;
    }

    void Resize(size_t size)
    {
        if (size > m_capacity) {
            Reserve(size);
        }
        m_size = size;
    }

    // Drops the first n bytes.
    void EraseFront(size_t n)
    {
        if (n >= m_size) {
            m_size = 0;
            return;
        }
        std::memmove(m_data.get(), m_data.get() + n, m_size - n);
        m_size -= n;
    }

    void Clear() { m_size = 0; }

    void Reserve(size_t capacity)
    {
        if (capacity <= m_capacity) {
            return;
        }
        size_t grown = m_capacity + m_capacity / 2;
        if (grown < capacity) {
            grown = capacity;
        }
        auto data = std::make_unique_for_overwrite<uint8_t[]>(grown);
        if (m_size != 0) {
            std::memcpy(data.get(), m_data.get(), m_size);
        }
        m_data = std::move(data);
        m_capacity = grown;
    }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace Norwel::Imaging::Spectrum
