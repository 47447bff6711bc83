/*
 * Tests the thread's error slot. ReportError fills it and the first GetErrorInfo empties it. A
 * second report replaces the first, empty texts read back as null, and each thread has its own
 * slot that is released when the thread ends.
 */
#include "platform/com/error_info.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/atl.h"
#include "platform/com/testing/leak_check.h"

namespace {

// Reads one text through the given getter, copies it by length and frees the BSTR; a null BSTR
// reads as empty.
std::u16string Take(HRESULT (IErrorInfo::*get)(BSTR*), IErrorInfo* info) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, (info->*get)(&text));
    std::u16string result = text == nullptr ? u"" : std::u16string(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

TEST(ErrorInfo, GetErrorInfoHandsOverAndClears) {
    // A non-null start value shows that GetErrorInfo writes null when the slot is empty.
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &info));
    EXPECT_EQ(nullptr, info);

    EXPECT_EQ(E_FAIL, comrt::ReportError(E_FAIL, u"went wrong", u"Server.Thing", GUID_NULL,
                                         u"help.chm", 42));
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(u"went wrong", Take(&IErrorInfo::GetDescription, info));
    EXPECT_EQ(u"Server.Thing", Take(&IErrorInfo::GetSource, info));
    EXPECT_EQ(u"help.chm", Take(&IErrorInfo::GetHelpFile, info));
    DWORD context = 0;
    EXPECT_EQ(S_OK, info->GetHelpContext(&context));
    EXPECT_EQ(42u, context);
    info->Release();

    IErrorInfo* again = nullptr;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &again));  // taken once only
    EXPECT_EQ(E_INVALIDARG, GetErrorInfo(0, nullptr));
}

TEST(ErrorInfo, SetReplacesAndClearDrops) {
    comrt::ReportError(E_FAIL, u"first");
    comrt::ReportError(E_FAIL, u"second");
    ATL::CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    EXPECT_EQ(u"second", Take(&IErrorInfo::GetDescription, info));

    // Putting the taken object back and then clearing checks that ClearErrorInfo drops a stored
    // object.
    EXPECT_EQ(S_OK, SetErrorInfo(0, info));
    comrt::ClearErrorInfo();
    ATL::CComPtr<IErrorInfo> none;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &none));
    EXPECT_EQ(E_INVALIDARG, SetErrorInfo(1, nullptr));
}

TEST(ErrorInfo, EmptyTextsComeBackAsNull) {
    comrt::ReportError(E_FAIL, u"");
    ATL::CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    // Preset to a non-null value so the test can see GetSource write null for the source that was
    // never set.
    BSTR text = reinterpret_cast<BSTR>(info.p);
    EXPECT_EQ(S_OK, info->GetSource(&text));
    EXPECT_EQ(nullptr, text);
}

TEST(ErrorInfo, IsPerThreadAndReleasedWhenTheThreadEnds) {
    comrt::ReportError(E_FAIL, u"main thread");
    // Counted after the main thread's report, so only the worker's object could change the count;
    // the count must return to this value once the worker has ended.
    const long objects = comrt::LiveObjectCount();
    std::thread([] {
        ATL::CComPtr<IErrorInfo> info;
        EXPECT_EQ(S_FALSE, GetErrorInfo(0, &info));
        comrt::ReportError(E_FAIL, u"worker, never taken");
    }).join();
    EXPECT_EQ(objects, comrt::LiveObjectCount());
    ATL::CComPtr<IErrorInfo> info;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    EXPECT_EQ(u"main thread", Take(&IErrorInfo::GetDescription, info));
}

}  // namespace
