/*
 * Declares IDispatch, the late-bound call interface, together with the records it passes:
 * DISPPARAMS for arguments and EXCEPINFO for a failure's details. It also defines the dispatch
 * flags, special DISPIDs and locale identifiers used with Invoke.
 */
#pragma once
// IDispatch and its call records.

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct ITypeInfo;  // declared with the type-information support

struct DISPPARAMS {
    VARIANTARG* rgvarg;  // arguments, last parameter first
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

// The DISPATCH_ flags are single bits, so a caller may combine them, for example method and
// property get in one Invoke.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
// Marks, in rgdispidNamedArgs, the argument that carries the new value of a property put.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;

struct IDispatch : IUnknown {
    NORWEL_INTERFACE_ID(IDispatch, "00020400-0000-0000-C000-000000000046");

    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    // The destructor is protected and non-virtual, so an interface pointer cannot be deleted
    // directly; the object's lifetime is left to Release.
    ~IDispatch() = default;
};

inline constexpr IID IID_IDispatch = IDispatch::IID_;
