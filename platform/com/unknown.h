#pragma once
// IUnknown and the way every interface names its IID.
//
// Each interface declares its identifier inside its body with
//     NORWEL_INTERFACE_ID(IMyThing, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
// which defines the static member `IID_` (the IID) and a marker type.  Get an
// interface's IID with `uuidof<I>()` (the stand-in for __uuidof(I)); it refuses to
// compile for an interface that did not declare its own id, so an interface never
// silently answers with its base's IID.  Methods are plain virtual functions
// (no calling-convention macros); interfaces have protected non-virtual
// destructors: objects are destroyed by Release, never by delete.
//
//   struct IMyThing : IDispatch {
//     NORWEL_INTERFACE_ID(IMyThing, "...");
//     virtual HRESULT get_Value(double* value) = 0;
//     virtual HRESULT put_Value(double value) = 0;
//   };

#include <type_traits>

#include "platform/com/types.h"

#define NORWEL_INTERFACE_ID(Interface, text)                                                       \
    static constexpr IID IID_ = ::MakeGuid(text);                                                  \
    using InterfaceIdOwner_ = Interface

template <class I>
constexpr const IID& uuidof() noexcept {
    static_assert(std::is_same_v<typename I::InterfaceIdOwner_, I>,
                  "declare the interface's id with NORWEL_INTERFACE_ID inside its body");
    return I::IID_;
}

struct IUnknown {
    NORWEL_INTERFACE_ID(IUnknown, "00000000-0000-0000-C000-000000000046");

    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

    // Typed QueryInterface: p->QueryInterface(&other).
    template <class Q>
    HRESULT QueryInterface(Q** object) {
        return QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(object));
    }

protected:
    IUnknown() = default;
    IUnknown(const IUnknown&) = default;
    IUnknown& operator=(const IUnknown&) = default;
    ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::IID_;

// The argument pair of QueryInterface for a typed out-pointer:
//   obj->QueryInterface(IID_PPV_ARGS(&p));
template <class I>
void** IID_PPV_ARGS_Helper(I** pp) noexcept {
    static_assert(std::is_base_of_v<IUnknown, I>);
    return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(pp)                                                                           \
    uuidof<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>(),                     \
        IID_PPV_ARGS_Helper(pp)
