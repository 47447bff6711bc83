/*
 * Tests the converters: round trips through the value objects, the error codes for null objects,
 * and cleanup when a server call fails. Failure injection runs each converter once cleanly to
 * count its server calls, then fails each counted call in turn and compares live object and BSTR
 * counts before and after. CountingOptional is the test's own ATL object whose getters count calls
 * and return configurable HRESULTs; it checks which calls ValueOr makes and that output written by
 * a failing call is freed.
 */
#include "metadata/value_converters.h"

#include <gtest/gtest.h>

#include <functional>

#include "com_helpers/com_initializer.h"
#include "com_helpers/com_method.h"
#include "com_helpers/hresult.h"
#include "platform/com/testing/leak_check.h"
#include "platform/norwel_metadata/testing/server_call_control.h"

namespace {

using namespace Norwel::MetadataLib;
using namespace Norwel::MetadataLib::Conversion::Com;

class Converters : public testing::Test {
protected:
    // A test that stops midway can leave a planned failure set; cancelling here keeps it from
    // hitting the next test.
    void TearDown() override { NorwelMetadataServers::CancelFailure(); }
    Norwel::ComInitializer apartment_{COINIT_MULTITHREADED};
};

template <class Optional>
auto Held(const ATL::CComPtr<Optional>& optional) {
    // gtest's ASSERT_* cannot be used in a function that returns a value, so these are EXPECTs and
    // the inner interface is fetched either way.
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(S_OK, optional->get_HasValue(&has));
    EXPECT_EQ(VARIANT_TRUE, has);
    return Norwel::ComMethod(optional, &Optional::get_Value).GetInterface();
}

// The overload is picked by the getter's out-parameter type, double* or int*.
template <class I>
double Read(I* object, HRESULT (I::*getter)(double*)) {
    return Norwel::ComMethod(object, getter).GetDouble();
}
template <class I>
int Read(I* object, HRESULT (I::*getter)(int*)) {
    return Norwel::ComMethod(object, getter).GetInt();
}

TEST_F(Converters, ValuesReadBackInPropertyOrder) {
    // Each round trip creates the object through its setters and reads it back through its
    // getters.
    EXPECT_EQ((Size2DInt{640, 480}), ToSize2DInt(CreateSize2DInt({640, 480})));
    EXPECT_EQ((Size2DFloat{1.5, -2.5}), ToSize2DFloat(CreateSize2DFloat({1.5, -2.5})));

    auto rectInt = CreateRectangleInt({1, 2, 3, 4});
    EXPECT_EQ(1, Read(rectInt.p, &IRectangleInt::get_Left));
    EXPECT_EQ(2, Read(rectInt.p, &IRectangleInt::get_Top));
    EXPECT_EQ(3, Read(rectInt.p, &IRectangleInt::get_Right));
    EXPECT_EQ(4, Read(rectInt.p, &IRectangleInt::get_Bottom));

    auto range = CreateRangeInt(-5, 7);
    EXPECT_EQ(-5, Read(range.p, &IRangeInt::get_Begin));
    EXPECT_EQ(7, Read(range.p, &IRangeInt::get_End));

    auto v3 = CreateFloatVector3D({1, 2, 3});
    EXPECT_EQ(3.0, Read(v3.p, &IFloatVector3D::get_Z));

    // Held unwraps optional-wrapped values before the inner getters are read.
    auto rect = Held(CreateRectangleFloat({0, 0, 1, 1}));
    EXPECT_EQ(0.0, Read(rect.p, &IRectangleFloat::get_Left));
    EXPECT_EQ(0.0, Read(rect.p, &IRectangleFloat::get_Top));
    EXPECT_EQ(1.0, Read(rect.p, &IRectangleFloat::get_Right));
    EXPECT_EQ(1.0, Read(rect.p, &IRectangleFloat::get_Bottom));

    auto v2 = Held(CreateFloatVector2D({0.25, 0.5}));
    EXPECT_EQ(0.5, Read(v2.p, &IFloatVector2D::get_Y));
    EXPECT_EQ((Size2DFloat{3, 4}), ToSize2DFloat(Held(CreateOptionalSize2DFloat({3, 4}))));
    auto rf = Held(CreateOptionalRangeFloat({10, 20}));
    EXPECT_EQ(20.0, Read(rf.p, &IRangeFloat::get_End));
    auto m = Held(CreateTransformationMatrix2D({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(2.0, Read(m.p, &ITransformationMatrix2D::get_M12));
    EXPECT_EQ(6.0, Read(m.p, &ITransformationMatrix2D::get_OffsetY));

    auto text = CreateOptionalString("Brontal");
    // A present text wins over the default.
    EXPECT_EQ("Brontal", ValueOr(text, "default"));
}

TEST_F(Converters, NullObjectsAreRefusedWithTheirCodes) {
    struct Case {
        std::function<void()> call;
        HRESULT code;
        std::u16string description;
    };
    // Each case gives the call, its HRESULT and the exact description text; ToSize2DInt is the
    // only one expecting E_INVALIDARG.
    const Case cases[] = {
        {[] { ToSize2DInt(nullptr); }, E_INVALIDARG, u"null ISize2DInt"},
        {[] { ToSize2DFloat(nullptr); }, E_POINTER, u"null ISize2DFloat"},
        {[] { ValueOr(static_cast<IOptionalFloat*>(nullptr), 1.0); }, E_POINTER,
         u"null IOptionalFloat"},
        {[] { ValueOr(static_cast<IOptionalString*>(nullptr), "d"); }, E_POINTER,
         u"null IOptionalString"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returns normally.
            ADD_FAILURE() << "no exception";
        } catch (const Norwel::HResultException& e) {
            EXPECT_EQ(c.code, e.Code());
            EXPECT_EQ(c.description, e.Description());
        }
    }
}

// Every server call a converter makes fails in turn: the converter throws and
// leaves no object or BSTR alive.
TEST_F(Converters, FailingEachServerCallInTurn) {
    // Each entry makes one converter run. The last three also read the created object back, so
    // read calls are failed as well as creation calls.
    const std::function<void()> converters[] = {
        [] {
            CreateSize2DInt({1, 2});
        },
        [] {
            CreateSize2DFloat({1, 2});
        },
        [] {
            CreateRectangleInt({1, 2, 3, 4});
        },
        [] { CreateRangeInt(1, 2); },
        [] {
            CreateFloatVector3D({1, 2, 3});
        },
        [] {
            CreateFloatVector2D({1, 2});
        },
        [] {
            CreateRectangleFloat({1, 2, 3, 4});
        },
        [] {
            CreateOptionalSize2DFloat({1, 2});
        },
        [] {
            CreateTransformationMatrix2D({1, 2, 3, 4, 5, 6});
        },
        [] {
            CreateOptionalRangeFloat({1, 2});
        },
        [] { CreateOptionalString("text"); },
        [] {
            ToSize2DInt(CreateSize2DInt({1, 2}));
        },
        [] {
            ToSize2DFloat(CreateSize2DFloat({1, 2}));
        },
        [] { ValueOr(CreateOptionalString("x"), "d"); },
    };
    for (std::size_t i = 0; i < std::size(converters); ++i) {
        NorwelMetadataServers::ResetCallCount();
        // A clean run first, which counts the server calls this converter makes.
        converters[i]();
        const std::uint64_t calls = NorwelMetadataServers::CallCount();
        // With no calls there would be nothing to fail, so the count must be positive.
        ASSERT_GT(calls, 0u) << i;
        for (auto point : {NorwelMetadataServers::FailurePoint::BeforeWork,
                           NorwelMetadataServers::FailurePoint::AfterWork}) {
            // Fails call k (1-based) of the next run, for every k up to the clean count and at
            // both failure points.
            for (std::uint64_t k = 1; k <= calls; ++k) {
                // Counts taken before the run, so any object or BSTR left alive by the failing run
                // shows up as a difference.
                const long objects = comrt::LiveObjectCount();
                const long bstrs = comrt::LiveBstrCount();
                NorwelMetadataServers::FailCall(k, E_ACCESSDENIED, u"planned failure", point);
                try {
                    converters[i]();
                    ADD_FAILURE() << "converter " << i << " call " << k << ": no exception";
                } catch (const Norwel::HResultException& e) {
                    EXPECT_EQ(E_ACCESSDENIED, e.Code());
                    // The source shows the thrown exception carries the planned server error, not
                    // an error made up by the converter.
                    EXPECT_EQ(u"NorwelMetadataServers", e.Source());
                }
                // Cleared each round, so the next FailCall sets the only pending failure.
                NorwelMetadataServers::CancelFailure();
                EXPECT_EQ(objects, comrt::LiveObjectCount()) << "converter " << i << " call " << k;
                EXPECT_EQ(bstrs, comrt::LiveBstrCount()) << "converter " << i << " call " << k;
            }
        }
    }
}

// An optional value of the test's own that counts calls and can fail.
template <class I>
class CountingOptional : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                         public ATL::IDispatchImpl<I> {
public:
    using ComInterfaces = ATL::InterfaceList<I, IDispatch>;
    using T = typename I::ValueType;

    // Counts the call and writes the output before returning the configured HRESULT, so even a
    // failing call leaves output for the caller to free.
    HRESULT get_HasValue(VARIANT_BOOL* has) override {
        ++calls;
        *has = hasValue;
        return failHasValue;
    }
    HRESULT get_Value(T* out) override {
        ++calls;
        // BSTR outputs are fresh copies owned by the caller; a null value stays null.
        if constexpr (std::is_same_v<T, BSTR>)
            *out = value == nullptr ? nullptr : SysAllocString(value);
        else
            *out = value;
        return failValue;
    }
    HRESULT put_Value(T) override { return E_NOTIMPL; }

    int calls = 0;
    VARIANT_BOOL hasValue = VARIANT_FALSE;
    // For BSTR this pointer is borrowed: the object hands out copies and never frees it.
    T value{};
    HRESULT failHasValue = S_OK;
    HRESULT failValue = S_OK;
};

template <class I>
ATL::CComPtr<ATL::CComObject<CountingOptional<I>>> MakeCounting() {
    ATL::CComObject<CountingOptional<I>>* created = nullptr;
    // CreateInstance returns the object with a reference count of 0. The CComPtr takes the first
    // reference, and releasing it destroys the object.
    EXPECT_EQ(S_OK, ATL::CComObject<CountingOptional<I>>::CreateInstance(&created));
    return ATL::CComPtr<ATL::CComObject<CountingOptional<I>>>(created);
}

TEST_F(Converters, ValueOrCalls) {
    auto noValue = MakeCounting<IOptionalFloat>();
    noValue->value = 9.0;
    EXPECT_EQ(1.5, ValueOr(noValue.p, 1.5));
    EXPECT_EQ(1, noValue->calls);  // get_Value is never asked

    auto present = MakeCounting<IOptionalFloat>();
    present->hasValue = VARIANT_TRUE;
    present->value = 9.0;
    EXPECT_EQ(9.0, ValueOr(present.p, 1.5));
    // One call for get_HasValue and one for get_Value.
    EXPECT_EQ(2, present->calls);

    auto flag = MakeCounting<IOptionalBool>();
    flag->hasValue = VARIANT_TRUE;
    flag->value = 1;  // any non-zero VARIANT_BOOL is true
    EXPECT_TRUE(ValueOr(flag.p, false));

    auto nullText = MakeCounting<IOptionalString>();
    nullText->hasValue = VARIANT_TRUE;
    EXPECT_EQ("", ValueOr(nullText.p, "default"));  // held null text: empty, not the default

    auto failing = MakeCounting<IOptionalFloat>();
    failing->failHasValue = E_FAIL;
    // A failing get_HasValue throws rather than returning the default.
    EXPECT_THROW(ValueOr(failing.p, 0.0), Norwel::HResultException);
}

TEST_F(Converters, GetStringFreesWhatAFailingCallWrote) {
    ATL::CComBSTR text(u"written, then failed");
    auto failing = MakeCounting<IOptionalString>();
    failing->hasValue = VARIANT_TRUE;
    // The object borrows text's buffer.
    failing->value = text;
    failing->failValue = E_FAIL;
    const long bstrs = comrt::LiveBstrCount();
    // get_Value allocates a copy and then fails. GetString and ValueOr must both free that copy,
    // which the unchanged BSTR count checks.
    EXPECT_THROW(Norwel::ComMethod(failing, &IOptionalString::get_Value).GetString(),
                 Norwel::HResultException);
    EXPECT_THROW(ValueOr(failing.p, "d"), Norwel::HResultException);
    EXPECT_EQ(bstrs, comrt::LiveBstrCount());
    failing->value = nullptr;
}

TEST_F(Converters, ComMethodRefusesNullObjects) {
    IFloatVector2D* none = nullptr;
    try {
        // A null object fails with E_POINTER before any call is made.
        Norwel::ComMethod(none, &IFloatVector2D::get_X).GetDouble();
        ADD_FAILURE();
    } catch (const Norwel::HResultException& e) {
        EXPECT_EQ(E_POINTER, e.Code());
    }
    auto empty = MakeCounting<IOptionalFloatVector2D>();
    empty->hasValue = VARIANT_TRUE;
    // value{} leaves the interface null, so get_Value succeeds with null. GetInterface passes the
    // null through, while GetRequiredInterface throws.
    EXPECT_EQ(nullptr, Norwel::ComMethod(empty, &IOptionalFloatVector2D::get_Value).GetInterface());
    EXPECT_THROW(
        Norwel::ComMethod(empty, &IOptionalFloatVector2D::get_Value).GetRequiredInterface(),
        Norwel::HResultException);
}

}  // namespace
