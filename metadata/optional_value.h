#pragma once
// The in-process optional-value objects: one COM object per optional property,
// saying whether it holds a value and handing the value out.  One class template,
// COptionalValue<I, T>, serves all eleven optional-value interfaces of the type
// library.  No C++ exception leaves its COM methods: a failed BSTR copy answers
// E_OUTOFMEMORY and leaves the object unchanged.

#include <type_traits>

#include "com_helpers/com_object.h"
#include "com_helpers/hresult.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"

namespace Norwel::MetadataLib::Conversion::Com {

namespace Detail {

// How a value is copied in and out: plain values by value, BSTRs as new copies,
// interfaces with a reference.
template <class T>
struct OptionalValueTraits {
    static HRESULT CopyOut(const T& held, T* out) noexcept {
        *out = held;
        return S_OK;
    }
    static HRESULT CopyIn(T value, T& held) noexcept {
        held = value;
        return S_OK;
    }
    static void Free(T&) noexcept {}
};

template <>
struct OptionalValueTraits<BSTR> {
    static HRESULT CopyOut(BSTR held, BSTR* out) noexcept {
        *out = nullptr;
        if (held == nullptr) return S_OK;
        *out = SysAllocStringByteLen(reinterpret_cast<const char*>(held), SysStringByteLen(held));
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // Copied up to the first NUL; the old text is freed once the copy exists.
    static HRESULT CopyIn(BSTR value, BSTR& held) noexcept {
        if (value == held) return S_OK;
        BSTR copy = nullptr;
        if (value != nullptr) {
            copy = SysAllocString(value);
            if (copy == nullptr) return E_OUTOFMEMORY;
        }
        SysFreeString(held);
        held = copy;
        return S_OK;
    }
    static void Free(BSTR& held) noexcept {
        SysFreeString(held);
        held = nullptr;
    }
};

template <class I>
struct OptionalValueTraits<I*> {
    static_assert(std::is_base_of_v<IUnknown, I>);
    static HRESULT CopyOut(I* held, I** out) noexcept {
        if (held != nullptr) held->AddRef();
        *out = held;
        return S_OK;
    }
    static HRESULT CopyIn(I* value, I*& held) noexcept {
        if (value == held) return S_OK;
        if (value != nullptr) value->AddRef();
        I* old = held;
        held = value;
        if (old != nullptr) old->Release();
        return S_OK;
    }
    static void Free(I*& held) noexcept {
        if (held != nullptr) held->Release();
        held = nullptr;
    }
};

}  // namespace Detail

template <class I, class T = typename I::ValueType>
class COptionalValue : public ATL::IDispatchImpl<I>,
                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                       public Norwel::NonCopyable {
    using Traits = Detail::OptionalValueTraits<T>;

public:
    using ComInterfaces = ATL::InterfaceList<I, IDispatch>;

    HRESULT get_HasValue(VARIANT_BOOL* hasValue) noexcept override {
        if (hasValue == nullptr) return E_POINTER;
        *hasValue = hasValue_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Hands out the held value whether or not one was set (initially zero or null).
    HRESULT get_Value(T* value) noexcept override {
        if (value == nullptr) return E_POINTER;
        return Traits::CopyOut(value_, value);
    }
    HRESULT put_Value(T value) noexcept override {
        const HRESULT hr = Traits::CopyIn(value, value_);
        if (SUCCEEDED(hr)) hasValue_ = true;
        return hr;
    }

    void FinalRelease() noexcept { Traits::Free(value_); }

protected:
    COptionalValue() = default;
    ~COptionalValue() = default;

private:
    bool hasValue_ = false;
    T value_{};
};

// A new optional-value object holding `value` (a BSTR is copied, an interface
// referenced); the caller's pointer holds the only reference.  Throws
// std::bad_alloc when the object cannot be made and HResultException when it
// refuses the value.
template <class I>
ATL::CComPtr<I> CreateOptionalValue(typename I::ValueType value) {
    using Object = Norwel::CComObjectEx<COptionalValue<I>>;
    Object* created = nullptr;
    const HRESULT hr = Object::CreateInstance(&created);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    HResult check(hr);
    ATL::CComPtr<Object> object(created);  // the creation reference, dropped on every path
    check = object->put_Value(value);
    ATL::CComPtr<I> result;
    check = object->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(&result));
    return result;
}

}  // namespace Norwel::MetadataLib::Conversion::Com
