/*
 * Implements the out-of-line parts of the ATL subset: throwing helpers, the single module object,
 * and the owning BSTR and VARIANT wrappers. Every allocation goes through the Sys* string
 * functions or VariantCopy. Throwing members report failure as CAtlException, while the noexcept
 * ones return HRESULTs. Assignments build the new value before freeing the old one, so a failed
 * allocation leaves the target unchanged.
 */
#include "platform/com/atl.h"

#include <memory>

namespace ATL {

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

HRESULT AtlHresultFromLastError() noexcept {
    const DWORD error = GetLastError();
    // A zero last error is mapped to E_FAIL, so a failure never turns into a success code.
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

void AtlThrowLastWin32() { AtlThrow(AtlHresultFromLastError()); }

CAtlModule& AtlModule() noexcept {
    // A function-local static is built on the first call, so any object created during static
    // initialisation still finds the module.
    static CAtlModule module;
    return module;
}

namespace {
BSTR CheckedCopy(const OLECHAR* text, std::size_t length) {
    // A null text gives a null BSTR without allocating, unlike the empty text "" which allocates.
    if (text == nullptr) return nullptr;
    // Lengths past this cap are refused before the cast to UINT could cut them.
    if (length > 0x3FFFFFF0u) AtlThrow(E_OUTOFMEMORY);
    BSTR copy = SysAllocStringLen(text, static_cast<UINT>(length));
    if (copy == nullptr) AtlThrow(E_OUTOFMEMORY);
    return copy;
}
std::size_t LengthOf(const OLECHAR* text) noexcept {
    std::size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}
}  // namespace

CComBSTR::CComBSTR(const OLECHAR* text) : m_str(CheckedCopy(text, LengthOf(text))) {}

CComBSTR::CComBSTR(UINT length, const OLECHAR* text) {
    m_str = SysAllocStringLen(text, length);
    if (m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
}

CComBSTR::CComBSTR(std::u16string_view text)
    : m_str(CheckedCopy(text.data() == nullptr ? u"" : text.data(), text.size())) {}

CComBSTR::CComBSTR(const CComBSTR& other) {
    // A null source leaves this null too; only a real string is copied.
    if (other.m_str != nullptr) {
        m_str = other.Copy();
        if (m_str == nullptr) AtlThrow(E_OUTOFMEMORY);
    }
}

CComBSTR& CComBSTR::operator=(const CComBSTR& other) {
    if (this != std::addressof(other)) {
        BSTR copy = nullptr;
        if (other.m_str != nullptr) {
            // Copies before freeing the current string, so a failed copy throws with this object
            // still intact.
            copy = other.Copy();
            if (copy == nullptr) AtlThrow(E_OUTOFMEMORY);
        }
        SysFreeString(m_str);
        m_str = copy;
    }
    return *this;
}

CComBSTR& CComBSTR::operator=(CComBSTR&& other) noexcept {
    if (this != std::addressof(other)) {
        SysFreeString(m_str);
        m_str = std::exchange(other.m_str, nullptr);
    }
    return *this;
}

CComBSTR& CComBSTR::operator=(const OLECHAR* text) {
    // Assigning the object's own buffer is a no-op; otherwise the copy is made before the old
    // string is freed.
    if (text != m_str) {
        BSTR copy = CheckedCopy(text, LengthOf(text));
        SysFreeString(m_str);
        m_str = copy;
    }
    return *this;
}

BSTR CComBSTR::Copy() const noexcept {
    if (m_str == nullptr) return nullptr;
    // Copies by byte length, so a BSTR holding an odd number of bytes is copied exactly.
    return SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), SysStringByteLen(m_str));
}

HRESULT CComBSTR::CopyTo(BSTR* target) const noexcept {
    if (target == nullptr) return E_POINTER;
    *target = Copy();
    // Out of memory is reported only when there was something to copy; copying null succeeds with
    // null.
    return (*target == nullptr && m_str != nullptr) ? E_OUTOFMEMORY : S_OK;
}

void CComBSTR::Attach(BSTR text) noexcept {
    // Re-attaching the string already held is skipped, since freeing it would leave m_str
    // dangling.
    if (text != m_str) {
        SysFreeString(m_str);
        m_str = text;
    }
}

void CComBSTR::Empty() noexcept {
    SysFreeString(m_str);
    m_str = nullptr;
}

HRESULT CComBSTR::Append(std::u16string_view text) noexcept {
    // Empty text on a null string still goes on, so the result is an allocated empty BSTR rather
    // than null.
    if (text.empty() && m_str != nullptr) return S_OK;
    const std::size_t old = Length();
    // Checked as a subtraction so that old + size cannot overflow; the cap is the same one
    // CheckedCopy uses.
    if (text.size() > 0x3FFFFFF0u - old) return E_OUTOFMEMORY;
    BSTR joined = SysAllocStringLen(nullptr, static_cast<UINT>(old + text.size()));
    if (joined == nullptr) return E_OUTOFMEMORY;
    if (old != 0) std::char_traits<OLECHAR>::copy(joined, m_str, old);
    if (!text.empty()) std::char_traits<OLECHAR>::copy(joined + old, text.data(), text.size());
    // The old string is freed only after the joined one is complete, so any failure above leaves
    // it as it was.
    SysFreeString(m_str);
    m_str = joined;
    return S_OK;
}

HRESULT CComBSTR::Append(const OLECHAR* text) noexcept {
    return Append(std::u16string_view(text == nullptr ? u"" : text, LengthOf(text)));
}

CComBSTR& CComBSTR::operator+=(std::u16string_view text) {
    const HRESULT hr = Append(text);
    if (FAILED(hr)) AtlThrow(hr);
    return *this;
}

CComVariant::CComVariant(const VARIANT& other) : CComVariant() {
    // Starts as VT_EMPTY through the delegated constructor, so VariantCopy has a valid destination
    // to clear.
    const HRESULT hr = VariantCopy(this, &other);
    if (FAILED(hr)) AtlThrow(hr);
}

CComVariant::CComVariant(const OLECHAR* text) : CComVariant() {
    // A null text becomes an empty BSTR, so the variant always holds an allocated string.
    bstrVal = CheckedCopy(text == nullptr ? u"" : text, LengthOf(text));
    vt = VT_BSTR;
}

CComVariant::CComVariant(std::u16string_view text) : CComVariant() {
    bstrVal = CheckedCopy(text.data() == nullptr ? u"" : text.data(), text.size());
    vt = VT_BSTR;
}

CComVariant::CComVariant(IDispatch* object) noexcept : CComVariant() {
    vt = VT_DISPATCH;
    pdispVal = object;
    // Takes its own reference, which VariantClear in the destructor gives back.
    if (object != nullptr) object->AddRef();
}

CComVariant::CComVariant(IUnknown* object) noexcept : CComVariant() {
    vt = VT_UNKNOWN;
    punkVal = object;
    if (object != nullptr) object->AddRef();
}

CComVariant& CComVariant::operator=(const CComVariant& other) {
    return *this = static_cast<const VARIANT&>(other);
}

CComVariant& CComVariant::operator=(const VARIANT& other) {
    if (this != &other) {
        const HRESULT hr = VariantCopy(this, &other);
        if (FAILED(hr)) AtlThrow(hr);
    }
    return *this;
}

HRESULT CComVariant::Attach(VARIANT* source) noexcept {
    if (source == nullptr) return E_INVALIDARG;
    if (source == this) return S_OK;
    // This value is cleared first so its resources are freed. The bitwise take-over then moves the
    // source, and marking the source VT_EMPTY stops it from releasing them a second time.
    const HRESULT hr = VariantClear(this);
    if (FAILED(hr)) return hr;
    *static_cast<VARIANT*>(this) = *source;
    source->vt = VT_EMPTY;
    return S_OK;
}

HRESULT CComVariant::Detach(VARIANT* target) noexcept {
    if (target == nullptr) return E_POINTER;
    if (target == this) return S_OK;
    // The target's old value is cleared before it is overwritten; this object is then marked
    // VT_EMPTY, so ownership passes to the target alone.
    const HRESULT hr = VariantClear(target);
    if (FAILED(hr)) return hr;
    *target = *static_cast<VARIANT*>(this);
    vt = VT_EMPTY;
    return S_OK;
}

}  // namespace ATL

namespace comrt {
// Reads the module lock count, which every CComObject raises while it lives.
long LiveObjectCount() noexcept { return ATL::AtlModule().GetLockCount(); }
}  // namespace comrt
