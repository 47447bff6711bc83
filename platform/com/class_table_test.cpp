/*
 * Checks that classes registered through ComClassRegistration can be created with
 * CoCreateInstance, and that creation is refused with the expected HRESULTs. The ClassTable
 * fixture opens a multithreaded apartment before each test and closes it after. CGreeter is
 * registered once at namespace scope under CLSID_Greeter. CLSID_Absent stays unregistered except
 * while a scoped registration lives. The GuidText test checks the braced registry string form of a
 * GUID through StringFromGUID2 and CLSIDFromString.
 */
#include "platform/com/class_table.h"

#include <gtest/gtest.h>

#include "platform/com/atl.h"
#include "platform/com/guid_string.h"
#include "platform/com/testing/leak_check.h"

namespace {

struct IGreeter : IDispatch {
    NORWEL_INTERFACE_ID(IGreeter, "6B1E0C4A-5F1D-4E55-9C11-2E3A4B5C6D7E");
    virtual HRESULT get_Greeting(BSTR* text) = 0;
};

struct INotImplemented : IUnknown {
    NORWEL_INTERFACE_ID(INotImplemented, "6B1E0C4A-5F1D-4E55-9C11-2E3A4B5C6D7F");
};

// ComInterfaces lists IGreeter and IDispatch but not INotImplemented, so asking a CGreeter for
// INotImplemented gives the E_NOINTERFACE case in Refusals.
class CGreeter : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                 public ATL::IDispatchImpl<IGreeter> {
public:
    using ComInterfaces = ATL::InterfaceList<IGreeter, IDispatch>;
    HRESULT get_Greeting(BSTR* text) override {
        if (text == nullptr) return E_POINTER;
        *text = SysAllocString(u"hello");
        // SysAllocString yields null when allocation fails, so a null result is reported as
        // E_OUTOFMEMORY rather than S_OK.
        return *text == nullptr ? E_OUTOFMEMORY : S_OK;
    }
};

constexpr CLSID CLSID_Greeter = MakeGuid("6B1E0C4A-5F1D-4E55-9C11-2E3A4B5C6D80");
constexpr CLSID CLSID_Absent = MakeGuid("6B1E0C4A-5F1D-4E55-9C11-2E3A4B5C6D81");
// Built during static initialisation and kept for the whole run, so every test can create
// CLSID_Greeter.
const ComClassRegistration greeterRegistration{CLSID_Greeter, &ATL::CreateComObject<CGreeter>};

class ClassTable : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ClassTable, CreatesRegisteredClasses) {
    ATL::CComPtr<IGreeter> greeter;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Greeter, nullptr, CLSCTX_ALL, uuidof<IGreeter>(),
                                     reinterpret_cast<void**>(&greeter)));
    // At least one rather than exactly one, because other live objects may exist in the process.
    EXPECT_LE(1, comrt::LiveObjectCount());
    ATL::CComBSTR text;
    ASSERT_EQ(S_OK, greeter->get_Greeting(&text));
    EXPECT_EQ(u"hello", text.View());
    ATL::CComPtr<IGreeter> second;
    EXPECT_EQ(S_OK, second.CoCreateInstance(CLSID_Greeter));
    // Each creation builds a new object, so the two pointers must not refer to one identity.
    EXPECT_FALSE(second.IsEqualObject(greeter));
    EXPECT_TRUE(comrt::IsClassRegistered(CLSID_Greeter));
}

TEST_F(ClassTable, Refusals) {
    struct Case {
        const char* name;
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT expected;
    };
    // This object is only a non-null outer unknown for the aggregation case, which the class
    // refuses.
    ATL::CComPtr<IGreeter> outer;
    ASSERT_EQ(S_OK, outer.CoCreateInstance(CLSID_Greeter));
    const Case cases[] = {
        {"unregistered class", CLSID_Absent, nullptr, CLSCTX_ALL, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"out-of-process only", CLSID_Greeter, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"unsupported interface", CLSID_Greeter, nullptr, CLSCTX_ALL, uuidof<INotImplemented>(),
         E_NOINTERFACE},
        {"aggregation", CLSID_Greeter, outer, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases) {
        // A non-null value in advance proves that each refusal writes null to the out pointer
        // instead of leaving it untouched.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object))
            << c.name;
        EXPECT_EQ(nullptr, object) << c.name;
    }
    // A null out pointer is refused with E_POINTER before any object is created.
    EXPECT_EQ(E_POINTER,
              CoCreateInstance(CLSID_Greeter, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr));
}

TEST_F(ClassTable, ScopedRegistrationAndClassObject) {
    {
        // Registers CLSID_Absent only until this block ends, which is why it is refused in
        // Refusals and unregistered again at the end.
        const ComClassRegistration temporary{CLSID_Absent, &ATL::CreateComObject<CGreeter>};
        ATL::CComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK,
                  CoGetClassObject(CLSID_Absent, CLSCTX_INPROC_SERVER, nullptr,
                                   uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory)));
        ATL::CComPtr<IDispatch> object;
        EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch,
                                                reinterpret_cast<void**>(&object)));
    }
    EXPECT_FALSE(comrt::IsClassRegistered(CLSID_Absent));
}

TEST(GuidText, RegistryFormBothWays) {
    constexpr GUID metadata = MakeGuid("105b0615-f011-41c2-8e1f-80f9c4ac392c");
    OLECHAR text[64];
    // 39 is the 38 characters of the braced form plus the terminator, so a 38-character buffer is
    // too small and gives 0.
    ASSERT_EQ(39, StringFromGUID2(metadata, text, 64));
    EXPECT_EQ(u"{105B0615-F011-41C2-8E1F-80F9C4AC392C}", std::u16string(text));
    EXPECT_EQ(0, StringFromGUID2(metadata, text, 38));
    GUID back{};
    EXPECT_EQ(S_OK, CLSIDFromString(text, &back));
    EXPECT_TRUE(back == metadata);
    // A missing closing brace or missing braces are both refused; only the full braced form
    // parses.
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(u"{105B0615-F011-41C2-8E1F-80F9C4AC392C", &back));
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(u"105B0615-F011-41C2-8E1F-80F9C4AC392C", &back));
}

}  // namespace
