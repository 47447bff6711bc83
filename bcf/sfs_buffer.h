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
    const uint8_t* Data() const { return data_.get(); }
    uint8_t* Data() { return data_.get(); }
    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }

    // Grows the size by n and returns the start of the new, uninitialised bytes.
    uint8_t* Extend(size_t n) {
        if (n > capacity_ - size_) {
            Reserve(size_ + n);
        }
        uint8_t* start = data_.get() + size_;
        size_ += n;
        return start;
    }

    void Resize(size_t size) {
        if (size > capacity_) {
            Reserve(size);
        }
        size_ = size;
    }

    // Drops the first n bytes.
    void EraseFront(size_t n) {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }

    void Clear() { size_ = 0; }

    void Reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return;
        }
        size_t grown = capacity_ + capacity_ / 2;
        if (grown < capacity) {
            grown = capacity;
        }
        auto data = std::make_unique_for_overwrite<uint8_t[]>(grown);
        if (size_ != 0) {
            std::memcpy(data.get(), data_.get(), size_);
        }
        data_ = std::move(data);
        capacity_ = grown;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace Norwel::Imaging::Spectrum
