#pragma once
// Calls a handler by a function description (calling convention, result code,
// parameter codes, argument pointers), in place of DispCallFunc.  A handler is
// an ordinary function whose first parameter is an object pointer bound when the
// callable is made and whose further parameters are the call's arguments:
//
//   void OnStatus(Owner* owner, LONG status);
//   auto callable = comrt::MakeDispCallable(&OnStatus, owner);
//   HRESULT hr = comrt::DispCallFunction(*callable, CC_STDCALL, VT_EMPTY, 1, types, args, &result);
//
// Each argument is taken from its VARIANT as the description's code says; an
// argument of another type is converted (VariantChangeType) unless it is passed
// by reference.  A description that does not fit the handler's parameters is
// refused (DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH) without calling it.
// Exceptions thrown by the handler propagate to the caller.

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/com/type_info.h"
#include "platform/com/variant.h"

struct SAFEARRAY;

namespace comrt {

class DispCallable {
public:
    virtual ~DispCallable() = default;
    // count arguments, argument i of code types[i] at *args[i] (already checked
    // for presence); the result goes to *result when not null.
    virtual HRESULT Call(VARTYPE vtReturn, UINT count, const VARTYPE* types, VARIANTARG** args,
                         VARIANT* result) = 0;
};

HRESULT DispCallFunction(DispCallable& callable, CALLCONV cc, VARTYPE vtReturn, UINT count,
                         const VARTYPE* types, VARIANTARG** args, VARIANT* result);

namespace disp_detail {

// Whether a description's code fits a C++ parameter type.
template <class T>
constexpr bool Accepts(VARTYPE vt) noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U> && !std::is_same_v<U, BSTR> &&
                  !std::is_same_v<U, IDispatch*> && !std::is_same_v<U, IUnknown*> &&
                  !std::is_same_v<U, SAFEARRAY*>) {
        using P = std::remove_pointer_t<U>;
        return (vt & VT_BYREF) != 0 && Accepts<P>(static_cast<VARTYPE>(vt & ~VT_BYREF));
    } else if constexpr (std::is_enum_v<U>) {
        return sizeof(U) == 4 && (vt == VT_I4 || vt == VT_INT);
    } else if constexpr (std::is_same_v<U, VARIANT>) {
        return vt == VT_VARIANT;
    } else if constexpr (std::is_same_v<U, BSTR>) {
        return vt == VT_BSTR;
    } else if constexpr (std::is_same_v<U, IDispatch*>) {
        return vt == VT_DISPATCH;
    } else if constexpr (std::is_same_v<U, IUnknown*>) {
        return vt == VT_UNKNOWN;
    } else if constexpr (std::is_same_v<U, SAFEARRAY*>) {
        return (vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0;
    } else if constexpr (std::is_same_v<U, std::int16_t>) {  // also VARIANT_BOOL
        return vt == VT_I2 || vt == VT_BOOL;
    } else if constexpr (std::is_same_v<U, std::int32_t>) {
        return vt == VT_I4 || vt == VT_INT || vt == VT_ERROR;
    } else if constexpr (std::is_same_v<U, std::uint32_t>) {
        return vt == VT_UI4 || vt == VT_UINT;
    } else if constexpr (std::is_same_v<U, double>) {  // also DATE
        return vt == VT_R8 || vt == VT_DATE;
    } else if constexpr (std::is_same_v<U, float>) {
        return vt == VT_R4;
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
        return vt == VT_I8;
    } else if constexpr (std::is_same_v<U, std::uint64_t>) {
        return vt == VT_UI8;
    } else if constexpr (std::is_same_v<U, std::uint16_t>) {
        return vt == VT_UI2;
    } else if constexpr (std::is_same_v<U, std::uint8_t>) {
        return vt == VT_UI1;
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, std::int8_t>) {
        return vt == VT_I1;
    } else {
        static_assert(sizeof(U) == 0, "parameter type without a variant code");
        return false;
    }
}

// Reads a value of a type that Accepts the variant's own code.
template <class T>
T Extract(VARIANT& v) noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U> && !std::is_same_v<U, BSTR> &&
                  !std::is_same_v<U, IDispatch*> && !std::is_same_v<U, IUnknown*> &&
                  !std::is_same_v<U, SAFEARRAY*>) {
        return static_cast<U>(v.byref);
    } else if constexpr (std::is_enum_v<U>) {
        return static_cast<U>(v.lVal);
    } else if constexpr (std::is_same_v<U, VARIANT>) {
        return v;  // by value, as a call passes it: no copy of what it owns
    } else if constexpr (std::is_same_v<U, BSTR>) {
        return v.bstrVal;
    } else if constexpr (std::is_same_v<U, IDispatch*>) {
        return v.pdispVal;
    } else if constexpr (std::is_same_v<U, IUnknown*>) {
        return v.punkVal;
    } else if constexpr (std::is_same_v<U, SAFEARRAY*>) {
        return v.parray;
    } else if constexpr (std::is_same_v<U, std::int16_t>) {
        return v.iVal;
    } else if constexpr (std::is_same_v<U, std::int32_t>) {
        return v.lVal;
    } else if constexpr (std::is_same_v<U, std::uint32_t>) {
        return v.ulVal;
    } else if constexpr (std::is_same_v<U, double>) {
        return v.dblVal;
    } else if constexpr (std::is_same_v<U, float>) {
        return v.fltVal;
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
        return v.llVal;
    } else if constexpr (std::is_same_v<U, std::uint64_t>) {
        return v.ullVal;
    } else if constexpr (std::is_same_v<U, std::uint16_t>) {
        return v.uiVal;
    } else if constexpr (std::is_same_v<U, std::uint8_t>) {
        return v.bVal;
    } else {
        return static_cast<U>(v.cVal);
    }
}

// An argument of the wrong type passed by value is converted into a temporary.
HRESULT PrepareArgument(VARTYPE wanted, VARIANTARG* given, VARIANT& temporary,
                        VARIANTARG*& use) noexcept;

}  // namespace disp_detail

template <class Owner, class R, class... Args>
class BoundDispCallable final : public DispCallable {
    static_assert(std::is_void_v<R> || std::is_same_v<R, HRESULT>,
                  "handlers return void or HRESULT");

public:
    using Function = R (*)(Owner*, Args...);
    BoundDispCallable(Function function, Owner* owner) noexcept
        : function_(function), owner_(owner) {}

    HRESULT Call(VARTYPE, UINT count, const VARTYPE* types, VARIANTARG** args,
                 VARIANT* result) override {
        constexpr std::size_t N = sizeof...(Args);
        if (count != N) return DISP_E_BADPARAMCOUNT;
        return CallWith(types, args, result, std::index_sequence_for<Args...>{});
    }

private:
    template <std::size_t... I>
    HRESULT CallWith(const VARTYPE* types, VARIANTARG** args, VARIANT* result,
                     std::index_sequence<I...>) {
        constexpr std::size_t N = sizeof...(Args);
        if constexpr (N > 0) {
            if (!(disp_detail::Accepts<Args>(types[I]) && ...)) return DISP_E_TYPEMISMATCH;
        }
        struct Temporaries {
            std::array<VARIANT, N == 0 ? 1 : N> values{};
            ~Temporaries() {
                for (VARIANT& v : values) VariantClear(&v);
            }
        } temporaries;
        std::array<VARIANTARG*, N == 0 ? 1 : N> use{};
        for (std::size_t i = 0; i < N; ++i) {
            VariantInit(&temporaries.values[i]);
            const HRESULT hr =
                disp_detail::PrepareArgument(types[i], args[i], temporaries.values[i], use[i]);
            if (FAILED(hr)) return hr;
        }
        if constexpr (std::is_void_v<R>) {
            function_(owner_, disp_detail::Extract<Args>(*use[I])...);
            (void)result;
        } else {
            const HRESULT hr = function_(owner_, disp_detail::Extract<Args>(*use[I])...);
            if (result != nullptr) {
                VariantClear(result);
                result->vt = VT_ERROR;
                result->scode = hr;
            }
        }
        return S_OK;
    }

    Function function_;
    Owner* owner_;
};

template <class Owner, class R, class... Args>
std::unique_ptr<DispCallable> MakeDispCallable(R (*function)(Owner*, Args...), Owner* owner) {
    return std::make_unique<BoundDispCallable<Owner, R, Args...>>(function, owner);
}

}  // namespace comrt
