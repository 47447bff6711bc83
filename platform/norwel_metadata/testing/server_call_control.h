#pragma once
// Test control of the metadata and value servers (platform/norwel_metadata).
//
// Every call from outside into a server object counts as one server call:
// property getters and setters, collection methods, CopyFrom, the custom-property
// methods, the methods of the value and optional-value objects, and object
// creation through CoCreateInstance.  IUnknown and IDispatch methods do not count,
// nor do the calls a server makes into its own objects while it serves a call.
//
// Failure injection, e.g. to fail every call of a scenario in turn:
//
//   NorwelMetadataServers::ResetCallCount();
//   RunScenario();                                   // succeeds
//   const auto calls = NorwelMetadataServers::CallCount();
//   for (std::uint64_t k = 1; k <= calls; ++k) {
//     NorwelMetadataServers::FailCall(k, E_FAIL, u"planned failure");
//     EXPECT_THROW(RunScenario(), Norwel::HResultException);
//     NorwelMetadataServers::CancelFailure();
//     EXPECT_EQ(NorwelMetadataServers::LiveObjectCount(), 0);
//   }
//
// The failing call sets the thread's error object (description as given, source
// kErrorSource) and returns the HRESULT.  With FailurePoint::BeforeWork it does
// nothing else: out-pointers keep what the caller put there.  With AfterWork it
// first does its work (a getter hands out its BSTR or object, a setter stores),
// then fails, so callers that drop what a failing call handed out show up as leaks.

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/com.h"
#include "platform/norwel_metadata/norwel_metadata_servers.h"

namespace NorwelMetadataServers {

// Plans the k-th server call from now (k = 1: the next one) to fail; replaces any
// earlier plan.  k = 0 throws std::invalid_argument.  Thread-safe; calls of all
// threads count.
inline void FailCall(std::uint64_t k, HRESULT hr,
                     std::u16string_view description = u"planned failure",
                     FailurePoint point = FailurePoint::BeforeWork) {
    if (k == 0) throw std::invalid_argument("FailCall: calls are counted from 1");
    detail::PlannedFailure failure{hr, std::u16string(description), point};
    detail::CallPlan& plan = detail::TheCallPlan();
    std::lock_guard lock(plan.mutex);
    plan.failure = std::move(failure);
    plan.remaining = k;
    plan.pending = true;
}

// Drops a plan that has not fired yet.
inline void CancelFailure() noexcept {
    detail::CallPlan& plan = detail::TheCallPlan();
    std::lock_guard lock(plan.mutex);
    plan.remaining = 0;
    plan.pending = false;
}

// True while a plan waits for its call.
inline bool FailurePending() noexcept { return detail::TheCallPlan().pending.load(); }

// Server calls since program start or the last ResetCallCount.
inline std::uint64_t CallCount() noexcept { return detail::TheCallPlan().callCount.load(); }
inline void ResetCallCount() noexcept { detail::TheCallPlan().callCount = 0; }

// The runtime's leak counters: live COM objects (all ATL-based objects, the
// servers' included) and live BSTRs.
inline long LiveObjectCount() noexcept { return comrt::LiveObjectCount(); }
inline long LiveBstrCount() noexcept { return comrt::LiveBstrCount(); }

}  // namespace NorwelMetadataServers
