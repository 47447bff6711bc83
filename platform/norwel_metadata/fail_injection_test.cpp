/*
 * Tests fail injection in the metadata servers through the ServerTest fixture. FailCall plans that
 * the k-th counted call from now returns a chosen HRESULT and error text, failing either before or
 * after the call's work. The fixture counts calls, live objects and live BSTRs. Scenario makes a
 * fixed set of 30 counted calls. The tests show that a plan fires once, that an after-work failure
 * still hands out its result, which calls are counted, that threads share one count and plan, and
 * that failing each call in turn leaks nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/norwel_metadata/testing/server_test_support.h"

namespace NorwelMetadataServers::testing {
namespace {

using FailInjectionTest = ServerTest;

// The do-while(false) makes the macro act as a single statement even under an unbraced if, and the
// call is evaluated only once, into hr_.
#define RETURN_IF_FAILED(call)                                                                     \
    do {                                                                                           \
        const HRESULT hr_ = (call);                                                                \
        if (FAILED(hr_)) return hr_;                                                               \
    } while (false)

// A small tour of the servers, the way the system uses them: creation, section
// setters and getters with optional and value objects, detectors, custom
// properties and a copy.  Everything it takes is released on every path; it
// returns the first failure.
HRESULT Scenario() {
    CComPtr<IMetadata> root, copy;
    RETURN_IF_FAILED(root.CoCreateInstance(CLSID_Metadata));
    CComPtr<IStage> stage;
    RETURN_IF_FAILED(root->get_Stage(&stage));
    auto tilt = MakeOwned<IOptionalFloat>(1);
    RETURN_IF_FAILED(stage->put_Tilt(tilt));
    CComPtr<IFloatVector3D> position;
    RETURN_IF_FAILED(position.CoCreateInstance(CLSID_FloatVector3D));
    RETURN_IF_FAILED(position->put_Z(2.0));
    RETURN_IF_FAILED(stage->put_Position(position));
    CComPtr<IOptionalString> holder;
    RETURN_IF_FAILED(holder.CoCreateInstance(CLSID_OptionalString));
    ATL::CComBSTR holderName(u"Norwel Double Tilt");
    RETURN_IF_FAILED(holder->put_Value(holderName));
    RETURN_IF_FAILED(stage->put_Property05(holder));

    CComPtr<IDetectors> detectors;
    RETURN_IF_FAILED(root->get_Detectors(&detectors));
    CComPtr<IAnalyticalDetector> detector;
    RETURN_IF_FAILED(detectors->AddAnalyticalDetector(&detector));
    ATL::CComBSTR name(u"EDS1");
    RETURN_IF_FAILED(detector->put_Name(name));
    CComPtr<ICustomProperties> properties;
    RETURN_IF_FAILED(root->get_CustomProperties(&properties));
    CComPtr<ICustomProperty> entry;
    ATL::CComBSTR key(u"Detectors[EDS1].SpectrumBeginEnergy");
    // The same key is used later to look the entry up on the copy through GetValue and FindItem.
    RETURN_IF_FAILED(properties->SetValue(key, ATL::CComVariant(120), &entry));

    RETURN_IF_FAILED(copy.CoCreateInstance(CLSID_Metadata));
    RETURN_IF_FAILED(copy->CopyFrom(root));

    CComPtr<IStage> copiedStage;
    RETURN_IF_FAILED(copy->get_Stage(&copiedStage));
    CComPtr<IOptionalFloat> copiedTilt;
    RETURN_IF_FAILED(copiedStage->get_Tilt(&copiedTilt));
    VARIANT_BOOL hasValue = VARIANT_FALSE;
    // Values read from the copy are never compared. Scenario judges only the HRESULTs and, at the
    // end, whether FindItem found the entry.
    RETURN_IF_FAILED(copiedTilt->get_HasValue(&hasValue));
    double value = 0;
    RETURN_IF_FAILED(copiedTilt->get_Value(&value));
    CComPtr<IFloatVector3D> copiedPosition;
    RETURN_IF_FAILED(copiedStage->get_Position(&copiedPosition));
    RETURN_IF_FAILED(copiedPosition->get_Z(&value));
    CComPtr<IOptionalString> copiedHolder;
    RETURN_IF_FAILED(copiedStage->get_Property05(&copiedHolder));
    ATL::CComBSTR copiedHolderName;
    RETURN_IF_FAILED(copiedHolder->get_Value(&copiedHolderName));

    CComPtr<IDetectors> copiedDetectors;
    RETURN_IF_FAILED(copy->get_Detectors(&copiedDetectors));
    CComPtr<IDetector> copiedDetector;
    RETURN_IF_FAILED(copiedDetectors->get_Item(0, &copiedDetector));
    ATL::CComBSTR copiedName;
    RETURN_IF_FAILED(copiedDetector->get_Name(&copiedName));
    CComPtr<ICustomProperties> copiedProperties;
    RETURN_IF_FAILED(copy->get_CustomProperties(&copiedProperties));
    ATL::CComVariant stored;
    RETURN_IF_FAILED(copiedProperties->GetValue(key, &stored));
    CComPtr<ICustomProperty> found;
    RETURN_IF_FAILED(copiedProperties->FindItem(key, &found));
    // If FindItem succeeds but yields no entry, the result is E_UNEXPECTED, which the tests can
    // tell apart from the planned E_ABORT.
    return found ? S_OK : E_UNEXPECTED;
}

// FailCall(3) counts from the moment the plan is made. put_Width is call 1 and put_Height is call
// 2, so get_Width, call 3, fails before its work and leaves width at -1. The error text and
// kErrorSource come back through TakeErrorInfo.
TEST_F(FailInjectionTest, ThePlannedCallFailsWithItsErrorInformation) {
    auto size = Create<ISize2DInt>(CLSID_Size2DInt);
    FailCall(3, E_ACCESSDENIED, u"no access today");
    EXPECT_TRUE(FailurePending());
    EXPECT_EQ(size->put_Width(4), S_OK);
    EXPECT_EQ(size->put_Height(5), S_OK);
    int width = -1;
    EXPECT_EQ(size->get_Width(&width), E_ACCESSDENIED);
    EXPECT_EQ(width, -1);  // before the work: nothing written
    EXPECT_FALSE(FailurePending());
    const auto [description, source] = TakeErrorInfo();
    EXPECT_EQ(description, u"no access today");
    EXPECT_EQ(source, kErrorSource);
    EXPECT_EQ(size->get_Width(&width), S_OK);  // the plan fires once
    EXPECT_EQ(width, 4);

    FailCall(1, E_FAIL);
    // CancelFailure drops a plan that has not fired yet, so the next call succeeds.
    CancelFailure();
    EXPECT_FALSE(FailurePending());
    EXPECT_EQ(size->get_Width(&width), S_OK);
    EXPECT_THROW(FailCall(0, E_FAIL), std::invalid_argument);
}

TEST_F(FailInjectionTest, FailingAfterTheWorkStillHandsOutTheResult) {
    auto root = Create<IMetadata>(CLSID_Metadata);
    CComPtr<IIdentification> identification;
    ASSERT_EQ(root->get_Identification(&identification), S_OK);
    ATL::CComBSTR text(u"kept");
    // With AfterWork the setter still stores the text, as the getter below shows: it also fails
    // after its work, yet returns kept.
    FailCall(1, E_FAIL, u"after the work", FailurePoint::AfterWork);
    EXPECT_EQ(identification->put_Property01(text), E_FAIL);
    FailCall(1, E_FAIL, u"after the work", FailurePoint::AfterWork);
    BSTR out = nullptr;
    EXPECT_EQ(identification->get_Property01(&out), E_FAIL);
    ASSERT_NE(out, nullptr);  // the caller must free it
    EXPECT_EQ(std::u16string_view(out), u"kept");
    SysFreeString(out);

    // Creation is the exception: a failed creation never hands out an object.
    FailCall(1, E_FAIL, u"after the work", FailurePoint::AfterWork);
    IMetadata* created = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Metadata, nullptr, CLSCTX_ALL, IID_IMetadata,
                               reinterpret_cast<void**>(&created)),
              E_FAIL);
    EXPECT_EQ(created, nullptr);
}

// tilt comes from the stage itself, so put_Tilt has the server read one of its own objects.
// CopyFrom(root) copies root onto itself. A count of 2 shows that only the test's own two calls
// were counted.
TEST_F(FailInjectionTest, CallsInsideAServerAreNotCounted) {
    auto root = Create<IMetadata>(CLSID_Metadata);
    CComPtr<IStage> stage;
    ASSERT_EQ(root->get_Stage(&stage), S_OK);
    CComPtr<IOptionalFloat> tilt;
    ASSERT_EQ(stage->get_Tilt(&tilt), S_OK);  // the server's own optional value
    ResetCallCount();
    ASSERT_EQ(stage->put_Tilt(tilt), S_OK);  // reads tilt inside: still one call
    ASSERT_EQ(root->CopyFrom(root), S_OK);
    EXPECT_EQ(CallCount(), 2u);
}

TEST_F(FailInjectionTest, ThreadsShareOneCountAndOnePlan) {
    ResetCallCount();
    // The 40th counted call from here fails, counted across all four threads.
    FailCall(40, E_ABORT);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread joins the multithreaded apartment before its COM calls, and leaves it
            // only if joining succeeded, so CoInitializeEx and CoUninitialize stay paired.
            const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < 5; ++round)
                if (Scenario() == E_ABORT) ++failures;
            if (SUCCEEDED(entered)) CoUninitialize();
        });
    }
    for (auto& thread : threads) thread.join();
    // Exactly one failure among 20 runs shows that the plan is shared and fires once, whichever
    // thread makes the 40th call.
    EXPECT_EQ(failures.load(), 1);
    // 20 runs of 30 calls, of which the failed one stops at its failing call.
    EXPECT_GT(CallCount(), 19u * 30u);
    EXPECT_LE(CallCount(), 20u * 30u);
}

}  // namespace
}  // namespace NorwelMetadataServers::testing

namespace NorwelMetadataServers {
// Names the point in test listings instead of dumping its bytes.
void PrintTo(FailurePoint point, std::ostream* os) {
    *os << (point == FailurePoint::BeforeWork ? "BeforeWork" : "AfterWork");
}
}  // namespace NorwelMetadataServers

namespace NorwelMetadataServers::testing {
namespace {

// Runs the test once for each FailurePoint listed in the instantiation below.
class FailEveryCallTest : public FailInjectionTest,
                          public ::testing::WithParamInterface<FailurePoint> {};

// A clean first run fixes the call count and the live object and BSTR counts. Then each call k
// from 1 to 30 is failed in turn. Scenario must stop with E_ABORT, the error text must be that
// k's, and the live counts must return to the baseline. This holds even with AfterWork, where the
// failing call has already handed out an object or BSTR that the smart pointers in Scenario take.
TEST_P(FailEveryCallTest, EachFailureIsReportedAndNothingLeaks) {
    ResetCallCount();
    ASSERT_EQ(Scenario(), S_OK);
    const std::uint64_t calls = CallCount();
    ASSERT_EQ(calls, 30u);  // one per call the scenario makes
    const long objects = LiveObjectCount();
    const long bstrs = LiveBstrCount();
    for (std::uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        // Only the last digit of k goes into the text, so k = 12 gives call 2 and k = 30 gives
        // call 0.
        FailCall(k, E_ABORT, u"call " + std::u16string(1, static_cast<char16_t>(u'0' + k % 10)),
                 GetParam());
        EXPECT_EQ(Scenario(), E_ABORT);
        EXPECT_FALSE(FailurePending());
        EXPECT_EQ(TakeErrorInfo().first,
                  u"call " + std::u16string(1, static_cast<char16_t>(u'0' + k % 10)));
        EXPECT_EQ(LiveObjectCount(), objects);
        EXPECT_EQ(LiveBstrCount(), bstrs);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPoints, FailEveryCallTest,
                         ::testing::Values(FailurePoint::BeforeWork, FailurePoint::AfterWork),
                         [](const auto& info) {
                             // These names become the suffixes of the test names, for example
                             // BothPoints/FailEveryCallTest.EachFailureIsReportedAndNothingLeaks/BeforeWork.
                             return info.param == FailurePoint::BeforeWork ? "BeforeWork"
                                                                           : "AfterWork";
                         });

}  // namespace
}  // namespace NorwelMetadataServers::testing
