#pragma once
// Small pieces shared by the spectrum and raw-image servers.

#include <sys/mman.h>

#include <cstdlib>
#include <memory>

#include "platform/com/atl.h"

namespace NorwelSpectrumServer {

template <class T>
HRESULT GetValue(T* out, const T& value) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

template <class I>
HRESULT GetObject(I** out, I* value) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = value;
    if (value != nullptr) value->AddRef();
    return S_OK;
}

// A new object of class T with one reference held by the result.
template <class T>
HRESULT MakeObject(ATL::CComPtr<ATL::CComObject<T>>& out) noexcept {
    ATL::CComObject<T>* created = nullptr;
    const HRESULT hr = ATL::CComObject<T>::CreateInstance(&created);
    if (FAILED(hr)) return hr;
    out = created;
    return S_OK;
}

// Buffers from this size on are mapped directly instead of taken from the heap.
inline constexpr size_t kMapThreshold = size_t(32) << 20;

// Zeroed bytes; pages are only committed once written.  Large buffers are
// mapped directly and asked for huge pages, which cuts the page faults of
// the first write of a big spectrum image by a factor of 512.
class ZeroedBytesDeleter {
public:
    ZeroedBytesDeleter() = default;
    explicit ZeroedBytesDeleter(size_t mappedBytes) : mapped_(mappedBytes) {}
    void operator()(BYTE* p) const noexcept {
        if (mapped_ != 0)
            munmap(p, mapped_);
        else
            std::free(p);
    }

private:
    size_t mapped_ = 0;
};
using ZeroedBytes = std::unique_ptr<BYTE[], ZeroedBytesDeleter>;

inline ZeroedBytes AllocateZeroed(size_t bytes) noexcept {
    if (bytes >= kMapThreshold) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return ZeroedBytes();
        madvise(p, bytes, MADV_HUGEPAGE);
        return ZeroedBytes(static_cast<BYTE*>(p), ZeroedBytesDeleter(bytes));
    }
    return ZeroedBytes(static_cast<BYTE*>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
}

// Bytes for a block the caller fills.  Large blocks are mapped, so their
// pages read as zeros until written and `zeroed` is set; small ones come from
// the heap, uninitialised, as the heap reuses them without page faults.
inline ZeroedBytes AllocateBlock(size_t bytes, bool& zeroed) noexcept {
    if (bytes >= kMapThreshold) {
        zeroed = true;
        return AllocateZeroed(bytes);
    }
    zeroed = false;
    return ZeroedBytes(static_cast<BYTE*>(std::malloc(bytes == 0 ? 1 : bytes)));
}

}  // namespace NorwelSpectrumServer
