#pragma once
// The thread's error object: a failing COM method leaves a description there
// (SetErrorInfo) and the caller takes it (GetErrorInfo hands it over and clears it).

#include <string_view>

#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
    NORWEL_INTERFACE_ID(IErrorInfo, "1CF2B120-547D-101B-8E65-08002B2BD119");

    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    NORWEL_INTERFACE_ID(ICreateErrorInfo, "22F03340-547D-101B-8E65-08002B2BD119");

    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
    NORWEL_INTERFACE_ID(ISupportErrorInfo, "DF0B3D60-548F-101B-8E65-08002B2BD119");
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

inline constexpr IID IID_IErrorInfo = IErrorInfo::IID_;
inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::IID_;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::IID_;

HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept;
// Replaces the thread's error object (null clears it).  reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) noexcept;
// Hands the thread's error object to the caller and clears it: S_OK with the object,
// S_FALSE (and null) when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) noexcept;

namespace comrt {
// Sets the thread's error object from these texts and returns `hr`, so a server
// method can end with `return comrt::ReportError(E_FAIL, u"what went wrong", u"Source");`.
HRESULT ReportError(HRESULT hr, std::u16string_view description, std::u16string_view source = {},
                    REFGUID guid = GUID_NULL, std::u16string_view helpFile = {},
                    DWORD helpContext = 0) noexcept;
// Drops the thread's error object, for code that deliberately swallows a failure.
void ClearErrorInfo() noexcept;
}  // namespace comrt
