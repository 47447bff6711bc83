/*
 * Typed tests run the same checks against all eleven optional-value interfaces. Sample<I> supplies
 * a value for each interface, along with how to free it, compare it and recognise its zero. The
 * fixture makes one sample in SetUp and frees it in TearDown. The tests cover the HasValue flag,
 * copies and references handed out, interface answers, and reference and leak counts. String-only
 * tests cover null text, embedded NULs and BSTR allocation failure.
 */
#include "metadata/optional_value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "com_helpers/com_initializer.h"
#include "com_helpers/create_instance.h"
#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/com/testing/leak_check.h"

namespace {

using namespace Norwel::MetadataLib::Conversion::Com;

// AddRef followed by Release returns the count as it stood before the call, without changing it.
ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Per optional-value interface: a sample value, how to free it and compare it.
template <class I>
struct Sample;

template <class I, class T>
struct PlainSample {
    static void Free(T&) {}
    // This is a byte-for-byte comparison, so IsZero asks whether every byte matches a
    // value-initialised T.
    static bool Same(const T& a, const T& b) { return std::memcmp(&a, &b, sizeof(T)) == 0; }
    static bool IsZero(const T& v) { return Same(v, T{}); }
};

template <>
struct Sample<IOptionalBool> : PlainSample<IOptionalBool, VARIANT_BOOL> {
    static VARIANT_BOOL Make() { return VARIANT_TRUE; }
};
template <>
struct Sample<IOptionalInt> : PlainSample<IOptionalInt, int> {
    static int Make() { return -42; }
};
template <>
struct Sample<IOptionalFloat> : PlainSample<IOptionalFloat, double> {
    static double Make() { return 2.5; }
};
template <>
struct Sample<IOptionalDate> : PlainSample<IOptionalDate, DATE> {
    static DATE Make() { return 25569.75; }
};
template <>
struct Sample<IOptionalGuid> : PlainSample<IOptionalGuid, GUID> {
    static GUID Make() { return MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392C"); }
};
template <>
struct Sample<IOptionalString> {
    // The fixture owns this BSTR and frees it in TearDown.
    static BSTR Make() { return SysAllocString(u"sample text"); }
    static void Free(BSTR& b) {
        SysFreeString(b);
        b = nullptr;
    }
    // This compares byte length and content rather than pointers, because the getter hands out a
    // fresh copy.
    static bool Same(BSTR a, BSTR b) {
        return SysStringByteLen(a) == SysStringByteLen(b) &&
               std::memcmp(a, b, SysStringByteLen(a)) == 0;
    }
    static bool IsZero(BSTR b) { return b == nullptr; }
};

template <class Value>
struct InterfaceSample {
    // This creates a real object of the class named by Clsid(). The test below relies on it
    // starting with one reference.
    static Value* Make() {
        Value* object = nullptr;
        EXPECT_EQ(S_OK, CoCreateInstance(Clsid(), nullptr, CLSCTX_ALL, uuidof<Value>(),
                                         reinterpret_cast<void**>(&object)));
        return object;
    }
    static void Free(Value*& object) {
        if (object != nullptr) object->Release();
        object = nullptr;
    }
    // This compares pointers, because the optional object stores a reference to the same instance
    // rather than a copy.
    static bool Same(Value* a, Value* b) { return a == b; }
    static bool IsZero(Value* v) { return v == nullptr; }
    // Clsid() is specialised below for each value interface.
    static CLSID Clsid();
};
template <>
CLSID InterfaceSample<IFloatVector2D>::Clsid() {
    return CLSID_FloatVector2D;
}
template <>
CLSID InterfaceSample<IRangeFloat>::Clsid() {
    return CLSID_RangeFloat;
}
template <>
CLSID InterfaceSample<IRectangleFloat>::Clsid() {
    return CLSID_RectangleFloat;
}
template <>
CLSID InterfaceSample<ISize2DFloat>::Clsid() {
    return CLSID_Size2DFloat;
}
template <>
CLSID InterfaceSample<ITransformationMatrix2D>::Clsid() {
    return CLSID_TransformationMatrix2D;
}

template <>
struct Sample<IOptionalFloatVector2D> : InterfaceSample<IFloatVector2D> {};
template <>
struct Sample<IOptionalRangeFloat> : InterfaceSample<IRangeFloat> {};
template <>
struct Sample<IOptionalRectangleFloat> : InterfaceSample<IRectangleFloat> {};
template <>
struct Sample<IOptionalSize2DFloat> : InterfaceSample<ISize2DFloat> {};
template <>
struct Sample<IOptionalTransformationMatrix2D> : InterfaceSample<ITransformationMatrix2D> {};

template <class I>
class OptionalValue : public testing::Test {
protected:
    using T = typename I::ValueType;
    using S = Sample<I>;
    using Object = Norwel::CComObjectEx<COptionalValue<I>>;

    // apartment_ is a member, so COM is initialised before SetUp runs and is still initialised
    // while TearDown releases an interface sample.
    void SetUp() override { sample_ = S::Make(); }
    void TearDown() override { S::Free(sample_); }

    // This builds the object without setting a value, unlike CreateOptionalValue, so tests can see
    // its initial state.
    static ATL::CComPtr<I> NewEmpty() {
        Object* created = nullptr;
        EXPECT_EQ(S_OK, Object::CreateInstance(&created));
        return ATL::CComPtr<I>(created);
    }

    Norwel::ComInitializer apartment_{COINIT_MULTITHREADED};
    T sample_{};
};

using OptionalInterfaces =
    testing::Types<IOptionalBool, IOptionalInt, IOptionalFloat, IOptionalDate, IOptionalGuid,
                   IOptionalString, IOptionalFloatVector2D, IOptionalRangeFloat,
                   IOptionalRectangleFloat, IOptionalSize2DFloat, IOptionalTransformationMatrix2D>;
TYPED_TEST_SUITE(OptionalValue, OptionalInterfaces);

TYPED_TEST(OptionalValue, NewObjectHasNoValueButHandsOutItsZero) {
    ATL::CComPtr<TypeParam> object = this->NewEmpty();
    // The variable starts as 7 so that VARIANT_FALSE proves the getter wrote it.
    VARIANT_BOOL has = 7;
    EXPECT_EQ(S_OK, object->get_HasValue(&has));
    EXPECT_EQ(VARIANT_FALSE, has);
    // For plain types, value keeps the non-zero sample, so IsZero proves get_Value overwrote it.
    // For strings and interfaces, Free releases what Make created and leaves null.
    typename TypeParam::ValueType value = TestFixture::S::Make();
    TestFixture::S::Free(value);
    EXPECT_EQ(S_OK, object->get_Value(&value));
    EXPECT_TRUE(TestFixture::S::IsZero(value));
}

TYPED_TEST(OptionalValue, CreatedWithAValueHandsOutACopy) {
    ATL::CComPtr<TypeParam> object = CreateOptionalValue<TypeParam>(this->sample_);
    ASSERT_NE(nullptr, object);
    // A count of one shows that CreateOptionalValue dropped its creation reference and the
    // caller's pointer is the only one.
    EXPECT_EQ(1u, RefCount(object));
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(S_OK, object->get_HasValue(&has));
    EXPECT_EQ(VARIANT_TRUE, has);
    typename TypeParam::ValueType out{};
    EXPECT_EQ(S_OK, object->get_Value(&out));
    EXPECT_TRUE(TestFixture::S::Same(this->sample_, out));
    // The getter hands out a new BSTR copy or an added reference, so it is freed here.
    TestFixture::S::Free(out);
}

TYPED_TEST(OptionalValue, NullOutPointersChangeNothing) {
    ATL::CComPtr<TypeParam> object = CreateOptionalValue<TypeParam>(this->sample_);
    EXPECT_EQ(E_POINTER, object->get_HasValue(nullptr));
    EXPECT_EQ(E_POINTER, object->get_Value(nullptr));
    // The value is read back to show that the rejected calls left it intact.
    typename TypeParam::ValueType out{};
    EXPECT_EQ(S_OK, object->get_Value(&out));
    EXPECT_TRUE(TestFixture::S::Same(this->sample_, out));
    TestFixture::S::Free(out);
}

TYPED_TEST(OptionalValue, AnswersItsInterfacesOnly) {
    ATL::CComPtr<TypeParam> object = this->NewEmpty();
    ATL::CComPtr<IUnknown> unknown;
    ATL::CComPtr<IDispatch> dispatch;
    ATL::CComPtr<TypeParam> same;
    ATL::CComPtr<IErrorInfo> other;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    EXPECT_EQ(S_OK, object->QueryInterface(uuidof<TypeParam>(), reinterpret_cast<void**>(&same)));
    EXPECT_EQ(E_NOINTERFACE,
              object->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&other)));
    EXPECT_EQ(nullptr, other.p);
    // Four smart pointers reference the object: object, unknown, dispatch and same. The failed
    // query added none.
    EXPECT_EQ(4u, RefCount(object));
    UINT count = 9;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
}

TYPED_TEST(OptionalValue, LastReleaseFreesTheHeldValueAndTheModuleLock) {
    const long objects = comrt::LiveObjectCount();
    const long bstrs = comrt::LiveBstrCount();
    {
        ATL::CComPtr<TypeParam> object = CreateOptionalValue<TypeParam>(this->sample_);
        // Setting the value again replaces it. For a string, this frees the first copy and makes a
        // second one, so the counts below cover both the replacement and the final release.
        EXPECT_EQ(S_OK, object->put_Value(this->sample_));
    }
    EXPECT_EQ(objects, comrt::LiveObjectCount());
    EXPECT_EQ(bstrs, comrt::LiveBstrCount());
}

// The interface instances: references to the held object.
template <class I>
class OptionalObject : public OptionalValue<I> {};
using OptionalObjectInterfaces =
    testing::Types<IOptionalFloatVector2D, IOptionalRangeFloat, IOptionalRectangleFloat,
                   IOptionalSize2DFloat, IOptionalTransformationMatrix2D>;
TYPED_TEST_SUITE(OptionalObject, OptionalObjectInterfaces);

// Trace: held starts at 1, which is the fixture's reference. Creation raises it to 2, and repeated
// puts of the same pointer leave it at 2. Putting other moves the reference, leaving held at 1 and
// other at 2. Putting null drops other back to 1.
TYPED_TEST(OptionalObject, SettingTheSameObjectTwiceKeepsOneReference) {
    auto* held = this->sample_;
    ASSERT_EQ(1u, RefCount(held));
    {
        ATL::CComPtr<TypeParam> object = CreateOptionalValue<TypeParam>(held);
        EXPECT_EQ(2u, RefCount(held));
        EXPECT_EQ(S_OK, object->put_Value(held));
        EXPECT_EQ(S_OK, object->put_Value(held));
        EXPECT_EQ(2u, RefCount(held));
        auto* other = TestFixture::S::Make();
        EXPECT_EQ(S_OK, object->put_Value(other));
        EXPECT_EQ(1u, RefCount(held));  // the old one released
        EXPECT_EQ(2u, RefCount(other));
        EXPECT_EQ(S_OK, object->put_Value(nullptr));
        EXPECT_EQ(1u, RefCount(other));
        VARIANT_BOOL has = VARIANT_FALSE;
        object->get_HasValue(&has);
        // A null pointer sets the value, so HasValue stays true.
        EXPECT_EQ(VARIANT_TRUE, has);  // a null object is a value too
        TestFixture::S::Free(other);
        // held is referenced again here. When the object is last released, FinalRelease drops held
        // back to the fixture's single reference.
        EXPECT_EQ(S_OK, object->put_Value(held));
    }
    EXPECT_EQ(1u, RefCount(held));  // released with the last reference
}

// This non-typed fixture lets TEST_F use the string sample directly.
class OptionalString : public OptionalValue<IOptionalString> {};

TEST_F(OptionalString, NullTextIsAValue) {
    // A null value equals the initially null held string, so CopyIn returns early. put_Value still
    // marks the object as holding a value.
    ATL::CComPtr<IOptionalString> object = CreateOptionalValue<IOptionalString>(nullptr);
    VARIANT_BOOL has = VARIANT_FALSE;
    object->get_HasValue(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
    // out starts as non-null so that a null result proves the getter wrote it. The fixture still
    // owns sample_.
    BSTR out = sample_;
    EXPECT_EQ(S_OK, object->get_Value(&out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(OptionalString, SetterCopiesUpToTheFirstNulGetterKeepsAllBytes) {
    // The BSTR holds three characters with a NUL in the middle. SysAllocString in the setter stops
    // at that NUL, so only "a" is kept.
    ATL::CComBSTR embedded(3, u"a\0b");
    ATL::CComPtr<IOptionalString> object = CreateOptionalValue<IOptionalString>(embedded);
    ATL::CComBSTR out;
    EXPECT_EQ(S_OK, object->get_Value(&out));
    EXPECT_EQ(u"a", out.View());
    // The pointers differ, which shows that the object stored its own copy.
    EXPECT_NE(embedded.m_str, out.m_str);
}

TEST_F(OptionalString, OutOfMemoryIsAnHResultNotAnException) {
    ATL::CComPtr<IOptionalString> object = this->NewEmpty();
    {
        comrt::testing::ScopedBstrAllocationFailure fail;
        // The failed copy returns before hasValue_ is set, so the object still reports no value.
        EXPECT_EQ(E_OUTOFMEMORY, object->put_Value(sample_));
    }
    VARIANT_BOOL has = VARIANT_TRUE;
    object->get_HasValue(&has);
    EXPECT_EQ(VARIANT_FALSE, has);  // a failed set leaves the object as it was
    ASSERT_EQ(S_OK, object->put_Value(sample_));
    BSTR out = sample_;
    {
        comrt::testing::ScopedBstrAllocationFailure fail;
        // CopyOut nulls out before trying to allocate, so the caller's pointer does not keep
        // sample_ after the failure.
        EXPECT_EQ(E_OUTOFMEMORY, object->get_Value(&out));
    }
    EXPECT_EQ(nullptr, out);
    {
        comrt::testing::ScopedBstrAllocationFailure fail;
        // Object creation does not fail here; only put_Value does. CreateOptionalValue therefore
        // throws HResultException, not std::bad_alloc.
        EXPECT_THROW(CreateOptionalValue<IOptionalString>(sample_), Norwel::HResultException);
    }
}

}  // namespace
