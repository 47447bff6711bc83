/*
 * Keeps the per-thread state behind ServerCall. Each CallGuard records the call site that Refuse
 * puts into error texts and restores the enclosing site when it is destroyed. Only a thread's
 * outermost call raises the shared count and, under the plan's mutex, counts the plan down to take
 * its failure.
 */
#include <mutex>

#include "platform/norwel_metadata/server_support.h"

namespace NorwelMetadataServers {
namespace {

thread_local int callDepth = 0;
thread_local detail::CallSite currentSite;

}  // namespace

namespace detail {

CallPlan& TheCallPlan() noexcept {
    static CallPlan plan;
    return plan;
}

CallGuard::CallGuard(CallSite site) noexcept : previous_(currentSite) {
    currentSite = site;
    if (callDepth++ != 0) return;
    CallPlan& plan = TheCallPlan();
    ++plan.callCount;
    if (!plan.pending.load()) return;
    std::lock_guard lock(plan.mutex);
    // A plan can be cancelled between the unlocked pending check and taking the lock, which leaves
    // remaining at 0, so a remaining of 0 must neither fire nor be decremented.
    if (plan.remaining == 0 || --plan.remaining != 0) return;
    plan.pending = false;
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
