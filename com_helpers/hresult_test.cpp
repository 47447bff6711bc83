/*
 * Exercises the COM helpers against the real COM runtime. Most of it covers how an HResult turns a
 * failure code and the thread's error object into an HResultException and its what() text. The
 * rest covers the small helpers beside it: the system message lookup, the apartment guard, GUID
 * text and the SAFEARRAY owner. Each HResult case reports its error object first and assigns the
 * code after, because the texts are read only when the failure is thrown. The apartment test runs
 * on a thread of its own, where no apartment was entered before, so that None at its end is a fair
 * check.
 */
#include "com_helpers/hresult.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "com_helpers/com_initializer.h"
#include "com_helpers/guid_text.h"
#include "com_helpers/safe_array_deleter.h"
#include "platform/com/atl.h"
#include "platform/com/testing/leak_check.h"

namespace {

// The texts of one error object as a case reports them. A case that reports none leaves them all
// empty with a help context of 0, which is also what the exception must carry then.
struct ErrorObject {
    std::u16string description;
    std::u16string source;
    std::u16string helpFile;
    DWORD helpContext;
};

// One row of the what() table: name labels the generated test, and text is the whole expected
// what() string.
struct TextCase {
    const char* name;
    HRESULT code;
    bool withErrorObject;
    ErrorObject error;
    std::string text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HResultTexts : public testing::TestWithParam<TextCase> {};

// ReportError comes before the assignment because HResult takes the thread's error object only
// when it throws. Afterwards GetErrorInfo's S_FALSE shows that the throw consumed the object, so
// it cannot leak into the next case run on this thread.
TEST_P(HResultTexts, WhatJoinsCodeSystemTextDescriptionAndSource) {
    const TextCase& c = GetParam();
    if (c.withErrorObject)
        comrt::ReportError(c.code, c.error.description, c.error.source, GUID_NULL, c.error.helpFile,
                           c.error.helpContext);
    try {
        // Initializing from a failure code throws in the constructor, so reaching FAIL means no
        // exception was raised.
        Norwel::HResult hr = c.code;
        FAIL() << "no exception";
    } catch (const Norwel::HResultException& e) {
        EXPECT_EQ(c.text, e.what());
        EXPECT_EQ(c.code, e.Code());
        EXPECT_EQ(c.error.description, e.Description());
        EXPECT_EQ(c.error.source, e.Source());
        EXPECT_EQ(c.error.helpFile, e.HelpFile());
        EXPECT_EQ(c.error.helpContext, e.HelpContext());
    }
    ATL::CComPtr<IErrorInfo> left;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left)) << "the error object is taken by the throw";
}

// The rows fix the format: "HRESULT " and eight hex digits, then ": " plus the system text when
// there is one, then ": " plus the description when there is one, then "\nSource: " plus the
// source when there is one. The help file and context never appear. An unknown code with no texts
// yields only "HRESULT 80041234". Each UTF-16 unit is kept as its low byte, so U+20AC ends up as
// byte 0xAC.
INSTANTIATE_TEST_SUITE_P(
    Table, HResultTexts,
    testing::Values(
        TextCase{
            "FailWithoutErrorObject", E_FAIL, false, {}, "HRESULT 80004005: Unspecified error"},
        TextCase{
            "InvalidArg", E_INVALIDARG, false, {}, "HRESULT 80070057: The parameter is incorrect."},
        TextCase{"NoInterface",
                 E_NOINTERFACE,
                 false,
                 {},
                 "HRESULT 80004002: No such interface supported"},
        TextCase{"NotRegistered",
                 REGDB_E_CLASSNOTREG,
                 false,
                 {},
                 "HRESULT 80040154: Class not registered"},
        TextCase{"Win32Code",
                 HRESULT_FROM_WIN32(1113),
                 false,
                 {},
                 "HRESULT 80070459: No mapping for the Unicode character exists in the target "
                 "multi-byte code page."},
        TextCase{"UnknownCodeDigitsOnly", MakeHResult(0x80041234u), false, {}, "HRESULT 80041234"},
        TextCase{"DescriptionAndSource",
                 E_FAIL,
                 true,
                 {u"disk on fire", u"Server.Thing", u"help.chm", 7},
                 "HRESULT 80004005: Unspecified error: disk on fire\nSource: Server.Thing"},
        TextCase{"SourceOnly",
                 E_POINTER,
                 true,
                 {u"", u"Src", u"", 0},
                 "HRESULT 80004003: Invalid pointer\nSource: Src"},
        TextCase{"UnknownCodeWithTexts",
                 MakeHResult(0x80041234u),
                 true,
                 {u"what", u"who", u"", 0},
                 "HRESULT 80041234: what\nSource: who"},
        TextCase{"WideTextNarrowedToLowByte",
                 E_FAIL,
                 true,
                 {u"caf\u00E9 \u20AC", u"", u"", 0},
                 "HRESULT 80004005: Unspecified error: caf\xE9 \xAC"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// Only the sign bit decides: S_FALSE (1) and 0x7FFFFFFF, the largest non-negative value, both
// pass.
TEST(HResult, SuccessCodesPassAndOnlyNegativeCodesThrow) {
    EXPECT_NO_THROW(Norwel::HResult{S_OK});
    EXPECT_NO_THROW(Norwel::HResult{S_FALSE});
    EXPECT_NO_THROW(Norwel::HResult{0x7FFFFFFF});
    EXPECT_THROW(Norwel::HResult{E_FAIL}, Norwel::HResultException);
}

// A description given to the constructor replaces the error object's description, but the source,
// help file and context still come from the object. The what() text then pairs REGDB_E_CLASSNOTREG
// with the object's source, even though the object was reported with E_FAIL.
TEST(HResult, GivenDescriptionWinsOverTheErrorObjects) {
    comrt::ReportError(E_FAIL, u"from the server", u"Server", GUID_NULL, u"server.hlp", 12);
    try {
        Norwel::HResult hr(REGDB_E_CLASSNOTREG, "CoCreateInstance(x)");
        FAIL();
    } catch (const Norwel::HResultException& e) {
        EXPECT_EQ(u"CoCreateInstance(x)", e.Description());
        EXPECT_EQ(u"Server", e.Source());
        EXPECT_EQ(u"server.hlp", e.HelpFile());
        EXPECT_EQ(12u, e.HelpContext());
        EXPECT_STREQ("HRESULT 80040154: Class not registered: CoCreateInstance(x)\nSource: Server",
                     e.what());
    }
}

// Texts given at construction survive a success code passed to the constructor and are used by a
// later failing assignment. Assigning a success code clears them, so the next failure shows only
// the code and its system text.
TEST(HResult, AssignmentThrowsWithHeldTextsOrClearsThem) {
    Norwel::HResult hr(S_OK, "held text");
    try {
        hr = E_FAIL;
        FAIL();
    } catch (const Norwel::HResultException& e) {
        EXPECT_EQ(u"held text", e.Description());
    }
    Norwel::HResult cleared(S_OK, "held text");
    cleared = S_FALSE;
    EXPECT_EQ(S_FALSE, cleared.Code());
    try {
        cleared = E_FAIL;
        FAIL();
    } catch (const Norwel::HResultException& e) {
        EXPECT_EQ(u"", e.Description());  // the success cleared the texts
        EXPECT_STREQ("HRESULT 80004005: Unspecified error", e.what());
    }
}

// Repeated what() calls return the same pointer, so the text is stored rather than rebuilt. A
// copy, and a call through the std::runtime_error base, both give the same string.
TEST(HResultException, TextIsBuiltOnceAndSurvivesCopies) {
    const Norwel::HResultException e(E_INVALIDARG, "null ISize2DInt");
    const char* first = e.what();
    EXPECT_EQ(first, e.what());  // the same buffer: nothing rebuilt, nothing allocated
    EXPECT_STREQ("HRESULT 80070057: The parameter is incorrect.: null ISize2DInt", first);
    const Norwel::HResultException copy = e;
    EXPECT_STREQ(first, copy.what());
    const std::runtime_error& base = e;
    EXPECT_STREQ(first, base.what());
}

// A code the system has no message for gives an empty string, which is why an unknown code's
// what() can stop right after the hex digits.
TEST(SystemErrorMessage, TrailingWhiteSpaceRemoved) {
    EXPECT_EQ("Unspecified error", Norwel::GetSystemErrorMessage(E_FAIL));
    EXPECT_EQ("The parameter is incorrect.",
              Norwel::GetSystemErrorMessage(ERROR_INVALID_PARAMETER));
    EXPECT_EQ("", Norwel::GetSystemErrorMessage(MakeHResult(0x80041234u)));
}

// Entering the same model again is accepted, and asking for the apartment model on a multithreaded
// thread throws RPC_E_CHANGED_MODE. Only when the outer guard leaves is the thread out of COM.
TEST(ComInitializer, EntersAndLeavesAndRefusesAnotherModel) {
    std::thread([] {
        {
            Norwel::ComInitializer outer(COINIT_MULTITHREADED);
            EXPECT_EQ(comrt::Apartment::MultiThreaded, comrt::CurrentApartment());
            {
                Norwel::ComInitializer again(COINIT_MULTITHREADED);  // S_FALSE is accepted
            }
            EXPECT_EQ(comrt::Apartment::MultiThreaded, comrt::CurrentApartment());
            try {
                Norwel::ComInitializer other(COINIT_APARTMENTTHREADED);
                ADD_FAILURE() << "no exception";
            } catch (const Norwel::HResultException& e) {
                EXPECT_EQ(RPC_E_CHANGED_MODE, e.Code());
            }
            // The refused guard owed no CoUninitialize: the apartment is still entered.
            EXPECT_EQ(comrt::Apartment::MultiThreaded, comrt::CurrentApartment());
        }
        EXPECT_EQ(comrt::Apartment::None, comrt::CurrentApartment());
    }).join();
}

// Both the wide form and the stream form give the braced upper-case registry form: 32 hex digits,
// 4 hyphens and 2 braces make 38 characters.
TEST(GuidText, RegistryFormWideAndNarrow) {
    constexpr GUID metadata = MakeGuid("105b0615-f011-41c2-8e1f-80f9c4ac392c");
    EXPECT_EQ(u"{105B0615-F011-41C2-8E1F-80F9C4AC392C}", Norwel::GuidToWString(metadata));
    std::ostringstream out;
    Norwel::operator<<(out, metadata);
    EXPECT_EQ("{105B0615-F011-41C2-8E1F-80F9C4AC392C}", out.str());
    EXPECT_EQ(38u, out.str().size());
}

// The live count rising by one and then returning to its start shows that the owner destroyed its
// array. An empty SafeArrayPtr adds nothing and destroys nothing.
TEST(SafeArrayDeleter, DestroysOwnedArrays) {
    const long before = comrt::LiveSafeArrayCount();
    {
        Norwel::SafeArrayPtr array(SafeArrayCreateVector(VT_R8, 0, 8));
        EXPECT_EQ(before + 1, comrt::LiveSafeArrayCount());
        Norwel::SafeArrayPtr none;
    }
    EXPECT_EQ(before, comrt::LiveSafeArrayCount());
}

}  // namespace
