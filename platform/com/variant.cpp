/*
 * Implements initialising, clearing, copying and converting VARIANTs. Each public function checks
 * the source type with IsValidType. It then reads a by-reference source through Dereference as a
 * by-value view and builds the result in a local VARIANT, using CopyInto for copies and Convert
 * for changes of type. The result is stored into dest only after it has been made, so a failure
 * leaves dest as it was or empty, and dest may be the same object as src. Scalars pass through
 * Number, which keeps integers exact in 64 bits and uses a double otherwise. ParseNumber reads
 * text and ToText writes it. An object converts through its default value property, one level
 * deep.
 */
#include "platform/com/variant.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/com/dates.h"
#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"

namespace {

// VT_VARIANT is listed so that it can appear under VT_BYREF or VT_ARRAY; IsValidType rejects it on
// its own.
bool IsBaseType(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// A type a VARIANT may hold: a base type, alone, by reference or as an array.
bool IsValidType(VARTYPE vt) noexcept {
    // A type carrying any bit outside the type mask and the array and by-reference flags is
    // rejected. VT_ARRAY and VT_BYREF may be combined, and in that case the array test decides.
    if ((vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) != 0) return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY) return base != VT_EMPTY && base != VT_NULL && IsBaseType(base);
    if (vt & VT_BYREF) return base != VT_EMPTY && base != VT_NULL && IsBaseType(base);
    // A VARIANT cannot hold a VARIANT by value, so plain VT_VARIANT is invalid.
    return base != VT_VARIANT && IsBaseType(base);
}

// Copying by byte length keeps odd byte counts and embedded NUL units. A null text copies to null
// with S_OK.
BSTR CopyBstr(BSTR text, HRESULT& hr) noexcept {
    hr = S_OK;
    if (text == nullptr) return nullptr;
    BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
    if (copy == nullptr) hr = E_OUTOFMEMORY;
    return copy;
}

// Copies src into dest, which holds nothing that needs freeing.
HRESULT CopyInto(VARIANT* dest, const VARIANT* src) noexcept {
    // Starts from a bitwise copy, so scalars and by-reference pointers are shared. Only owned data
    // is duplicated: an array is deep-copied, a BSTR is reallocated and an interface gets AddRef.
    // dest is written only on success.
    VARIANT result = *src;
    HRESULT hr = S_OK;
    if ((src->vt & VT_BYREF) == 0) {
        if (src->vt & VT_ARRAY) {
            hr = SafeArrayCopy(src->parray, &result.parray);
        } else if (src->vt == VT_BSTR) {
            result.bstrVal = CopyBstr(src->bstrVal, hr);
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
            src->punkVal->AddRef();
        }
    }
    if (FAILED(hr)) return hr;
    *dest = result;
    return S_OK;
}

// A by-value view of a by-reference VARIANT: it shares what it points to and must not be cleared.
HRESULT Dereference(const VARIANT* src, VARIANT& view) noexcept {
    // A by-reference VT_VARIANT is followed one level only, and a pointed-to VARIANT that is
    // itself by reference is rejected. The switch groups types by storage width; VT_BOOL and
    // VT_UI2, for example, read the same 16 bits as iVal.
    view = VARIANT{};
    if ((src->vt & VT_BYREF) == 0) {
        view = *src;
        return S_OK;
    }
    if (src->byref == nullptr) return E_INVALIDARG;
    const VARTYPE vt = src->vt & ~VT_BYREF;
    if (vt == VT_VARIANT) {
        if ((src->pvarVal->vt & VT_BYREF) != 0) return E_INVALIDARG;
        view = *src->pvarVal;
        return S_OK;
    }
    view.vt = vt;
    if (vt & VT_ARRAY) {
        view.parray = *src->pparray;
        return S_OK;
    }
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        view.bVal = *src->pbVal;
        break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        view.iVal = *src->piVal;
        break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        view.lVal = *src->plVal;
        break;
    case VT_R4:
        view.fltVal = *src->pfltVal;
        break;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
        view.llVal = *src->pllVal;
        break;
    case VT_R8:
    case VT_DATE:
        view.dblVal = *src->pdblVal;
        break;
    case VT_BSTR:
        view.bstrVal = *src->pbstrVal;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        view.punkVal = *src->ppunkVal;
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    return S_OK;
}

// A number on its way between types: exact integers stay integers.
struct Number {
    // kind selects which field holds the value. Unsigned is used only for values above INT64_MAX,
    // which come from VT_UI8 or from parsed text.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};

// Ties round to the even neighbour. 2.5 gives floor 2 and diff 0.5, and fmod is 0, so the result
// is 2. 3.5 gives 4. -2.5 gives floor -3 with fmod -1, so the result is -2.
double RoundHalfToEven(double x) noexcept {
    const double floor = std::floor(x);
    const double diff = x - floor;
    if (diff > 0.5) return floor + 1;
    if (diff < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

template <class T>
HRESULT ToInteger(const Number& n, T& out) noexcept {
    switch (n.kind) {
    case Number::Signed:
        // std::in_range compares across signedness without wrapping, so Signed(-1) converted to an
        // unsigned type reports overflow.
        if (!std::in_range<T>(n.i)) return DISP_E_OVERFLOW;
        out = static_cast<T>(n.i);
        return S_OK;
    case Number::Unsigned:
        if (!std::in_range<T>(n.u)) return DISP_E_OVERFLOW;
        out = static_cast<T>(n.u);
        return S_OK;
    case Number::Real: {
        if (std::isnan(n.d)) return DISP_E_OVERFLOW;
        const double r = RoundHalfToEven(n.d);
        // digits excludes the sign bit. For a 16-bit signed type, limit is 32768 and the accepted
        // range is [-32768, 32768). So 32767.5 rounds to 32768 and overflows, while -32768.4
        // rounds to -32768 and fits.
        constexpr int bits = std::numeric_limits<T>::digits;  // value bits, sign excluded
        const double limit = std::ldexp(1.0, bits);           // first value past the maximum
        const double low = std::numeric_limits<T>::is_signed ? -limit : 0.0;
        if (!(r >= low && r < limit)) return DISP_E_OVERFLOW;
        out = static_cast<T>(r);
        return S_OK;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

double ToDouble(const Number& n) noexcept {
    switch (n.kind) {
    case Number::Signed:
        return static_cast<double>(n.i);
    case Number::Unsigned:
        return static_cast<double>(n.u);
    case Number::Real:
        return n.d;
    }
    return 0;
}

bool IsZero(const Number& n) noexcept {
    // -0.0 compares equal to 0, so it counts as zero.
    return n.kind == Number::Real ? n.d == 0 : (n.kind == Number::Signed ? n.i == 0 : n.u == 0);
}

Number Signed(std::int64_t v) noexcept { return {Number::Signed, v, 0, 0}; }
Number Unsigned(std::uint64_t v) noexcept { return {Number::Unsigned, 0, v, 0}; }
Number Real(double v) noexcept { return {Number::Real, 0, 0, v}; }

bool IsSpace(char16_t c) noexcept {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// The text without surrounding blanks, narrowed; false when it holds anything but ASCII.
bool TrimmedAscii(BSTR text, std::string& out) noexcept {
    // Only ASCII whitespace is trimmed. A NUL or non-ASCII unit inside the text makes the result
    // false. A throwing push_back is also reported as false, which callers turn into a type
    // mismatch.
    std::size_t begin = 0;
    std::size_t end = SysStringLen(text);
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    try {
        out.clear();
        for (std::size_t i = begin; i < end; ++i) {
            if (text[i] == 0 || text[i] > 0x7F) return false;
            out.push_back(static_cast<char>(text[i]));
        }
    } catch (...) {
        return false;
    }
    return true;
}

// [+-]digits[.digits][(e|E)[+-]digits], at least one mantissa digit.
HRESULT ParseNumber(BSTR text, Number& n) noexcept {
    // The text is checked against the grammar by hand before strtod sees it, so hex, "inf" and
    // letters other than the exponent are rejected. ".5" and "5." pass, but "1e" fails at the
    // exponent check.
    std::string s;
    if (!TrimmedAscii(text, s) || s.empty()) return DISP_E_TYPEMISMATCH;
    std::size_t p = 0;
    const bool negative = s[p] == '-';
    if (s[p] == '+' || s[p] == '-') ++p;
    const std::size_t digitsBegin = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    const std::size_t integerDigits = p - digitsBegin;
    std::size_t fractionDigits = 0;
    bool integral = true;
    if (p < s.size() && s[p] == '.') {
        integral = false;
        ++p;
        const std::size_t f = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        fractionDigits = p - f;
    }
    if (integerDigits + fractionDigits == 0) return DISP_E_TYPEMISMATCH;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        integral = false;
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        const std::size_t e = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        if (p == e) return DISP_E_TYPEMISMATCH;
    }
    if (p != s.size()) return DISP_E_TYPEMISMATCH;
    // Text without a point or exponent is accumulated exactly, and the bound is tested before
    // multiplying. "18446744073709551615" fits as Unsigned. "-9223372036854775808" becomes
    // INT64_MIN, the only magnitude above INT64_MAX that negation can represent. Any larger
    // integer falls through to strtod and becomes Real.
    if (integral) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (std::size_t i = digitsBegin; i < digitsBegin + integerDigits; ++i) {
            const unsigned digit = static_cast<unsigned>(s[i] - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (fits) {
            if (!negative) {
                n = magnitude <= static_cast<std::uint64_t>(INT64_MAX)
                        ? Signed(static_cast<std::int64_t>(magnitude))
                        : Unsigned(magnitude);
                return S_OK;
            }
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n = Signed(magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                               ? INT64_MIN
                               : -static_cast<std::int64_t>(magnitude));
                return S_OK;
            }
        }
    }
    // errno is reset so that ERANGE refers to this call only. Overflow to infinity is reported,
    // while underflow toward zero is accepted as a Real.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return DISP_E_TYPEMISMATCH;
    if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
    n = Real(d);
    return S_OK;
}

// word must be lowercase, since only ASCII capitals in s are folded.
bool EqualsIgnoringCase(const std::string& s, const char* word) noexcept {
    const std::size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char lower =
            c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (lower != word[i]) return false;
    }
    return true;
}

// Number of a VARIANT holding a scalar (not text or object).
HRESULT NumberOf(const VARIANT& v, Number& n) noexcept {
    // Every integer type except VT_UI8 fits in int64, so it is stored as Signed. VT_BOOL is
    // normalised to -1 or 0, so any nonzero boolVal counts as true. VT_DATE contributes its day
    // count. Text and objects fall to the default and mismatch.
    switch (v.vt) {
    case VT_EMPTY:
        n = Signed(0);
        return S_OK;
    case VT_I1:
        n = Signed(v.cVal);
        return S_OK;
    case VT_UI1:
        n = Signed(v.bVal);
        return S_OK;
    case VT_I2:
        n = Signed(v.iVal);
        return S_OK;
    case VT_UI2:
        n = Signed(v.uiVal);
        return S_OK;
    case VT_I4:
        n = Signed(v.lVal);
        return S_OK;
    case VT_UI4:
        n = Signed(v.ulVal);
        return S_OK;
    case VT_INT:
        n = Signed(v.intVal);
        return S_OK;
    case VT_UINT:
        n = Signed(v.uintVal);
        return S_OK;
    case VT_I8:
        n = Signed(v.llVal);
        return S_OK;
    case VT_UI8:
        n = Unsigned(v.ullVal);
        return S_OK;
    case VT_BOOL:
        n = Signed(v.boolVal != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        return S_OK;
    case VT_R4:
        n = Real(v.fltVal);
        return S_OK;
    case VT_R8:
    case VT_DATE:
        n = Real(v.dblVal);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Each byte is widened to one UTF-16 unit. out is set only after the allocation succeeds.
HRESULT MakeBstr(const std::string& ascii, VARIANT& out) noexcept {
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
    if (b == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < ascii.size(); ++i) b[i] = static_cast<unsigned char>(ascii[i]);
    out.vt = VT_BSTR;
    out.bstrVal = b;
    return S_OK;
}

// %G keeps 7 significant digits for float and 15 for double: 0.1f prints as "0.1" and 1e20 as
// "1E+20". NaN and infinities are spelled out, because printf output for them varies.
std::string FormatReal(double d, int digits) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*G", digits, d);
    return buffer;
}

// The text is month/day/year followed by 24-hour time, zero-padded. A day count that
// VariantTimeToSystemTime rejects gives DISP_E_OVERFLOW.
HRESULT FormatDate(double date, VARIANT& out) noexcept {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return DISP_E_OVERFLOW;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04u %02u:%02u:%02u", st.wMonth, st.wDay,
                  st.wYear, st.wHour, st.wMinute, st.wSecond);
    return MakeBstr(buffer, out);
}

// VT_UI8 has its own case because NumberOf stores it as Unsigned, which leaves n.i at 0. Real and
// date sources are handled above, so only integer kinds reach the default. A throw from
// std::string is reported as E_OUTOFMEMORY.
HRESULT ToText(const VARIANT& v, USHORT flags, VARIANT& out) noexcept {
    try {
        switch (v.vt) {
        case VT_EMPTY:
            return MakeBstr("", out);
        case VT_BOOL:
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
                return MakeBstr(v.boolVal ? "True" : "False", out);
            return MakeBstr(v.boolVal ? "-1" : "0", out);
        case VT_R4:
            return MakeBstr(FormatReal(v.fltVal, 7), out);
        case VT_R8:
            return MakeBstr(FormatReal(v.dblVal, 15), out);
        case VT_DATE:
            return FormatDate(v.date, out);
        case VT_UI8:
            return MakeBstr(std::to_string(v.ullVal), out);
        default: {
            Number n;
            const HRESULT hr = NumberOf(v, n);
            if (FAILED(hr)) return hr;
            return MakeBstr(std::to_string(n.i), out);
        }
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// vt is set first and reset to VT_EMPTY on failure, so a caller never sees a half-made value.
HRESULT FromNumber(const Number& n, VARTYPE vt, VARIANT& out) noexcept {
    HRESULT hr = S_OK;
    out.vt = vt;
    switch (vt) {
    // The value goes through signed char because std::in_range does not accept plain char.
    case VT_I1: {
        signed char c = 0;
        hr = ToInteger(n, c);
        out.cVal = static_cast<CHAR>(c);
        break;
    }
    case VT_UI1:
        hr = ToInteger(n, out.bVal);
        break;
    case VT_I2:
        hr = ToInteger(n, out.iVal);
        break;
    case VT_UI2:
        hr = ToInteger(n, out.uiVal);
        break;
    case VT_I4:
        hr = ToInteger(n, out.lVal);
        break;
    case VT_UI4:
        hr = ToInteger(n, out.ulVal);
        break;
    case VT_INT:
        hr = ToInteger(n, out.intVal);
        break;
    case VT_UINT:
        hr = ToInteger(n, out.uintVal);
        break;
    case VT_I8:
        hr = ToInteger(n, out.llVal);
        break;
    case VT_UI8:
        hr = ToInteger(n, out.ullVal);
        break;
    case VT_BOOL:
        // Any nonzero value gives true, so 0.5 gives VARIANT_TRUE.
        out.boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
        break;
    case VT_R4: {
        const double d = ToDouble(n);
        // A finite value beyond FLT_MAX overflows. Infinities and NaN are passed through as they
        // are.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            hr = DISP_E_OVERFLOW;
        else
            out.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8:
        out.dblVal = ToDouble(n);
        break;
    case VT_DATE: {
        const double d = ToDouble(n);
        SYSTEMTIME st{};
        // The day count is accepted only if VariantTimeToSystemTime can express it.
        if (!VariantTimeToSystemTime(d, &st))
            hr = DISP_E_OVERFLOW;
        else
            out.date = d;
        break;
    }
    default:
        hr = DISP_E_TYPEMISMATCH;
        break;
    }
    if (FAILED(hr)) out.vt = VT_EMPTY;
    return hr;
}

// The order of the checks matters. An equal type is plain copied, so BSTR to BSTR never reparses.
// VT_EMPTY as a target discards the source. Null, error and array values cannot convert to
// anything else. depth counts how many default-value properties have been followed.
HRESULT Convert(const VARIANT& src, USHORT flags, LCID lcid, VARTYPE vt, VARIANT& out,
                int depth) noexcept {
    if (src.vt == vt) return CopyInto(&out, &src);
    if (vt == VT_EMPTY) {
        out.vt = VT_EMPTY;
        return S_OK;
    }
    if (src.vt == VT_NULL || vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR ||
        (src.vt & VT_ARRAY))
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if ((src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) || src.punkVal == nullptr)
            return DISP_E_TYPEMISMATCH;
        void* object = nullptr;
        const HRESULT hr =
            src.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &object);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        out.vt = vt;
        out.punkVal = static_cast<IUnknown*>(object);
        return S_OK;
    }
    if (src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) {
        // An object converts through its default value property.
        if (src.vt == VT_UNKNOWN || src.pdispVal == nullptr || (flags & VARIANT_NOVALUEPROP) ||
            depth > 0)
            return DISP_E_TYPEMISMATCH;
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        HRESULT hr = src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none,
                                          &value, nullptr, nullptr);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        hr = Convert(value, flags, lcid, vt, out, depth + 1);
        VariantClear(&value);
        return hr;
    }
    if (vt == VT_BSTR) return ToText(src, flags, out);
    Number n;
    if (src.vt == VT_BSTR) {
        // Text converts to a bool through "true" or "false" in any case, or through a parsed
        // number: " 2 " gives true. Non-ASCII text mismatches.
        if (vt == VT_BOOL) {
            std::string s;
            if (TrimmedAscii(src.bstrVal, s)) {
                if (EqualsIgnoringCase(s, "true"))
                    n = Signed(-1);
                else if (EqualsIgnoringCase(s, "false"))
                    n = Signed(0);
                else if (HRESULT hr = ParseNumber(src.bstrVal, n); FAILED(hr))
                    return hr;
                return FromNumber(n, vt, out);
            }
            return DISP_E_TYPEMISMATCH;
        }
        if (HRESULT hr = ParseNumber(src.bstrVal, n); FAILED(hr)) return hr;
        return FromNumber(n, vt, out);
    }
    if (HRESULT hr = NumberOf(src, n); FAILED(hr)) return hr;
    return FromNumber(n, vt, out);
}

}  // namespace

// Resets the type and eight bytes of the union and frees nothing; a VARIANT that owns data should
// go through VariantClear instead.
void VariantInit(VARIANT* v) noexcept {
    if (v == nullptr) return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->llVal = 0;
}

// An invalid type is rejected before anything is touched. A by-reference VARIANT owns nothing, so
// it is only reset. If destroying an array fails, the VARIANT is left as it was.
HRESULT VariantClear(VARIANT* v) noexcept {
    if (v == nullptr) return E_INVALIDARG;
    if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
    if ((v->vt & VT_BYREF) == 0) {
        if (v->vt & VT_ARRAY) {
            const HRESULT hr = SafeArrayDestroy(v->parray);
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
            v->punkVal->Release();
        }
    }
    v->vt = VT_EMPTY;
    v->llVal = 0;
    return S_OK;
}

// src is validated before dest is cleared, so a bad source leaves dest intact. If the copy fails
// after the clear, dest stays VT_EMPTY.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (dest == src) return S_OK;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    return CopyInto(dest, src);
}

// The by-reference source is resolved one level and copied before dest is touched. dest is cleared
// only when it is a different object from src.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) noexcept {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Dereference(src, view);
    if (FAILED(hr)) return hr;
    VARIANT copy;
    VariantInit(&copy);
    hr = CopyInto(&copy, &view);
    if (FAILED(hr)) return hr;
    if (dest != src) {
        hr = VariantClear(dest);
        if (FAILED(hr)) {
            VariantClear(&copy);
            return hr;
        }
    }
    *dest = copy;
    return S_OK;
}

// The target must be a plain base type other than VT_VARIANT. An array target is accepted only
// when the source already has that exact type, and then it is a copy. lcid reaches only the
// default-value Invoke.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags,
                            VARTYPE vt) noexcept {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
    if ((vt & (VT_BYREF | VT_ARRAY)) != 0 || !IsBaseType(vt) || vt == VT_VARIANT) {
        return (vt & VT_ARRAY) != 0 && src->vt == vt ? VariantCopy(dest, src) : DISP_E_BADVARTYPE;
    }
    VARIANT view;
    HRESULT hr = Dereference(src, view);
    if (FAILED(hr)) return hr;
    VARIANT result;
    VariantInit(&result);
    hr = Convert(view, flags, lcid, vt, result, 0);
    if (FAILED(hr)) return hr;
    // dest may be src: clear only once the result is made.
    if (dest != src || (src->vt & VT_BYREF) == 0) {
        hr = VariantClear(dest);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;
        }
    }
    *dest = result;
    return S_OK;
}

// Converts with the user's default locale.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) noexcept {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}
