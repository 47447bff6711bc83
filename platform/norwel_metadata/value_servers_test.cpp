/*
 * Checks the value servers through COM: every served class is created by its class id, answers
 * IDispatch, and refuses interfaces of other servers and aggregation. Value objects built from the
 * NORWEL_VALUE_CLASSES list keep each component per object. OptionalString hands out fresh copies
 * of its text, counts a null text as a value, and reports a failed string allocation as
 * E_OUTOFMEMORY. Object creation and the call counter come from the ServerTest fixture.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/com/testing/bstr_allocation_failure.h"
#include "platform/norwel_metadata/testing/server_test_support.h"

namespace NorwelMetadataServers::testing {
namespace {

using ValueServersTest = ServerTest;

// One server to check: the name labels failures through SCOPED_TRACE, and the class id and
// interface id are passed to CoCreateInstance.
struct ServedClass {
    const char* name;
    CLSID clsid;
    IID iid;
};

// Every class from the NORWEL_VALUE_CLASSES list, with OptionalString and Metadata added after
// them.
std::vector<ServedClass> ServedClasses() {
    std::vector<ServedClass> classes;
// Ignores the Components, iid and clsid arguments and pastes the class name into CLSID_Class and
// IID_IClass instead.
#define NORWEL_SERVED_VALUE_CLASS(Class, Components, iid, clsid)                                   \
    classes.push_back({#Class, CLSID_##Class, IID_I##Class});
    NORWEL_VALUE_CLASSES(NORWEL_SERVED_VALUE_CLASS)
#undef NORWEL_SERVED_VALUE_CLASS
    classes.push_back({"OptionalString", CLSID_OptionalString, IID_IOptionalString});
    classes.push_back({"Metadata", CLSID_Metadata, IID_IMetadata});
    return classes;
}

TEST_F(ValueServersTest, EveryClassIsCreatedByItsClassId) {
    for (const ServedClass& served : ServedClasses()) {
        SCOPED_TRACE(served.name);
        // Resets the count so that the check below sees only this class's creation.
        ResetCallCount();
        IUnknown* object = nullptr;
        ASSERT_EQ(CoCreateInstance(served.clsid, nullptr, CLSCTX_ALL, served.iid,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(CallCount(), 1u);  // creation is one call, whatever the object builds inside
        IDispatch* dispatch = nullptr;
        // Every served object must also answer IDispatch; the interface is released at once when
        // it is given.
        EXPECT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
        if (dispatch != nullptr) dispatch->Release();
        object->Release();

        // Another server's interface is refused; so is aggregation.
        object = reinterpret_cast<IUnknown*>(&object);
        // Metadata's interface for every server except Metadata, which gets IRangeInt, so the
        // requested interface is never the class's own.
        const IID& foreign = served.iid == IID_IMetadata ? IID_IRangeInt : IID_IMetadata;
        EXPECT_EQ(CoCreateInstance(served.clsid, nullptr, CLSCTX_ALL, foreign,
                                   reinterpret_cast<void**>(&object)),
                  E_NOINTERFACE);
        // The out pointer was set to a non-null address beforehand, so this checks that the
        // refusal writes null rather than leaving it untouched.
        EXPECT_EQ(object, nullptr);
        // Any non-null outer pointer asks for aggregation; it is not a real object, so the server
        // must refuse without calling into it.
        IUnknown* outer = reinterpret_cast<IUnknown*>(&object);
        EXPECT_EQ(CoCreateInstance(served.clsid, outer, CLSCTX_ALL, served.iid,
                                   reinterpret_cast<void**>(&object)),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(object, nullptr);
    }
}

// Sets component i of a new object to i + 0.5 (ints: i + 1), reads all back,
// and checks that a second object keeps its own values.
#define NORWEL_SET_COMPONENT(Type, Name)                                                           \
    EXPECT_EQ(object->put_##Name(static_cast<Type>(index + 1.5)), S_OK) << #Name;                  \
    ++index;
// Reads each component back in the same order, so index matches the set pass: the second component
// (index 1) reads 2.5 as a double and 2 as an int. The untouched object must still hold Type{},
// and a null out pointer gives E_POINTER.
#define NORWEL_CHECK_COMPONENT(Type, Name)                                                         \
    {                                                                                              \
        Type read{};                                                                               \
        EXPECT_EQ(object->get_##Name(&read), S_OK) << #Name;                                       \
        EXPECT_EQ(read, static_cast<Type>(index + 1.5)) << #Name;                                  \
        EXPECT_EQ(other->get_##Name(&read), S_OK) << #Name;                                        \
        EXPECT_EQ(read, Type{}) << #Name;                                                          \
        EXPECT_EQ(object->get_##Name(nullptr), E_POINTER) << #Name;                                \
        ++index;                                                                                   \
    }
// Components is itself a list macro over (Type, Name) pairs; it is expanded once to set and, after
// index is reset, once to check.
#define NORWEL_CHECK_VALUE_CLASS(Class, Components, iid, clsid)                                    \
    {                                                                                              \
        SCOPED_TRACE(#Class);                                                                      \
        auto object = Create<I##Class>(CLSID_##Class);                                             \
        auto other = Create<I##Class>(CLSID_##Class);                                              \
        ASSERT_TRUE(object&& other);                                                               \
        int index = 0;                                                                             \
        Components(NORWEL_SET_COMPONENT) index = 0;                                                \
        Components(NORWEL_CHECK_COMPONENT)                                                         \
    }

// Expands one scoped block per value class, each with its own pair of objects.
TEST_F(ValueServersTest,
       ValueObjectsKeepTheirComponents){NORWEL_VALUE_CLASSES(NORWEL_CHECK_VALUE_CLASS)}

#undef NORWEL_CHECK_VALUE_CLASS
#undef NORWEL_CHECK_COMPONENT
#undef NORWEL_SET_COMPONENT

TEST_F(ValueServersTest, OptionalStringCopiesWholeTexts) {
    auto optional = Create<IOptionalString>(CLSID_OptionalString);
    // Seven is neither VARIANT_TRUE nor VARIANT_FALSE, so the check sees a value that was really
    // written.
    VARIANT_BOOL hasValue = 7;
    ASSERT_EQ(optional->get_HasValue(&hasValue), S_OK);
    EXPECT_EQ(hasValue, VARIANT_FALSE);
    // A non-null address beforehand shows that a fresh object writes null for its missing text and
    // still succeeds.
    BSTR value = reinterpret_cast<BSTR>(&hasValue);
    ASSERT_EQ(optional->get_Value(&value), S_OK);
    EXPECT_EQ(value, nullptr);

    BSTR given = Probe<BSTR>::Make(3);  // holds a NUL in the middle
    ASSERT_EQ(optional->put_Value(given), S_OK);
    BSTR first = nullptr;
    BSTR second = nullptr;
    ASSERT_EQ(optional->get_Value(&first), S_OK);
    ASSERT_EQ(optional->get_Value(&second), S_OK);
    // Each get returns a new string: neither the caller's nor the previous result, so the caller
    // owns and frees all three.
    EXPECT_NE(first, given);
    EXPECT_NE(first, second);
    // The texts are compared by their Probe description rather than by pointer, since the
    // allocations differ.
    EXPECT_EQ(Probe<BSTR>::Describe(first), Probe<BSTR>::Describe(given));
    SysFreeString(given);
    SysFreeString(first);
    SysFreeString(second);
    ASSERT_EQ(optional->get_HasValue(&hasValue), S_OK);
    // HasValue stays true after the caller freed its strings, so the object keeps a copy of its
    // own.
    EXPECT_EQ(hasValue, VARIANT_TRUE);

    // A null text is a value too.
    ASSERT_EQ(optional->put_Value(nullptr), S_OK);
    // Storing null sets HasValue as well, so HasValue tracks whether a value was put, not whether
    // the text is null.
    ASSERT_EQ(optional->get_HasValue(&hasValue), S_OK);
    EXPECT_EQ(hasValue, VARIANT_TRUE);
    value = reinterpret_cast<BSTR>(&hasValue);
    ASSERT_EQ(optional->get_Value(&value), S_OK);
    EXPECT_EQ(value, nullptr);

    // Both getters refuse a null out pointer.
    EXPECT_EQ(optional->get_HasValue(nullptr), E_POINTER);
    EXPECT_EQ(optional->get_Value(nullptr), E_POINTER);
}

TEST_F(ValueServersTest, FailedAllocationIsAnErrorCodeNotAnException) {
    auto optional = Create<IOptionalString>(CLSID_OptionalString);
    ATL::CComBSTR text(u"Brontal");
    ASSERT_EQ(optional->put_Value(text), S_OK);
    BSTR value = nullptr;
    {
        // For this scope, BSTR allocations fail; the getter must return E_OUTOFMEMORY instead of
        // throwing.
        comrt::testing::ScopedBstrAllocationFailure noMoreBstrs;
        EXPECT_EQ(optional->get_Value(&value), E_OUTOFMEMORY);
    }
    // The failed get leaves the caller's pointer null.
    EXPECT_EQ(value, nullptr);
}

}  // namespace
}  // namespace NorwelMetadataServers::testing
