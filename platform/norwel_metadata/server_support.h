#pragma once
// What the server objects share: the call wrapper (counting, planned failures,
// no exception escapes, error information), object creation, and the codecs that
// turn the COM types of properties into the plain values the objects hold.

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_metadata/norwel_metadata_servers.h"

namespace NorwelMetadataServers::detail {

// The object and method a call is in, for error texts.
struct CallSite {
    const char16_t* object = u"";
    const char16_t* method = u"";
};

// One server call on this thread.  Only the outermost call of a thread is counted
// and can take the planned failure.
class CallGuard {
public:
    explicit CallGuard(CallSite site) noexcept;
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    bool Fails(FailurePoint point) const noexcept { return planned_ && failure_.point == point; }
    bool Fails() const noexcept { return planned_; }
    // Sets the error object of the planned failure and returns its code.
    HRESULT Fail() const noexcept;

private:
    CallSite previous_;
    bool planned_ = false;
    PlannedFailure failure_;
};

// Sets the thread's error object to "<object>::<method>: <reason>" for the call in
// progress and returns hr.
HRESULT Refuse(HRESULT hr, std::u16string_view reason) noexcept;

inline constexpr std::u16string_view kNullPointer = u"null pointer";

// Runs body (returning an HRESULT) as one server call.
template <class Body>
HRESULT ServerCall(CallSite site, Body&& body) noexcept {
    CallGuard guard(site);
    if (guard.Fails(FailurePoint::BeforeWork)) return guard.Fail();
    HRESULT hr = S_OK;
    try {
        hr = body();
    } catch (const std::bad_alloc&) {
        hr = Refuse(E_OUTOFMEMORY, u"out of memory");
    } catch (const ATL::CAtlException& e) {
        hr = Refuse(e.m_hr, u"failed");
    } catch (...) {
        hr = Refuse(E_UNEXPECTED, u"unexpected exception");
    }
    if (guard.Fails()) return guard.Fail();
    return hr;
}

// Interface names for error texts.
template <class I>
inline constexpr const char16_t* kInterfaceName = u"interface";

#define NORWEL_NAME_VALUE_INTERFACE(Class, Components, iid, clsid)                                 \
    template <>                                                                                    \
    inline constexpr const char16_t* kInterfaceName<I##Class> = u"I" #Class;
NORWEL_VALUE_CLASSES(NORWEL_NAME_VALUE_INTERFACE)
#undef NORWEL_NAME_VALUE_INTERFACE
#define NORWEL_NAME_INTERFACE(I)                                                                   \
    template <>                                                                                    \
    inline constexpr const char16_t* kInterfaceName<I> = u"" #I;
#define NORWEL_NAME_OPTIONAL_INTERFACE(I, Type, iid) NORWEL_NAME_INTERFACE(I)
NORWEL_OPTIONAL_INTERFACES(NORWEL_NAME_OPTIONAL_INTERFACE)
NORWEL_METADATA_INTERFACES(NORWEL_NAME_INTERFACE)
#undef NORWEL_NAME_OPTIONAL_INTERFACE
#undef NORWEL_NAME_INTERFACE

// Base of every server class.
using ObjectRoot = ATL::CComObjectRootEx<ATL::CComMultiThreadModel>;

template <class T>
using ObjectPtr = ATL::CComPtr<ATL::CComObject<T>>;

// A new object of class T held by `out`.
template <class T>
HRESULT MakeObject(ObjectPtr<T>& out) noexcept {
    ATL::CComObject<T>* created = nullptr;
    const HRESULT hr = ATL::CComObject<T>::CreateInstance(&created);
    if (FAILED(hr)) return Refuse(hr, u"cannot create an object");
    out = created;
    return S_OK;
}

// The class-table creator of class T (counted as one server call).
template <class T>
HRESULT CreateForClassTable(IUnknown* outer, REFIID iid, void** object) noexcept {
    const HRESULT hr = ServerCall({T::kName, u"CoCreateInstance"},
                                  [&] { return ATL::CreateComObject<T>(outer, iid, object); });
    // A planned failure after the work still hands out no object.
    if (FAILED(hr) && object != nullptr && *object != nullptr) {
        static_cast<IUnknown*>(*object)->Release();
        *object = nullptr;
    }
    return hr;
}

// Hands out `object` as I (one new reference).
template <class I, class T>
HRESULT HandOut(const ObjectPtr<T>& object, I** out) noexcept {
    if (out == nullptr) return Refuse(E_POINTER, kNullPointer);
    I* p = object.p;
    p->AddRef();
    *out = p;
    return S_OK;
}

// Hands out whichever object the variant holds.
template <class I, class... T>
HRESULT HandOut(const std::variant<ObjectPtr<T>...>& object, I** out) noexcept {
    return std::visit([&](const auto& held) { return HandOut(held, out); }, object);
}

// Text as a BSTR holds it: any units, NULs included; null is distinct from empty.
struct StoredText {
    bool null = true;
    std::u16string units;

    friend bool operator==(const StoredText&, const StoredText&) = default;
};

// Owns a value handed out by a foreign getter until it is decoded.
template <class T>
class Owned {
public:
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if constexpr (std::is_same_v<T, BSTR>) {
            SysFreeString(value_);
        } else if constexpr (std::is_pointer_v<T>) {
            if (value_ != nullptr) value_->Release();
        }
    }
    T* Out() noexcept { return &value_; }
    T Get() const noexcept { return value_; }

private:
    T value_{};
};

// Codec<T>: the plain value held for COM type T, and the two directions.
//   Load(in, stored): from a value passed in (copied, never kept)
//   Store(stored, out): to a new value handed out (the caller's)
template <class T, class = void>
struct Codec {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>,
                  "no codec for this type");
    using Stored = T;
    static HRESULT Load(T in, Stored& stored) noexcept {
        stored = in;
        return S_OK;
    }
    static HRESULT Store(const Stored& stored, T* out) noexcept {
        *out = stored;
        return S_OK;
    }
};

template <>
struct Codec<BSTR> {
    using Stored = StoredText;
    static HRESULT Load(BSTR in, Stored& stored) {
        stored.null = in == nullptr;
        stored.units.assign(in == nullptr ? u"" : in, SysStringLen(in));
        return S_OK;
    }
    static HRESULT Store(const Stored& stored, BSTR* out) noexcept {
        *out = nullptr;
        if (stored.null) return S_OK;
        BSTR copy = SysAllocStringLen(stored.units.data(), static_cast<UINT>(stored.units.size()));
        if (copy == nullptr) return Refuse(E_OUTOFMEMORY, u"out of memory");
        *out = copy;
        return S_OK;
    }
};

// Value interfaces: ValueClass<I> names the plain value and the server class
// (value_servers.h); the codec reads a foreign object through its getters and
// hands out a new object of the server class.
template <class I>
struct ValueClass;

template <class I>
concept ValueInterface = requires {
    typename ValueClass<I>::Value;
};

template <class I>
struct Codec<I*, std::enable_if_t<ValueInterface<I>>> {
    using Stored = typename ValueClass<I>::Value;
    static HRESULT Load(I* in, Stored& stored) noexcept {
        if (in == nullptr) return Refuse(E_POINTER, u"null value object");
        return ValueClass<I>::Read(in, stored);
    }
    static HRESULT Store(const Stored& stored, I** out) noexcept {
        *out = nullptr;
        ObjectPtr<typename ValueClass<I>::Object> object;
        const HRESULT hr = MakeObject(object);
        if (FAILED(hr)) return hr;
        object->value = stored;
        *out = object.Detach();
        return S_OK;
    }
};

// The optional-value objects the servers hand out (and the optional-text class).
// The value is held plain; interface values are handed out as new value objects.
template <class I>
class OptionalObject : public ObjectRoot, public ATL::IDispatchImpl<I> {
public:
    using T = typename I::ValueType;
    using Stored = std::optional<typename Codec<T>::Stored>;
    using ComInterfaces = ATL::InterfaceList<I, IDispatch>;
    static constexpr const char16_t* kName = kInterfaceName<I>;

    HRESULT get_HasValue(VARIANT_BOOL* hasValue) override {
        return ServerCall({kName, u"get_HasValue"}, [&] {
            if (hasValue == nullptr) return Refuse(E_POINTER, kNullPointer);
            *hasValue = value.has_value() ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT get_Value(T* out) override {
        return ServerCall({kName, u"get_Value"}, [&] {
            if (out == nullptr) return Refuse(E_POINTER, kNullPointer);
            if (!value) {
                *out = T{};
                return S_OK;
            }
            return Codec<T>::Store(*value, out);
        });
    }
    HRESULT put_Value(T in) override {
        return ServerCall({kName, u"put_Value"}, [&] {
            typename Codec<T>::Stored loaded{};
            const HRESULT hr = Codec<T>::Load(in, loaded);
            if (SUCCEEDED(hr)) value = std::move(loaded);
            return hr;
        });
    }

    Stored value;
};

template <class I>
concept OptionalInterface = requires(I* p, VARIANT_BOOL* b) {
    typename I::ValueType;
    p->get_HasValue(b);
};

// Property<T>: how a property of COM type T is held, read and written.
template <class T>
struct Property {
    using Stored = typename Codec<T>::Stored;
    static HRESULT Get(const Stored& stored, T* out) {
        if (out == nullptr) return Refuse(E_POINTER, kNullPointer);
        return Codec<T>::Store(stored, out);
    }
    static HRESULT Put(Stored& stored, T in) {
        Stored loaded{};
        const HRESULT hr = Codec<T>::Load(in, loaded);
        if (SUCCEEDED(hr)) stored = std::move(loaded);
        return hr;
    }
};

// Optional properties hold an optional plain value; the setter asks the object it
// gets whether it holds a value (an empty one clears the property).
template <class I>
requires OptionalInterface<I>
struct Property<I*> {
    using T = typename I::ValueType;
    using Stored = typename OptionalObject<I>::Stored;
    static HRESULT Get(const Stored& stored, I** out) {
        if (out == nullptr) return Refuse(E_POINTER, kNullPointer);
        *out = nullptr;
        ObjectPtr<OptionalObject<I>> object;
        const HRESULT hr = MakeObject(object);
        if (FAILED(hr)) return hr;
        object->value = stored;
        *out = object.Detach();
        return S_OK;
    }
    static HRESULT Put(Stored& stored, I* in) {
        if (in == nullptr) return Refuse(E_POINTER, u"null optional value");
        VARIANT_BOOL hasValue = VARIANT_FALSE;
        HRESULT hr = in->get_HasValue(&hasValue);
        if (FAILED(hr)) return hr;
        if (hasValue == VARIANT_FALSE) {
            stored.reset();
            return S_OK;
        }
        Owned<T> raw;
        hr = in->get_Value(raw.Out());
        if (FAILED(hr)) return hr;
        typename Codec<T>::Stored loaded{};
        hr = Codec<T>::Load(raw.Get(), loaded);
        if (SUCCEEDED(hr)) stored = std::move(loaded);
        return hr;
    }
};

}  // namespace NorwelMetadataServers::detail
