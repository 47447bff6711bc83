/*
 * Registers two minor versions, 1.0 and 1.2, of one described type library and checks how the COM
 * type-information functions read it back. Describe builds the library content: an enum, an alias
 * of VT_UI2 and a dispatch interface with six functions. The two global registrations hand that
 * content over under minor versions 0 and 2. The fixture loads the library and the interface's
 * ITypeInfo through LoadRegTypeLib and GetTypeInfoOfGuid, and releases them after each test. The
 * tests cover how parameters resolve to variant codes, name lookup, which version gets chosen, and
 * TypeInfoHolder.
 */
#include "platform/com/type_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// kLib names the library, and the other three name types inside it; the tests find types only
// through these ids.
constexpr GUID kLib = MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7A80");
constexpr GUID kEvents = MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7A81");
constexpr GUID kMode = MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7A82");
constexpr GUID kCount = MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7A83");

// Only the version and the name depend on minor, so any registered version answers the same member
// queries. An enum parameter is expected to resolve to VT_I4 and the Count alias to its VT_UI2.
comrt::TypeLibDescription Describe(WORD minor) {
    comrt::TypeLibDescription lib;
    lib.libid = kLib;
    lib.major = 1;
    lib.minor = minor;
    comrt::TypeInfoDescription mode{kMode, u"Mode", TKIND_ENUM, {}, {}};
    comrt::TypeInfoDescription count{kCount, u"Count", TKIND_ALIAS, {}, comrt::Type(VT_UI2)};
    comrt::TypeInfoDescription events{kEvents, u"IEvents", TKIND_DISPATCH, {}, {}};
    using comrt::ParameterDescription;
    // Functions 1 to 5 are expected to come back as stdcall with a void return, since the cases
    // expect those values. Function 5 has nine parameters, and case 5 expects GetFuncInfoFromId to
    // reject it with E_INVALIDARG.
    events.functions = {
        {1,
         u"Scalars",
         {ParameterDescription{u"a", comrt::Type(VT_I4)},
          ParameterDescription{u"b", comrt::Type(VT_BSTR)}}},
        {2, u"ByReference", {ParameterDescription{u"out", comrt::PointerTo(VT_R8)}}},
        {3, u"Arrays", {ParameterDescription{u"values", comrt::SafeArrayOf(VT_R4)}}},
        {4,
         u"UserTypes",
         {ParameterDescription{u"mode", comrt::UserType(kMode)},
          ParameterDescription{u"count", comrt::UserType(kCount)},
          ParameterDescription{u"modeOut", comrt::PointerToUserType(kMode)}}},
        {5, u"Nine",
         std::vector<ParameterDescription>(9, ParameterDescription{u"p", comrt::Type(VT_I4)})},
        {6, u"Result", {}, comrt::Type(VT_HRESULT), CC_CDECL},
    };
    lib.types = {mode, count, events};
    // The minor version shows in the name, so the tests see which one was loaded.
    lib.name = u"Lib1." + std::u16string(1, static_cast<char16_t>(u'0' + minor));
    return lib;
}
// With two minor versions registered under major 1, the load test can check which one is chosen.
const comrt::TypeLibRegistration version10{[] { return Describe(0); }};
const comrt::TypeLibRegistration version12{[] { return Describe(2); }};

class TypeInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture asks for 1.0. The version test expects that request to be answered by 1.2.
        ASSERT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, &library_), S_OK);
        ASSERT_EQ(library_->GetTypeInfoOfGuid(kEvents, &events_), S_OK);
    }
    void TearDown() override {
        events_->Release();
        library_->Release();
    }
    ITypeLib* library_ = nullptr;
    ITypeInfo* events_ = nullptr;
};

TEST_F(TypeInfoTest, FunctionInfoResolvesEveryParameterToAVariantCode) {
    // Each row gives a dispid, the expected HRESULT, and, on success, the variant codes of the
    // parameters, the return code and the calling convention. A double passed by reference becomes
    // VT_R8|VT_BYREF, a SAFEARRAY of floats becomes VT_R4|VT_ARRAY, and a pointer to the enum
    // becomes VT_I4|VT_BYREF. Dispid 7 is not declared, so it fails with DISP_E_MEMBERNOTFOUND.
    const struct {
        DISPID id;
        HRESULT hr;
        std::vector<VARTYPE> params;
        VARTYPE result;
        CALLCONV cc;
    } cases[] = {
        {1, S_OK, {VT_I4, VT_BSTR}, VT_VOID, CC_STDCALL},
        {2, S_OK, {VARTYPE(VT_R8 | VT_BYREF)}, VT_VOID, CC_STDCALL},
        {3, S_OK, {VARTYPE(VT_R4 | VT_ARRAY)}, VT_VOID, CC_STDCALL},
        {4, S_OK, {VT_I4, VT_UI2, VARTYPE(VT_I4 | VT_BYREF)}, VT_VOID, CC_STDCALL},
        {5, E_INVALIDARG, {}, VT_EMPTY, CC_STDCALL},
        {6, S_OK, {}, VT_HRESULT, CC_CDECL},
        {7, DISP_E_MEMBERNOTFOUND, {}, VT_EMPTY, CC_STDCALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        comrt::FuncInfo info;
        ASSERT_EQ(comrt::GetFuncInfoFromId(events_, c.id, info), c.hr);
        // For a failing case only the code is checked; info is not looked at.
        if (FAILED(c.hr)) continue;
        EXPECT_EQ(info.cc, c.cc);
        EXPECT_EQ(info.vtReturn, c.result);
        ASSERT_EQ(info.nParams, static_cast<SHORT>(c.params.size()));
        for (std::size_t p = 0; p < c.params.size(); ++p)
            EXPECT_EQ(info.pVarTypes[p], c.params[p]) << p;
    }
}

TEST_F(TypeInfoTest, NamesAndIdentifiers) {
    OLECHAR scalars[] = u"scalars";  // names compare without regard to case
    OLECHAR b[] = u"B";
    OLECHAR missing[] = u"missing";
    LPOLESTR names[] = {scalars, b, missing};
    MEMBERID ids[3] = {};
    // The first name is a member and the rest are its parameters, matched without regard to case.
    // "B" is parameter b, so it gets id 1.
    EXPECT_EQ(events_->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);  // parameter b is at position 1
    // A single unknown name fails the whole call, and its slot receives DISPID_UNKNOWN.
    EXPECT_EQ(events_->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    LPOLESTR unknown[] = {missing};
    EXPECT_EQ(events_->GetIDsOfNames(unknown, 1, ids), DISP_E_UNKNOWNNAME);

    BSTR got[4] = {};
    UINT count = 0;
    // For memid 4 the names are the function followed by its parameters: UserTypes, mode, count,
    // modeOut. That gives 4, and the caller frees each BSTR.
    ASSERT_EQ(events_->GetNames(4, got, 4, &count), S_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(std::u16string(got[0]), u"UserTypes");
    EXPECT_EQ(std::u16string(got[3]), u"modeOut");
    for (UINT i = 0; i < count; ++i) SysFreeString(got[i]);
}

// Requests for 1.0, 1.1 and 1.2 are all served by 1.2. A request for 1.3 or for major 2 fails and
// leaves the out pointer null. wMinorVerNum reports the version that was loaded.
TEST(TypeLibraries, LoadPicksTheHighestMinorVersionNotBelowTheOneAskedFor) {
    const struct {
        WORD major, minor;
        HRESULT hr;
        WORD loadedMinor;
    } cases[] = {{1, 0, S_OK, 2},
                 {1, 1, S_OK, 2},
                 {1, 2, S_OK, 2},
                 {1, 3, TYPE_E_LIBNOTREGISTERED, 0},
                 {2, 0, TYPE_E_LIBNOTREGISTERED, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        ITypeLib* library = nullptr;
        ASSERT_EQ(LoadRegTypeLib(kLib, c.major, c.minor, 0, &library), c.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(library, nullptr);
            continue;
        }
        ITypeInfo* info = nullptr;
        ASSERT_EQ(library->GetTypeInfoOfGuid(kEvents, &info), S_OK);
        TYPEATTR* attributes = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
        EXPECT_EQ(attributes->wMinorVerNum, c.loadedMinor);
        EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
        info->ReleaseTypeAttr(attributes);
        info->Release();
        library->Release();
    }
    ITypeLib* none = nullptr;
    EXPECT_EQ(LoadRegTypeLib(MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7AFF"), 1, 0, 0, &none),
              TYPE_E_LIBNOTREGISTERED);
}

// The holder is built from a libid, a version and an interface id. It reports one type info, and
// index 1 gets DISP_E_BADINDEX. Two GetTypeInfo calls return the same pointer, and each call adds
// a reference that must be released. An interface id missing from the library gives
// TYPE_E_ELEMENTNOTFOUND.
TEST(TypeInfoHolder, LoadsOnceAndServesTheDispatchMembers) {
    comrt::TypeInfoHolder holder(kLib, 1, 0, kEvents);
    UINT count = 0;
    EXPECT_EQ(holder.GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* first = nullptr;
    ITypeInfo* second = nullptr;
    ASSERT_EQ(holder.GetTypeInfo(0, 0, &first), S_OK);
    ASSERT_EQ(holder.GetTypeInfo(0, 0, &second), S_OK);
    EXPECT_EQ(first, second);
    first->Release();
    second->Release();
    EXPECT_EQ(holder.GetTypeInfo(1, 0, &first), DISP_E_BADINDEX);
    comrt::FuncInfo info;
    EXPECT_EQ(holder.GetFuncInfoFromId(2, info), S_OK);
    EXPECT_EQ(info.pVarTypes[0], VT_R8 | VT_BYREF);
    comrt::TypeInfoHolder absent(kLib, 1, 0, MakeGuid("0B6B7A10-53C1-4E8E-9A3F-2C1D5E6F7AFE"));
    EXPECT_EQ(absent.GetFuncInfoFromId(2, info), TYPE_E_ELEMENTNOTFOUND);
}

}  // namespace
