#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/norwel_metadata/server_support.h"

namespace NorwelMetadataServers {
namespace {

struct Plan {
    std::mutex mutex;
    std::uint64_t remaining = 0;  // 0: no plan
    detail::PlannedFailure failure;
};

Plan& ThePlan() {
    static Plan plan;
    return plan;
}

std::atomic<std::uint64_t> callCount{0};
std::atomic<bool> planPending{false};  // lets unplanned calls skip the mutex

thread_local int callDepth = 0;
thread_local detail::CallSite currentSite;

}  // namespace

void FailCall(std::uint64_t k, HRESULT hr, std::u16string_view description, FailurePoint point) {
    if (k == 0) throw std::invalid_argument("FailCall: calls are counted from 1");
    detail::PlannedFailure failure{hr, std::u16string(description), point};
    Plan& plan = ThePlan();
    std::lock_guard lock(plan.mutex);
    plan.failure = std::move(failure);
    plan.remaining = k;
    planPending = true;
}

void CancelFailure() noexcept {
    Plan& plan = ThePlan();
    std::lock_guard lock(plan.mutex);
    plan.remaining = 0;
    planPending = false;
}

bool FailurePending() noexcept { return planPending.load(); }

std::uint64_t CallCount() noexcept { return callCount.load(); }

void ResetCallCount() noexcept { callCount = 0; }

namespace detail {

CallGuard::CallGuard(CallSite site) noexcept : previous_(currentSite) {
    currentSite = site;
    if (callDepth++ != 0) return;
    ++callCount;
    if (!planPending.load()) return;
    Plan& plan = ThePlan();
    std::lock_guard lock(plan.mutex);
    if (plan.remaining == 0 || --plan.remaining != 0) return;
    planPending = false;
    failure_ = std::move(plan.failure);
    planned_ = true;
}

CallGuard::~CallGuard() {
    --callDepth;
    currentSite = previous_;
}

HRESULT CallGuard::Fail() const noexcept {
    return comrt::ReportError(failure_.hr, failure_.description, kErrorSource);
}

HRESULT Refuse(HRESULT hr, std::u16string_view reason) noexcept {
    try {
        std::u16string text(currentSite.object);
        text += u"::";
        text += currentSite.method;
        text += u": ";
        text += reason;
        return comrt::ReportError(hr, text, kErrorSource);
    } catch (...) {
        return comrt::ReportError(hr, reason, kErrorSource);
    }
}

}  // namespace detail
}  // namespace NorwelMetadataServers
