/*
 * Exercises the SAFEARRAY functions through gtest: a double vector's metadata, element writes,
 * locking and destruction; two-dimensional bounds and element layout; copying and freeing of BSTR
 * and VARIANT elements; and refusal of a descriptor built on the stack. The leak-check include
 * also fails a test that leaves arrays, BSTRs or COM objects alive, so each test destroys every
 * array it creates.
 */
#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include "platform/com/atl.h"
#include "platform/com/testing/leak_check.h"

namespace {

TEST(SafeArray, VectorOfDoubles) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_R8, 0, 4);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1u, SafeArrayGetDim(a));
    // VT_R8 elements are 8-byte doubles, and lower bound 0 with count 4 gives an upper bound of 3.
    EXPECT_EQ(8u, SafeArrayGetElemsize(a));
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(S_OK, SafeArrayGetVartype(a, &vt));
    EXPECT_EQ(VT_R8, vt);
    LONG lower = -1, upper = -1;
    EXPECT_EQ(S_OK, SafeArrayGetLBound(a, 1, &lower));
    EXPECT_EQ(S_OK, SafeArrayGetUBound(a, 1, &upper));
    EXPECT_EQ(0, lower);
    EXPECT_EQ(3, upper);
    // A vector has only dimension 1, so dimension 2 is out of range.
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(a, 2, &lower));

    for (LONG i = 0; i < 4; ++i) {
        // Element i gets i * 1.5, so index 3 holds 4.5, which is read back through the raw data
        // below.
        const double value = i * 1.5;
        EXPECT_EQ(S_OK, SafeArrayPutElement(a, &i, &value));
    }
    const LONG outside = 4;
    const double value = 0;
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(a, &outside, &value));

    void* data = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(a, &data));
    EXPECT_EQ(4.5, static_cast<double*>(data)[3]);
    // AccessData holds a lock, so destroying now must fail; UnaccessData drops that lock, and a
    // further Unlock finds none left.
    EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(a));
    EXPECT_EQ(S_OK, SafeArrayUnaccessData(a));
    EXPECT_EQ(E_UNEXPECTED, SafeArrayUnlock(a));
    EXPECT_EQ(S_OK, SafeArrayDestroy(a));
    EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
}

TEST(SafeArray, BoundsAndDimensions) {
    // Dimension 1 spans indices 1..2 and dimension 2 spans -1..1.
    const SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}};  // leftmost first
    SAFEARRAY* a = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(nullptr, a);
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(a, 1, &lower);
    SafeArrayGetUBound(a, 1, &upper);
    EXPECT_EQ(1, lower);
    EXPECT_EQ(2, upper);
    SafeArrayGetLBound(a, 2, &lower);
    SafeArrayGetUBound(a, 2, &upper);
    EXPECT_EQ(-1, lower);
    EXPECT_EQ(1, upper);
    // rgsabound[0] is the last dimension given, the one with 3 elements.
    EXPECT_EQ(3u, a->rgsabound[0].cElements);  // stored in reverse order
    // The first index varies fastest.
    const LONG at[] = {2, -1};
    const LONG value = 9;
    EXPECT_EQ(S_OK, SafeArrayPutElement(a, at, &value));
    // For (2, -1) the flat offset is (2 - 1) + (-1 - -1) * 2 = 1, since the first dimension has 2
    // elements.
    EXPECT_EQ(9, static_cast<LONG*>(a->pvData)[1]);
    EXPECT_EQ(S_OK, SafeArrayDestroy(a));

    // Zero dimensions and a VT_EMPTY element type must both yield null.
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 0, bounds));
    EXPECT_EQ(nullptr, SafeArrayCreateVector(VT_EMPTY, 0, 1));
    // Three dimensions of 0xFFFFFFFF doubles give a total size that cannot be allocated, so
    // creation must return null.
    const SAFEARRAYBOUND huge[] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(nullptr, SafeArrayCreate(VT_R8, 3, huge));
}

TEST(SafeArray, OwnedElementsAreCopiedAndFreed) {
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ATL::CComBSTR hello(u"hello");
    const LONG zero = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(texts, &zero, hello.m_str));
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(texts, &zero, &out));
    // Get hands out a new BSTR that the caller frees, while the array keeps its own copy.
    EXPECT_NE(hello.m_str, out);
    EXPECT_EQ(u"hello", std::u16string(out));
    SysFreeString(out);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(texts, &copy));
    BSTR* copied = static_cast<BSTR*>(copy->pvData);
    EXPECT_EQ(u"hello", std::u16string(copied[0]));
    // Element 1 was never put, so it is a null BSTR in the copy too.
    EXPECT_EQ(nullptr, copied[1]);

    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ATL::CComVariant v(u"inside");
    ASSERT_EQ(S_OK, SafeArrayPutElement(variants, &zero, &v));

    // Destroying the three arrays must lower the live count by exactly three.
    const long before = comrt::LiveSafeArrayCount();
    EXPECT_EQ(S_OK, SafeArrayDestroy(texts));
    EXPECT_EQ(S_OK, SafeArrayDestroy(copy));
    EXPECT_EQ(S_OK, SafeArrayDestroy(variants));
    EXPECT_EQ(before - 3, comrt::LiveSafeArrayCount());
}

TEST(SafeArray, ForeignDescriptorIsNotTouched) {
    // A zeroed descriptor marked FADF_STATIC and without FADF_HAVEVARTYPE; both calls must refuse
    // it with E_INVALIDARG.
    SAFEARRAY onStack{};
    onStack.cDims = 1;
    onStack.fFeatures = FADF_STATIC;
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(E_INVALIDARG, SafeArrayGetVartype(&onStack, &vt));
    EXPECT_EQ(E_INVALIDARG, SafeArrayDestroy(&onStack));
}

}  // namespace
