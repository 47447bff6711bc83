/*
 * Unit tests of the VARIANT functions declared in variant.h, run under GoogleTest. A table of
 * conversions checks VariantChangeType's rounding, range and parsing rules, reading each numeric
 * result back through AsDouble, and a second table checks conversions to text. Further tests cover
 * conversion in place and through VT_BYREF, deep copy and clearing, a copy that fails for lack of
 * memory, and the exceptions thrown by the ATL wrappers.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/com/atl.h"
#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/com/testing/leak_check.h"

namespace {

using ATL::CComBSTR;
using ATL::CComVariant;

// Returns a VT_BSTR variant that owns a newly allocated copy of text; the caller must VariantClear
// it.
VARIANT Text(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// One row of the conversion table; value is compared only when expected is a success, so failing
// rows put 0 there.
struct ChangeCase {
    const char* name;
    CComVariant source;
    VARTYPE target;
    HRESULT expected;
    double value;  // the result read as a number (when the target is numeric)
};

// Widens whichever member vt selects to a double, so one comparison serves every numeric target.
// VT_BOOL gives -1 for true. Any other type gives NaN, which equals nothing, so such a result
// fails the check.
double AsDouble(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1:
        return v.cVal;
    case VT_UI1:
        return v.bVal;
    case VT_I2:
        return v.iVal;
    case VT_UI2:
        return v.uiVal;
    case VT_I4:
        return v.lVal;
    case VT_UI4:
        return v.ulVal;
    case VT_INT:
        return v.intVal;
    case VT_UINT:
        return v.uintVal;
    case VT_I8:
        return static_cast<double>(v.llVal);
    case VT_UI8:
        return static_cast<double>(v.ullVal);
    case VT_R4:
        return v.fltVal;
    case VT_R8:
    case VT_DATE:
        return v.dblVal;
    case VT_BOOL:
        return v.boolVal;
    default:
        return std::nan("");
    }
}

TEST(VariantChangeType, NumbersAndTexts) {
    const ChangeCase cases[] = {
        {"R8 2.5 rounds to even", CComVariant(2.5), VT_I4, S_OK, 2},
        {"R8 3.5 rounds to even", CComVariant(3.5), VT_I4, S_OK, 4},
        {"R8 -2.5 rounds to even", CComVariant(-2.5), VT_I4, S_OK, -2},
        {"R8 -3.5 rounds to even", CComVariant(-3.5), VT_I4, S_OK, -4},
        {"R8 2.4999 rounds down", CComVariant(2.4999), VT_I4, S_OK, 2},
        {"R8 2.5001 rounds up", CComVariant(2.5001), VT_I4, S_OK, 3},
        {"R8 largest I4", CComVariant(2147483647.4), VT_I4, S_OK, 2147483647},
        {"R8 past I4", CComVariant(2147483647.5), VT_I4, DISP_E_OVERFLOW, 0},
        {"R8 smallest I4", CComVariant(-2147483648.0), VT_I4, S_OK, -2147483648.0},
        {"R8 below I4", CComVariant(-2147483648.6), VT_I4, DISP_E_OVERFLOW, 0},
        {"R8 NaN", CComVariant(std::nan("")), VT_I4, DISP_E_OVERFLOW, 0},
        {"R8 to UI1 past 255", CComVariant(255.5), VT_UI1, DISP_E_OVERFLOW, 0},
        {"R8 -0.4 to UI4", CComVariant(-0.4), VT_UI4, S_OK, 0},
        {"R8 -0.6 to UI4", CComVariant(-0.6), VT_UI4, DISP_E_OVERFLOW, 0},
        {"R8 2^63 to I8", CComVariant(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, 0},
        {"R8 to R4 overflow", CComVariant(1e300), VT_R4, DISP_E_OVERFLOW, 0},
        {"R4 1.5 to I2", CComVariant(1.5f), VT_I2, S_OK, 2},
        {"I4 to I2 fits", CComVariant(-32768), VT_I2, S_OK, -32768},
        {"I4 to I2 overflow", CComVariant(32768), VT_I2, DISP_E_OVERFLOW, 0},
        {"I4 -1 to UI4", CComVariant(-1), VT_UI4, DISP_E_OVERFLOW, 0},
        {"UI8 max to I8", CComVariant(18446744073709551615ull), VT_I8, DISP_E_OVERFLOW, 0},
        {"I4 to R8", CComVariant(7), VT_R8, S_OK, 7},
        {"I4 to BOOL", CComVariant(7), VT_BOOL, S_OK, VARIANT_TRUE},
        {"BOOL true to I4", CComVariant(true), VT_I4, S_OK, -1},
        {"EMPTY to I4", CComVariant(), VT_I4, S_OK, 0},
        {"text 42", CComVariant(u"42"), VT_I4, S_OK, 42},
        {"text with blanks", CComVariant(u"  -17 "), VT_I4, S_OK, -17},
        {"text 2.5", CComVariant(u"2.5"), VT_I4, S_OK, 2},
        {"text exponent", CComVariant(u"1.5e3"), VT_R8, S_OK, 1500},
        {"text past I4", CComVariant(u"2147483648"), VT_I4, DISP_E_OVERFLOW, 0},
        {"text exact I8", CComVariant(u"-9223372036854775808"), VT_I8, S_OK,
         -9223372036854775808.0},
        {"text huge", CComVariant(u"1e999"), VT_R8, DISP_E_OVERFLOW, 0},
        {"text not a number", CComVariant(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"text empty", CComVariant(u""), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"text sign only", CComVariant(u"-"), VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"text non-ASCII digit", CComVariant(u"\u0661"), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {"text True to BOOL", CComVariant(u"True"), VT_BOOL, S_OK, VARIANT_TRUE},
        {"text false to BOOL", CComVariant(u"false"), VT_BOOL, S_OK, VARIANT_FALSE},
        {"text 0 to BOOL", CComVariant(u"0"), VT_BOOL, S_OK, VARIANT_FALSE},
        {"ERROR to I4", CComVariant(5, VT_ERROR), VT_I4, DISP_E_TYPEMISMATCH, 0},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(c.expected, VariantChangeType(&out, &c.source, 0, c.target));
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(c.target, out.vt);
            // Exact equality holds because every expected value is an integer that a double
            // represents exactly; -9223372036854775808 is -2^63, so the I8 row survives the
            // widening.
            EXPECT_EQ(c.value, AsDouble(out));
        } else {
            // A failed conversion must leave dest VT_EMPTY rather than half written.
            EXPECT_EQ(VT_EMPTY, out.vt);
        }
        VariantClear(&out);
    }
}

// Conversions to VT_BSTR: VT_EMPTY gives the empty text, and VARIANT_ALPHABOOL turns booleans from
// "-1"/"0" into "True"/"False".
TEST(VariantChangeType, ToText) {
    struct Case {
        CComVariant source;
        USHORT flags;
        std::u16string text;
    };
    const Case cases[] = {
        {CComVariant(-42), 0, u"-42"},
        {CComVariant(18446744073709551615ull), 0, u"18446744073709551615"},
        {CComVariant(2.5), 0, u"2.5"},
        {CComVariant(0.1), 0, u"0.1"},
        {CComVariant(true), 0, u"-1"},
        {CComVariant(true), VARIANT_ALPHABOOL, u"True"},
        {CComVariant(false), VARIANT_ALPHABOOL, u"False"},
        {CComVariant(), 0, u""},
    };
    for (const Case& c : cases) {
        CComVariant out;
        // ASSERT rather than EXPECT, because reading bstrVal from a result that is not VT_BSTR
        // would read the wrong union member.
        ASSERT_EQ(S_OK, VariantChangeType(&out, &c.source, c.flags, VT_BSTR));
        ASSERT_EQ(VT_BSTR, out.vt);
        EXPECT_EQ(c.text, std::u16string(out.bstrVal, SysStringLen(out.bstrVal)));
    }
}

// With dest equal to src, the number replaces the text in the same variant. A VT_BYREF source is
// read through its pointer, while a VT_BYREF target is refused with DISP_E_BADVARTYPE.
TEST(VariantChangeType, InPlaceAndByReference) {
    VARIANT v = Text(u"12");
    EXPECT_EQ(S_OK, VariantChangeType(&v, &v, 0, VT_I4));  // the old text is freed
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(12, v.lVal);

    double d = 6.5;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_R8 | VT_BYREF;
    ref.pdblVal = &d;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(S_OK, VariantChangeType(&out, &ref, 0, VT_I4));
    EXPECT_EQ(6, out.lVal);
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantChangeType(&out, &ref, 0, VT_I4 | VT_BYREF));
    // Clearing a reference must leave the double it points at unchanged, as the next line checks.
    EXPECT_EQ(S_OK, VariantClear(&ref));  // a reference owns nothing
    EXPECT_EQ(6.5, d);
}

// VariantCopy must allocate new storage rather than share the source's pointer. Copying a variant
// onto itself returns S_OK, and copying into a filled variant releases what it held.
TEST(Variant, CopyIsDeepAndClearFreesEverything) {
    VARIANT text = Text(u"abc");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(S_OK, VariantCopy(&copy, &text));
    EXPECT_NE(text.bstrVal, copy.bstrVal);
    EXPECT_EQ(u"abc", std::u16string(copy.bstrVal));
    EXPECT_EQ(S_OK, VariantCopy(&copy, &copy));

    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_R8;
    array.parray = SafeArrayCreateVector(VT_R8, 0, 3);
    ASSERT_EQ(S_OK, VariantCopy(&copy, &array));  // frees the copied text first
    EXPECT_NE(array.parray, copy.parray);
    EXPECT_EQ(3u, copy.parray->rgsabound[0].cElements);

    VARIANT bad;
    VariantInit(&bad);
    // 0x0FFF is the VT_TYPEMASK value and names no base type, so both copy and clear reject it.
    bad.vt = 0x0FFF;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&copy, &bad));
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&bad));

    // bad is left out because VariantClear refuses it; the other three must end VT_EMPTY.
    for (VARIANT* v : {&text, &copy, &array}) {
        EXPECT_EQ(S_OK, VariantClear(v));
        EXPECT_EQ(VT_EMPTY, v->vt);
    }
}

// While fail is in scope, BSTR allocation is expected to fail; the copy must then report
// E_OUTOFMEMORY and leave dest empty.
TEST(Variant, CopyFailsCleanlyWithoutMemory) {
    VARIANT text = Text(u"abc");
    VARIANT copy;
    VariantInit(&copy);
    {
        comrt::testing::ScopedBstrAllocationFailure fail;
        EXPECT_EQ(E_OUTOFMEMORY, VariantCopy(&copy, &text));
        EXPECT_EQ(VT_EMPTY, copy.vt);
    }
    VariantClear(&text);
}

// Under the same failure, the ATL wrappers cannot return an HRESULT from a constructor, so they
// throw a CAtlException that carries E_OUTOFMEMORY.
TEST(Variant, AtlWrappersThrowAtlException) {
    comrt::testing::ScopedBstrAllocationFailure fail;
    bool caught = false;
    try {
        CComVariant v(u"needs memory");
    } catch (const ATL::CAtlException& e) {
        caught = static_cast<HRESULT>(e) == E_OUTOFMEMORY;
    }
    EXPECT_TRUE(caught);
    EXPECT_THROW(CComBSTR(u"x"), ATL::CAtlException);
}

}  // namespace
