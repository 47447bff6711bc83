/*
 * Gives the server tests a gtest fixture that runs each test in the multithreaded apartment and,
 * at teardown, cancels any failure plan and compares live COM object and BSTR counts with those
 * taken at setup. TestOptional is a hand-written optional-value object whose getters hand out new
 * copies; tests pass it into optional properties. Probe<T> turns a property number into a distinct
 * value of each COM type and writes values as text. Value classes are covered by macro expansion
 * and optional interfaces by a partial specialization.
 */
#pragma once
// Shared by the server tests: an apartment per test with leak checks, a minimal
// optional-value object of the tests' own (so the servers are not checked against
// their own optional class), and probes that make and describe property values.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_metadata/testing/server_call_control.h"

namespace NorwelMetadataServers::testing {

using ATL::CComPtr;
using ATL::CComQIPtr;

// Every test runs in the multithreaded apartment and must leave no COM object,
// BSTR or planned failure behind.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_GE against 0 accepts S_FALSE as well as S_OK, i.e. a thread that is already
        // initialized, and the CoUninitialize in TearDown balances either result.
        ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0);
        // Counts are taken after COM is up, so only what the test itself leaves alive is reported.
        objectsBefore_ = LiveObjectCount();
        bstrsBefore_ = LiveBstrCount();
    }
    void TearDown() override {
        // Cancelling first keeps a plan that never fired from striking the next test, and clearing
        // the error info drops the thread's error object before anything is counted.
        CancelFailure();
        comrt::ClearErrorInfo();
        EXPECT_EQ(LiveObjectCount(), objectsBefore_) << "COM objects left alive";
        EXPECT_EQ(LiveBstrCount(), bstrsBefore_) << "BSTRs left alive";
        CoUninitialize();
    }

    template <class I>
    static CComPtr<I> Create(REFCLSID clsid) {
        CComPtr<I> object;
        // EXPECT is used because ASSERT macros cannot appear in a function that returns a value;
        // on failure the caller gets whatever CoCreateInstance wrote.
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, uuidof<I>(),
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        return object;
    }

    // The description and source of the thread's error object ("" when there is none).
    static std::pair<std::u16string, std::u16string> TakeErrorInfo() {
        CComPtr<IErrorInfo> info;
        // GetErrorInfo also removes the error object from the thread, so a second call finds none;
        // S_FALSE, meaning no error object, gives two empty strings.
        if (GetErrorInfo(0, &info) != S_OK || !info) return {};
        ATL::CComBSTR description, source;
        info->GetDescription(&description);
        info->GetSource(&source);
        return {std::u16string(description.View()), std::u16string(source.View())};
    }

private:
    long objectsBefore_ = 0;
    long bstrsBefore_ = 0;
};

inline bool Contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

// An optional value held by the test: has-value flag and value, owned BSTR or
// interface released on destruction.
template <class I>
class TestOptional final : public I {
public:
    using T = typename I::ValueType;

    static CComPtr<I> Make(bool hasValue, T value = T{}) {
        auto* object = new TestOptional();
        // count_ starts at 0, so wrapping the new object in the CComPtr takes its first and only
        // reference; has_ and value_ are then set through the raw pointer.
        CComPtr<I> result(object);
        object->has_ = hasValue;
        object->value_ = value;  // ownership of a BSTR or a reference passes to the object
        return result;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != uuidof<I>()) return E_NOINTERFACE;
        *object = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        // The new count is kept in a local because count_ no longer exists after delete this.
        const ULONG count = --count_;
        if (count == 0) delete this;
        return count;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT get_HasValue(VARIANT_BOOL* hasValue) override {
        *hasValue = has_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Value(T* value) override {
        // Every call hands out a new copy, either a fresh BSTR of the same length (NULs included,
        // null kept null) or an extra reference, so the caller owns what it receives, as the
        // servers' Owned expects.
        if constexpr (std::is_same_v<T, BSTR>) {
            *value = value_ == nullptr ? nullptr : SysAllocStringLen(value_, SysStringLen(value_));
        } else if constexpr (std::is_pointer_v<T>) {
            *value = value_;
            if (value_ != nullptr) value_->AddRef();
        } else {
            *value = value_;
        }
        return S_OK;
    }
    // Property<I*>::Put reads these objects only through get_HasValue and get_Value.
    HRESULT put_Value(T) override { return E_NOTIMPL; }

private:
    TestOptional() = default;
    ~TestOptional() {
        if constexpr (std::is_same_v<T, BSTR>) {
            SysFreeString(value_);
        } else if constexpr (std::is_pointer_v<T>) {
            if (value_ != nullptr) value_->Release();
        }
    }

    ULONG count_ = 0;
    bool has_ = false;
    T value_{};
};

// Probe<T>: Make(n) builds a distinct value of COM type T for property number n
// (the caller owns it; Drop frees it); Describe(v) writes a value as text.
template <class T>
struct Probe;

inline std::string Number(double v) {
    char text[32];
    // %g keeps up to six significant digits, so 3.25 prints as "3.25" and 1e7 as "1e+07".
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

template <>
struct Probe<BSTR> {
    static BSTR Make(int n) {
        // An embedded NUL checks that texts are kept whole.
        const std::u16string text = u"text" +
                                    std::u16string(1, static_cast<char16_t>(u'A' + n % 26)) +
                                    std::u16string(1, u'\0') + u"tail";
        // For n = 1 the units are t,e,x,t,B,NUL,t,a,i,l (10 units); the letter repeats every 26
        // numbers, so only n modulo 26 tells texts apart.
        return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    static void Drop(BSTR v) { SysFreeString(v); }
    static std::string Describe(BSTR v) {
        if (v == nullptr) return "null";
        std::string out = "\"";
        // Each NUL is written as the character 0 and every other unit is narrowed to char, so
        // Make(1) reads "textB0tail".
        for (UINT i = 0; i < SysStringLen(v); ++i) out += v[i] == 0 ? '0' : static_cast<char>(v[i]);
        return out + "\"";
    }
};

template <>
struct Probe<GUID> {
    static GUID Make(int n) {
        GUID g = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
        // Only Data1 depends on n, so two probes differ exactly when their n differ as DWORDs.
        g.Data1 = static_cast<DWORD>(n);
        return g;
    }
    static void Drop(GUID) {}
    static std::string Describe(GUID g) {
        // Data1, Data2 and Data3, then each of the eight Data4 bytes, are written in decimal and
        // joined by '-'.
        std::string out = std::to_string(g.Data1);
        for (unsigned part : {unsigned{g.Data2}, unsigned{g.Data3}}) {
            out += '-';
            out += std::to_string(part);
        }
        for (BYTE b : g.Data4) {
            out += '-';
            out += std::to_string(b);
        }
        return out;
    }
};

template <>
struct Probe<double> {
    static double Make(int n) { return n + 0.25; }
    static void Drop(double) {}
    static std::string Describe(double v) { return Number(v); }
};

template <>
struct Probe<int> {
    // Make(0) is -100 and Make(34) is 2, so low property numbers give negative values.
    static int Make(int n) { return 3 * n - 100; }
    static void Drop(int) {}
    static std::string Describe(int v) { return std::to_string(v); }
};

template <>
struct Probe<VARIANT_BOOL> {
    // 1 is no VARIANT_TRUE; the servers keep it as given.
    static VARIANT_BOOL Make(int n) { return n % 2 == 0 ? VARIANT_TRUE : 1; }
    static void Drop(VARIANT_BOOL) {}
    // The raw number is printed, so VARIANT_TRUE shows as -1 and the odd value as 1.
    static std::string Describe(VARIANT_BOOL v) { return std::to_string(v); }
};

// Value objects: made through the value servers, described by their components.
#define NORWEL_PROBE_SET(Type, Name) object->put_##Name(static_cast<Type>(n + index++));
#define NORWEL_PROBE_GET(Type, Name)                                                               \
    {                                                                                              \
        Type component{};                                                                          \
        EXPECT_EQ(v->get_##Name(&component), S_OK);                                                \
        out += Number(component) + ",";                                                            \
    }
// Make goes through CoCreateInstance, so the object is a real server object, and its creation and
// each put count as server calls. Components get n, n+1, n+2 and so on in list order, cast to
// their type, and the puts' results are not checked.
#define NORWEL_VALUE_PROBE(Class, Components, iid, clsid)                                          \
    template <>                                                                                    \
    struct Probe<I##Class*> {                                                                      \
        static I##Class* Make(int n) {                                                             \
            I##Class* object = nullptr;                                                            \
            EXPECT_EQ(CoCreateInstance(CLSID_##Class, nullptr, CLSCTX_ALL, IID_I##Class,           \
                                       reinterpret_cast<void**>(&object)),                         \
                      S_OK);                                                                       \
            int index = 0;                                                                         \
            Components(NORWEL_PROBE_SET) return object;                                            \
        }                                                                                          \
        static void Drop(I##Class* v) {                                                            \
            if (v != nullptr) v->Release();                                                        \
        }                                                                                          \
        static std::string Describe(I##Class* v) {                                                 \
            if (v == nullptr) return "null";                                                       \
            std::string out = #Class "(";                                                          \
            Components(NORWEL_PROBE_GET) return out + ")";                                         \
        }                                                                                          \
    };
NORWEL_VALUE_CLASSES(NORWEL_VALUE_PROBE)
#undef NORWEL_VALUE_PROBE
#undef NORWEL_PROBE_GET
#undef NORWEL_PROBE_SET

// Optional values: made as TestOptional, described as "none" or "some <value>".
template <class I>
requires requires { typename I::ValueType; }
struct Probe<I*> {
    using T = typename I::ValueType;
    static I* Make(int n) { return TestOptional<I>::Make(true, Probe<T>::Make(n)).Detach(); }
    static I* MakeEmpty() { return TestOptional<I>::Make(false).Detach(); }
    static void Drop(I* v) {
        if (v != nullptr) v->Release();
    }
    static std::string Describe(I* v) {
        if (v == nullptr) return "null";
        // 7 is neither VARIANT_FALSE nor VARIANT_TRUE, so a getter that leaves the flag unchanged
        // produces the "odd " prefix.
        VARIANT_BOOL hasValue = 7;
        EXPECT_EQ(v->get_HasValue(&hasValue), S_OK);
        if (hasValue == VARIANT_FALSE) return "none";
        T value{};
        EXPECT_EQ(v->get_Value(&value), S_OK);
        // Any non-zero flag other than VARIANT_TRUE is described as "odd"; the value is freed
        // after it is described because get_Value hands out a new copy.
        std::string out = (hasValue == VARIANT_TRUE ? "some " : "odd ") + Probe<T>::Describe(value);
        Probe<T>::Drop(value);
        return out;
    }
};

}  // namespace NorwelMetadataServers::testing

namespace NorwelMetadataServers::testing {

// Probe<I*>::Make(n), held by a smart pointer.
template <class I>
CComPtr<I> MakeOwned(int n) {
    CComPtr<I> object;
    // Attach takes over the reference that Make returns without adding one, so the pointer holds
    // exactly one.
    object.Attach(Probe<I*>::Make(n));
    return object;
}

}  // namespace NorwelMetadataServers::testing
