#pragma once
// The subset of ATL in use: exceptions, the module lock count, the object base and
// object template, smart pointers for interfaces, BSTRs and VARIANTs.
//
// A COM class is written as
//   class CThing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
//                  public ATL::IDispatchImpl<IThing> {
//    public:
//     using ComInterfaces = ATL::InterfaceList<IThing, IDispatch>;  // answered by QueryInterface
//     HRESULT get_Value(double* v) override;
//     ...
//   };
// and created as ATL::CComObject<CThing> (CComObject<T>::CreateInstance, or
// ATL::CreateComObject<CThing> as a class-table creator).  IUnknown is always
// answered, through the first interface of the list.  Every live CComObject holds
// one module lock, so the lock count is the number of live objects.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/com/com.h"

namespace ATL {

// Carries an HRESULT.  Deliberately not a std::exception, as on the original platform:
// a handler for std::exception does not catch it.
class CAtlException {
public:
    CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
    HRESULT m_hr;
};

[[noreturn]] void AtlThrow(HRESULT hr);
[[noreturn]] void AtlThrowLastWin32();
HRESULT AtlHresultFromLastError() noexcept;

// Recursive, like a Windows critical section.
class CComCriticalSection {
public:
    HRESULT Init() noexcept { return S_OK; }
    HRESULT Term() noexcept { return S_OK; }
    HRESULT Lock() {
        mutex_.lock();
        return S_OK;
    }
    HRESULT Unlock() {
        mutex_.unlock();
        return S_OK;
    }

private:
    std::recursive_mutex mutex_;
};
using CComAutoCriticalSection = CComCriticalSection;

template <class Section>
class CComCritSecLock {
public:
    explicit CComCritSecLock(Section& section) : section_(section) { section_.Lock(); }
    ~CComCritSecLock() { section_.Unlock(); }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;

private:
    Section& section_;
};

class CAtlModule {
public:
    LONG Lock() noexcept { return ++lockCount_; }
    LONG Unlock() noexcept { return --lockCount_; }
    LONG GetLockCount() const noexcept { return lockCount_.load(); }
    // Guards one-time initialisation of static data such as cached type information.
    CComCriticalSection m_csStaticDataInitAndTypeInfo;

private:
    std::atomic<LONG> lockCount_{0};
};

// The program's single module object.
CAtlModule& AtlModule() noexcept;

struct CComMultiThreadModel {};
struct CComSingleThreadModel {};

class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

protected:
    CComObjectRootBase() = default;
    ~CComObjectRootBase() = default;
    CComObjectRootBase(const CComObjectRootBase&) = delete;
    CComObjectRootBase& operator=(const CComObjectRootBase&) = delete;

    ULONG InternalAddRef() noexcept { return static_cast<ULONG>(++m_dwRef); }
    ULONG InternalRelease() noexcept { return static_cast<ULONG>(--m_dwRef); }

    std::atomic<LONG> m_dwRef{0};
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    void Lock() {}
    void Unlock() {}
};

template <>
class CComObjectRootEx<CComMultiThreadModel> : public CComObjectRootBase {
public:
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

protected:
    CComAutoCriticalSection m_critsec;
};

using CComObjectRoot = CComObjectRootEx<CComMultiThreadModel>;

template <class... I>
struct InterfaceList {};

namespace detail {
template <class T, class First, class... Rest>
HRESULT QueryInterfaceOf(T* self, REFIID iid, void** object,
                         InterfaceList<First, Rest...>) noexcept {
    if (object == nullptr) return E_POINTER;
    void* found = nullptr;
    if (iid == IID_IUnknown) {
        found = static_cast<IUnknown*>(static_cast<First*>(self));
    } else {
        auto tryOne = [&]<class I>() {
            if (found == nullptr && iid == uuidof<I>()) found = static_cast<I*>(self);
        };
        tryOne.template operator()<First>();
        (tryOne.template operator()<Rest>(), ...);
    }
    *object = found;
    if (found == nullptr) return E_NOINTERFACE;
    static_cast<First*>(self)->AddRef();
    return S_OK;
}
}  // namespace detail

// The concrete object: reference counting, QueryInterface over Base::ComInterfaces,
// deletion on the last Release and one module lock while it lives.
template <class Base>
class CComObject : public Base {
public:
    template <class... Args>
    explicit CComObject(Args&&... args) : Base(std::forward<Args>(args)...) {
        AtlModule().Lock();
    }
    virtual ~CComObject() {
        this->FinalRelease();
        AtlModule().Unlock();
    }

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override {
        const ULONG count = this->InternalRelease();
        if (count == 0) delete this;
        return count;
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return detail::QueryInterfaceOf<Base>(this, iid, object, typename Base::ComInterfaces{});
    }
    template <class Q>
    HRESULT QueryInterface(Q** object) {
        return QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(object));
    }

    // A new object with reference count 0 (the caller's first AddRef or QueryInterface
    // takes the first reference); E_OUTOFMEMORY, FinalConstruct's failure, or E_FAIL
    // when construction throws.  No exception leaves it.
    static HRESULT CreateInstance(CComObject** object) noexcept {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        CComObject* created = nullptr;
        try {
            created = new CComObject();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        HRESULT hr;
        try {
            created->InternalAddRef();
            hr = created->FinalConstruct();
            created->InternalRelease();
        } catch (...) {
            hr = E_FAIL;
            created->InternalRelease();
        }
        if (FAILED(hr)) {
            delete created;
            return hr;
        }
        *object = created;
        return S_OK;
    }
};

// Class-table creator (class_table.h) for a class T created as CComObject<T>.
template <class T>
HRESULT CreateComObject(IUnknown* outer, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    CComObject<T>* created = nullptr;
    const HRESULT hr = CComObject<T>::CreateInstance(&created);
    if (FAILED(hr)) return hr;
    created->AddRef();
    const HRESULT qi = created->QueryInterface(iid, object);
    created->Release();
    return qi;
}

// IDispatch for dual interfaces whose callers use the vtable only: no type
// information is offered and late-bound calls answer E_NOTIMPL.
template <class I>
class IDispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    ~IDispatchImpl() = default;
};

// Owning interface pointer.
template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* pointer) noexcept : p(pointer) {
        if (p != nullptr) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CComPtr(const CComPtr<U>& other) noexcept : CComPtr(static_cast<T*>(other.p)) {}
    ~CComPtr() { Release(); }

    CComPtr& operator=(T* pointer) noexcept {
        if (pointer != nullptr) pointer->AddRef();
        T* old = std::exchange(p, pointer);
        if (old != nullptr) old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            T* old = std::exchange(p, std::exchange(other.p, nullptr));
            if (old != nullptr) old->Release();
        }
        return *this;
    }
    CComPtr& operator=(std::nullptr_t) noexcept {
        Release();
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const noexcept { return *p; }
    T* operator->() const noexcept {
        assert(p != nullptr);
        return p;
    }
    // For out-parameters; the pointer must be empty (it would leak otherwise).
    T** operator&() noexcept {
        assert(p == nullptr);
        return &p;
    }
    bool operator!() const noexcept { return p == nullptr; }

    void Release() noexcept {
        if (T* old = std::exchange(p, nullptr)) old->Release();
    }
    void Attach(T* pointer) noexcept {
        T* old = std::exchange(p, pointer);
        if (old != nullptr) old->Release();
    }
    T* Detach() noexcept { return std::exchange(p, nullptr); }
    HRESULT CopyTo(T** target) const noexcept {
        if (target == nullptr) return E_POINTER;
        *target = p;
        if (p != nullptr) p->AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(Q** target) const noexcept {
        if (p == nullptr) return E_POINTER;
        return p->QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(target));
    }
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr,
                             DWORD context = CLSCTX_ALL) noexcept {
        assert(p == nullptr);
        return ::CoCreateInstance(clsid, outer, context, uuidof<T>(), reinterpret_cast<void**>(&p));
    }
    bool IsEqualObject(IUnknown* other) const noexcept;

    T* p = nullptr;
};

template <class T>
bool CComPtr<T>::IsEqualObject(IUnknown* other) const noexcept {
    if (p == nullptr || other == nullptr) return p == nullptr && other == nullptr;
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    const bool same = a == b;
    if (a != nullptr) a->Release();
    if (b != nullptr) b->Release();
    return same;
}

// Interface pointer filled by QueryInterface from any interface.
template <class T>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(T* pointer) noexcept : CComPtr<T>(pointer) {}
    template <class U, class = std::enable_if_t<!std::is_convertible_v<U*, T*>>>
    CComQIPtr(U* other) noexcept {
        if (other != nullptr)
            other->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(&this->p));
    }
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    CComQIPtr& operator=(const CComQIPtr& other) noexcept {
        CComPtr<T>::operator=(other.p);
        return *this;
    }
};

// Owning BSTR.  Constructors and operations that allocate throw CAtlException
// (E_OUTOFMEMORY) when the allocation fails.
class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(std::nullptr_t) noexcept {}
    CComBSTR(const OLECHAR* text);
    CComBSTR(UINT length, const OLECHAR* text);
    explicit CComBSTR(std::u16string_view text);
    CComBSTR(const CComBSTR& other);
    CComBSTR(CComBSTR&& other) noexcept : m_str(std::exchange(other.m_str, nullptr)) {}
    ~CComBSTR() { SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& other);
    CComBSTR& operator=(CComBSTR&& other) noexcept;
    CComBSTR& operator=(const OLECHAR* text);

    operator BSTR() const noexcept { return m_str; }
    BSTR* operator&() noexcept {
        assert(m_str == nullptr);
        return &m_str;
    }
    bool operator!() const noexcept { return m_str == nullptr; }

    UINT Length() const noexcept { return SysStringLen(m_str); }
    UINT ByteLength() const noexcept { return SysStringByteLen(m_str); }
    std::u16string_view View() const noexcept { return {m_str == nullptr ? u"" : m_str, Length()}; }
    // A new copy the caller owns (null for null or when the allocation fails).
    BSTR Copy() const noexcept;
    HRESULT CopyTo(BSTR* target) const noexcept;
    void Attach(BSTR text) noexcept;
    BSTR Detach() noexcept { return std::exchange(m_str, nullptr); }
    void Empty() noexcept;
    HRESULT Append(std::u16string_view text) noexcept;
    HRESULT Append(const OLECHAR* text) noexcept;
    CComBSTR& operator+=(std::u16string_view text);

    friend bool operator==(const CComBSTR& a, const CComBSTR& b) noexcept {
        return a.View() == b.View();
    }

    BSTR m_str = nullptr;
};

// Owning VARIANT.  Constructors that allocate throw CAtlException on failure.
class CComVariant : public VARIANT {
public:
    CComVariant() noexcept { VariantInit(this); }
    CComVariant(const VARIANT& other);
    CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
    CComVariant(bool value) noexcept : CComVariant() {
        Set(VT_BOOL).boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    CComVariant(char value) noexcept : CComVariant() { Set(VT_I1).cVal = value; }
    CComVariant(BYTE value) noexcept : CComVariant() { Set(VT_UI1).bVal = value; }
    CComVariant(SHORT value) noexcept : CComVariant() { Set(VT_I2).iVal = value; }
    CComVariant(USHORT value) noexcept : CComVariant() { Set(VT_UI2).uiVal = value; }
    // VT_I4 by default; VT_ERROR or VT_INT when asked.
    CComVariant(int value, VARTYPE vt = VT_I4) noexcept : CComVariant() {
        Set(vt);
        if (vt == VT_ERROR)
            scode = value;
        else
            lVal = value;
    }
    CComVariant(unsigned value, VARTYPE vt = VT_UI4) noexcept : CComVariant() {
        Set(vt).ulVal = value;
    }
    CComVariant(long value) noexcept : CComVariant() { Set(VT_I8).llVal = value; }
    CComVariant(long long value) noexcept : CComVariant() { Set(VT_I8).llVal = value; }
    CComVariant(unsigned long value) noexcept : CComVariant() { Set(VT_UI8).ullVal = value; }
    CComVariant(unsigned long long value) noexcept : CComVariant() { Set(VT_UI8).ullVal = value; }
    CComVariant(float value) noexcept : CComVariant() { Set(VT_R4).fltVal = value; }
    // VT_R8 by default; VT_DATE when asked.
    CComVariant(double value, VARTYPE vt = VT_R8) noexcept : CComVariant() {
        Set(vt).dblVal = value;
    }
    CComVariant(const OLECHAR* text);
    CComVariant(std::u16string_view text);
    CComVariant(IDispatch* object) noexcept;
    CComVariant(IUnknown* object) noexcept;
    ~CComVariant() { VariantClear(this); }

    CComVariant& operator=(const CComVariant& other);
    CComVariant& operator=(const VARIANT& other);

    HRESULT Clear() noexcept { return VariantClear(this); }
    HRESULT Copy(const VARIANT* source) noexcept { return VariantCopy(this, source); }
    HRESULT ChangeType(VARTYPE vt, const VARIANT* source = nullptr) noexcept {
        return VariantChangeType(this, source == nullptr ? this : source, 0, vt);
    }
    // Takes over `source` (left VT_EMPTY).
    HRESULT Attach(VARIANT* source) noexcept;
    // Moves this value into `target` (cleared first); this becomes VT_EMPTY.
    HRESULT Detach(VARIANT* target) noexcept;

private:
    CComVariant& Set(VARTYPE type) noexcept {
        vt = type;
        return *this;
    }
};

}  // namespace ATL
