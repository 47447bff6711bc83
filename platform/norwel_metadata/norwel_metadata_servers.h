#pragma once
// What the metadata and value servers (platform/norwel_metadata) share with
// their callers besides the type libraries: the source their error objects
// name, and the count and the planned failure of the calls into them, which
// the tests' control (platform/norwel_metadata/testing/server_call_control.h)
// reads and sets.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/com/com.h"

namespace NorwelMetadataServers {

inline constexpr char16_t kErrorSource[] = u"NorwelMetadataServers";

// Where a planned failure strikes: before the call does its work, or after it.
enum class FailurePoint { BeforeWork, AfterWork };

namespace detail {

struct PlannedFailure {
    HRESULT hr = S_OK;
    std::u16string description;
    FailurePoint point = FailurePoint::BeforeWork;
};

// The server calls of all threads: their count, and the one failure planned
// for the remaining-th call from now.  remaining, failure and pending change
// only under the mutex; pending is remaining != 0, read without the mutex so
// that unplanned calls skip it.
struct CallPlan {
    std::atomic<std::uint64_t> callCount{0};
    std::atomic<bool> pending{false};
    std::mutex mutex;
    std::uint64_t remaining = 0;
    PlannedFailure failure;
};
CallPlan& TheCallPlan() noexcept;

}  // namespace detail
}  // namespace NorwelMetadataServers
