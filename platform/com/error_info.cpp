/*
 * Keeps one error object per thread. CreateErrorInfo builds a CErrorInfo that a failing method
 * fills through ICreateErrorInfo, and SetErrorInfo stores it in a thread_local slot with its own
 * reference. GetErrorInfo moves that reference to the caller and empties the slot.
 * comrt::ReportError chains these steps and hands back the failure code, so a method can report
 * and return in one statement. Whatever is left in the slot is released when its thread ends.
 */
#include "platform/com/error_info.h"

#include <string>

#include "platform/com/atl.h"

namespace {

// One object serves both interfaces, so the texts set through ICreateErrorInfo are read back
// through IErrorInfo after a QueryInterface.
class CErrorInfo : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public IErrorInfo,
                   public ICreateErrorInfo {
public:
    using ComInterfaces = ATL::InterfaceList<IErrorInfo, ICreateErrorInfo>;

    HRESULT GetGUID(GUID* guid) override {
        if (guid == nullptr) return E_POINTER;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* text) override { return Hand(source_, text); }
    HRESULT GetDescription(BSTR* text) override { return Hand(description_, text); }
    HRESULT GetHelpFile(BSTR* text) override { return Hand(helpFile_, text); }
    HRESULT GetHelpContext(DWORD* context) override {
        if (context == nullptr) return E_POINTER;
        *context = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR text) override { return Keep(source_, text); }
    HRESULT SetDescription(LPOLESTR text) override { return Keep(description_, text); }
    HRESULT SetHelpFile(LPOLESTR text) override { return Keep(helpFile_, text); }
    HRESULT SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

private:
    // A null out pointer gives E_POINTER. An empty text comes back as a null BSTR with S_OK;
    // otherwise the caller receives a new BSTR it must free.
    static HRESULT Hand(const std::u16string& kept, BSTR* text) noexcept {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        if (kept.empty()) return S_OK;
        *text = SysAllocStringLen(kept.data(), static_cast<UINT>(kept.size()));
        return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // A null text stores an empty string, which Hand later returns as null. A failed allocation
    // becomes E_OUTOFMEMORY because the method is noexcept.
    static HRESULT Keep(std::u16string& kept, LPOLESTR text) noexcept {
        try {
            kept = text == nullptr ? std::u16string() : std::u16string(text);
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    GUID guid_{};
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    DWORD helpContext_ = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadErrorInfo {
    IErrorInfo* info = nullptr;
    ~ThreadErrorInfo() {
        if (info != nullptr) info->Release();
    }
};
thread_local ThreadErrorInfo t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    ATL::CComObject<CErrorInfo>* object = nullptr;
    const HRESULT hr = ATL::CComObject<CErrorInfo>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    // The reference the caller receives comes from this QueryInterface.
    return object->QueryInterface(info);
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) noexcept {
    if (reserved != 0) return E_INVALIDARG;
    // The new object is referenced before the old one is released, so setting the object already
    // stored cannot drop its count to zero in between.
    if (info != nullptr) info->AddRef();
    IErrorInfo* old = std::exchange(t_errorInfo.info, info);
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) noexcept {
    // *info is nulled before the reserved check, so a failure after the pointer test still leaves
    // it null.
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    *info = std::exchange(t_errorInfo.info, nullptr);
    return *info == nullptr ? S_FALSE : S_OK;
}

namespace comrt {

HRESULT ReportError(HRESULT hr, std::u16string_view description, std::u16string_view source,
                    REFGUID guid, std::u16string_view helpFile, DWORD helpContext) noexcept {
    try {
        ATL::CComPtr<ICreateErrorInfo> create;
        if (FAILED(CreateErrorInfo(&create))) return hr;
        // Each view is copied into a std::u16string because the setters take NUL-terminated text,
        // and a string_view need not end with a NUL.
        std::u16string text(description);
        create->SetDescription(text.data());
        text = source;
        create->SetSource(text.data());
        text = helpFile;
        create->SetHelpFile(text.data());
        create->SetGUID(guid);
        create->SetHelpContext(helpContext);
        ATL::CComQIPtr<IErrorInfo> info(create.p);
        SetErrorInfo(0, info);
    } catch (...) {
        // Without memory for the texts the failure code alone is reported.
    }
    // hr is returned unchanged whether or not the error object could be made and stored.
    return hr;
}

void ClearErrorInfo() noexcept { SetErrorInfo(0, nullptr); }

}  // namespace comrt
