#pragma once
// Small pieces shared by the spectrum and raw-image servers.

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

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// Zeroed bytes; pages are only committed once written.
using ZeroedBytes = std::unique_ptr<BYTE[], FreeDeleter>;
inline ZeroedBytes AllocateZeroed(size_t bytes) noexcept {
    return ZeroedBytes(static_cast<BYTE*>(std::calloc(bytes == 0 ? 1 : bytes, 1)));
}

}  // namespace NorwelSpectrumServer
