#pragma once
// A COM interface method bound to its object for one call, with typed invokers that
// check the HRESULT (HResultException on failure) and own the out-parameters:
//
//   double x = Norwel::ComMethod(vector, &IFloatVector2D::get_X).GetDouble();
//   Norwel::ComMethod(vector, &IFloatVector2D::put_X).Invoke(1.5);
//   auto item = Norwel::ComMethod(list, &IDetectors::get_Item).GetItem(0);
//
// Calling through a null object throws HResultException(E_POINTER) instead of
// dereferencing it.

#include <string>
#include <type_traits>
#include <utility>

#include "com_helpers/hresult.h"
#include "platform/com/atl.h"

namespace Norwel {

namespace Detail {
template <class Method>
struct ComMethodTraits;
template <class I, class... P>
struct ComMethodTraits<HRESULT (I::*)(P...)> {
    using Interface = I;
    static constexpr std::size_t arity = sizeof...(P);
    template <std::size_t N>
    using Parameter = std::tuple_element_t<N, std::tuple<P...>>;
};
template <class Method>
using LastParameter =
    typename ComMethodTraits<Method>::template Parameter<ComMethodTraits<Method>::arity - 1>;
// Q for a last parameter of type Q**.
template <class Method>
using OutInterface = std::remove_pointer_t<std::remove_pointer_t<LastParameter<Method>>>;
}  // namespace Detail

template <class Object, class Method>
class ComMethod {
public:
    ComMethod(Object* object, Method method) : object_(object), method_(method) {}
    ComMethod(const ATL::CComPtr<Object>& object, Method method) : ComMethod(object.p, method) {}

    // One call with the given arguments (values or caller-owned out-pointers).
    template <class... A>
    void Invoke(A&&... args) const {
        HResult hr = Call(std::forward<A>(args)...);
    }

    // The interface the method hands out through its last parameter, after the
    // given arguments.  It may be null when the method succeeds without one.
    template <class... A>
    ATL::CComPtr<Detail::OutInterface<Method>> GetInterface(A&&... args) const {
        ATL::CComPtr<Detail::OutInterface<Method>> result;
        HResult hr = Call(std::forward<A>(args)...,
                          &result);  // on a throw `result` releases what was written
        return result;
    }

    // As GetInterface, but an object must come back: success with null is E_POINTER.
    template <class... A>
    ATL::CComPtr<Detail::OutInterface<Method>> GetRequiredInterface(A&&... args) const {
        auto result = GetInterface(std::forward<A>(args)...);
        if (result == nullptr)
            throw HResultException(E_POINTER, "COM method returned a null object");
        return result;
    }

    // Item by index of a collection; an index that gives no object is E_POINTER.
    ATL::CComPtr<Detail::OutInterface<Method>> GetItem(unsigned int index) const {
        return GetRequiredInterface(index);
    }

    // A BSTR the caller frees (null stays null); on failure what was written is freed.
    BSTR GetString() const { return GetBstr().Detach(); }
    ATL::CComBSTR GetBstr() const {
        ATL::CComBSTR text;
        HResult hr = Call(&text);
        return text;
    }

    double GetDouble() const { return GetValue<double>(); }
    int GetInt() const { return GetValue<int>(); }
    VARIANT_BOOL GetBool() const { return GetValue<VARIANT_BOOL>(); }

    template <class T>
    T GetValue() const {
        T value{};
        HResult hr = Call(&value);
        return value;
    }

private:
    template <class... A>
    HRESULT Call(A&&... args) const {
        if (object_ == nullptr)
            throw HResultException(E_POINTER, "COM method called on a null object");
        return (object_->*method_)(std::forward<A>(args)...);
    }

    Object* object_;
    Method method_;
};

template <class T, class Method>
ComMethod(const ATL::CComPtr<T>&, Method) -> ComMethod<T, Method>;
template <class T, class Method>
ComMethod(ATL::CComPtr<T>&, Method) -> ComMethod<T, Method>;

}  // namespace Norwel
