/*
 * Exercises CreateInstance inside a multithreaded apartment held by the fixture. A registered
 * class yields objects. Each failure throws HResultException with the expected code, the
 * class-naming description and the formatted what() text. A factory that reports success without
 * an object covers the E_POINTER path, and a thread without an apartment covers
 * CO_E_NOTINITIALIZED.
 */
#include "com_helpers/create_instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "com_helpers/com_initializer.h"
#include "platform/com/testing/leak_check.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"

namespace {

using namespace NorwelMetadataLib;

constexpr CLSID CLSID_Unregistered = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
constexpr CLSID CLSID_HandsOutNothing = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1");

// Sets the out-pointer to null yet returns S_OK, the case that CreateInstance turns into
// E_POINTER.
HRESULT SucceedWithoutObject(IUnknown*, REFIID, void** object) {
    *object = nullptr;
    return S_OK;
}
const ComClassRegistration handsOutNothing{CLSID_HandsOutNothing, &SucceedWithoutObject};

class CreateInstance : public testing::Test {
protected:
    // Each fixture test runs inside this apartment, entered before the test and left after it.
    Norwel::ComInitializer apartment_{COINIT_MULTITHREADED};
};

TEST_F(CreateInstance, RegisteredClass) {
    ATL::CComPtr<IMetadata> root =
        Norwel::CreateInstance<IMetadata>(CLSID_Metadata, nullptr, CLSCTX_ALL);
    ASSERT_NE(nullptr, root);
    ATL::CComPtr<IFloatVector2D> vector =
        Norwel::CreateInstance<IFloatVector2D>(CLSID_FloatVector2D);
    EXPECT_NE(nullptr, vector);
}

TEST_F(CreateInstance, Failures) {
    struct Case {
        const char* name;
        std::function<void()> create;
        HRESULT code;
        std::string description;
    };
    const Case cases[] = {
        {"unregistered class", [] { Norwel::CreateInstance<IMetadata>(CLSID_Unregistered); },
         REGDB_E_CLASSNOTREG, "CoCreateInstance({0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0})"},
        {"metadata server absent under another id",
         [] {
             Norwel::CreateInstance<IMetadata>(CLSID_Unregistered, nullptr, CLSCTX_LOCAL_SERVER);
         },
         REGDB_E_CLASSNOTREG, "CoCreateInstance({0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0})"},
        {"unsupported interface", [] { Norwel::CreateInstance<IOptionalInt>(CLSID_Metadata); },
         E_NOINTERFACE, "CoCreateInstance({105B0615-F011-41C2-8E1F-80F9C4AC392C})"},
        {"success without an object",
         [] { Norwel::CreateInstance<IMetadata>(CLSID_HandsOutNothing); }, E_POINTER,
         "CoCreateInstance({0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.create();
            // Reached only when create returned normally, which counts as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const Norwel::HResultException& e) {
            EXPECT_EQ(c.code, e.Code());
            // The description is kept as UTF-16, so the expected ASCII text is widened unit by
            // unit before comparing.
            EXPECT_EQ(std::u16string(c.description.begin(), c.description.end()), e.Description());
            // what() starts with "HRESULT " and holds the description after ": ", whatever system
            // message lies between.
            EXPECT_EQ("HRESULT", std::string(e.what()).substr(0, 7));
            EXPECT_NE(std::string::npos, std::string(e.what()).find(": " + c.description));
        }
    }
}

TEST_F(CreateInstance, UnregisteredMetadataClassText) {
    // The text a machine without the metadata server shows, built from the class id.
    EXPECT_EQ("CoCreateInstance({105B0615-F011-41C2-8E1F-80F9C4AC392C})",
              Norwel::CreateInstanceDescription(CLSID_Metadata));
    const std::string text = Norwel::CreateInstanceDescription(CLSID_Unregistered);
    // A braced GUID is 38 characters: 32 hex digits, 4 dashes and 2 braces.
    EXPECT_EQ(38u, text.size() - std::string("CoCreateInstance()").size());
    try {
        Norwel::CreateInstance<IMetadata>(CLSID_Unregistered);
    } catch (const Norwel::HResultException& e) {
        EXPECT_STREQ("HRESULT 80040154: Class not registered: "
                     "CoCreateInstance({0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0})",
                     e.what());
    }
}

TEST(CreateInstanceOutsideApartment, FailsNotInitialised) {
    // A fresh thread has entered no apartment, unlike the fixture's thread, so creation reports
    // CO_E_NOTINITIALIZED.
    std::thread([] {
        try {
            Norwel::CreateInstance<IMetadata>(CLSID_Metadata);
            ADD_FAILURE() << "no exception";
        } catch (const Norwel::HResultException& e) {
            EXPECT_EQ(CO_E_NOTINITIALIZED, e.Code());
        }
    }).join();
}

}  // namespace
