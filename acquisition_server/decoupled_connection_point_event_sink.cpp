/*
 * Dispatches COM events to registered handlers. Dispatch deep-copies the caller's DISPPARAMS,
 * finds the handler under the mutex and counts itself in flight. InvokeHandler then checks the
 * arguments against the handler's FuncInfo, puts them in parameter order and calls the handler
 * through DispCallFunction. The advise state moves through BeginAdvise, EndAdvise and ClearCookie;
 * after ClearCookie no new dispatch starts, and WaitForDispatches blocks on idle_ until the
 * counted ones have left. A thread-local stack of the sinks each thread is dispatching for lets
 * that wait skip dispatches on the calling thread itself.
 */
#include "acquisition_server/decoupled_connection_point_event_sink.h"

#include <algorithm>
#include <array>

#include "acquisition_server/log.h"

namespace Norwel::details {
namespace {

// The sinks this thread is dispatching for, innermost last.
thread_local std::vector<const EventSinkCore*> dispatchingOnThisThread;

}  // namespace

// A null source gives empty parameters: no arguments and no names.
CoDispParams::CoDispParams(const DISPPARAMS* source) {
    if (source == nullptr) return;
    // Names are copied only when both the count and the array are present. cNamedArgs is still
    // taken from the source below, so InvokeHandler refuses a count with no names.
    if (source->cNamedArgs > 0 && source->rgdispidNamedArgs != nullptr)
        namedArguments_.assign(source->rgdispidNamedArgs,
                               source->rgdispidNamedArgs + source->cNamedArgs);
    if (source->rgvarg != nullptr) {
        arguments_.reserve(source->cArgs);
        for (UINT i = 0; i < source->cArgs; ++i) {
            VARIANT copy;
            VariantInit(&copy);
            const HRESULT hr = VariantCopy(&copy, &source->rgvarg[i]);
            // A throwing constructor runs no destructor, so the copies made so far are cleared
            // here before the HRESULT is thrown.
            if (FAILED(hr)) {
                for (VARIANT& v : arguments_) VariantClear(&v);
                arguments_.clear();
                ATL::AtlThrow(hr);
            }
            arguments_.push_back(copy);
        }
    }
    // params_ points into the member vectors. Copying is deleted, so these pointers stay valid for
    // the object's life.
    params_.rgvarg = arguments_.empty() ? nullptr : arguments_.data();
    params_.rgdispidNamedArgs = namedArguments_.empty() ? nullptr : namedArguments_.data();
    params_.cArgs = static_cast<UINT>(arguments_.size());
    params_.cNamedArgs = source->cNamedArgs;
}

CoDispParams::~CoDispParams() {
    for (VARIANT& v : arguments_) VariantClear(&v);
}

void InvokeHandler(const EventHandlerEntry& entry, CoDispParams& copied, VARIANT& result) {
    const DISPPARAMS& params = copied.Params();
    // The argument count must equal the described parameter count exactly. A mismatch is refused
    // before any slot is filled.
    const int count = entry.info.nParams;
    if (count < 0 || static_cast<UINT>(count) != params.cArgs)
        throw std::invalid_argument(
            "Number of event arguments doesn't match definition, or undefined DISPID used.");
    if (count > comrt::kMaxFuncInfoParams) throw std::invalid_argument("Too many event parameters");
    if (params.cNamedArgs > params.cArgs ||
        (params.cNamedArgs > 0 && params.rgdispidNamedArgs == nullptr))
        throw std::runtime_error("Named arg not found");

    // slots is indexed by parameter position. Each slot may be filled once, and every slot up to
    // count must be filled before the call.
    std::array<VARIANTARG*, comrt::kMaxFuncInfoParams> slots{};
    auto fill = [&](int position, UINT argument, const char* twice) {
        if (slots[static_cast<std::size_t>(position)] != nullptr) throw std::runtime_error(twice);
        slots[static_cast<std::size_t>(position)] = &params.rgvarg[argument];
    };
    // Named arguments first: their DISPID is the parameter's position.
    for (UINT i = 0; i < params.cNamedArgs; ++i) {
        const DISPID position = params.rgdispidNamedArgs[i];
        if (count == 0 || position < 0 || position >= count)
            throw std::runtime_error("Named arg not found");
        fill(position, i, "Named arg given twice");
    }
    // Positional arguments, last parameter first.
    for (UINT i = params.cNamedArgs; i < params.cArgs; ++i) {
        if (params.rgvarg == nullptr) throw std::invalid_argument("pVarArgs may not be nullptr");
        // IDispatch lists positional arguments last parameter first. With three parameters and no
        // names, rgvarg[0] goes to slot 2 and rgvarg[2] to slot 0.
        fill(count - static_cast<int>(i) - 1, i, "Event argument given twice");
    }
    for (int p = 0; p < count; ++p)
        if (slots[static_cast<std::size_t>(p)] == nullptr)
            throw std::runtime_error("Event argument missing");

    // A failed HRESULT from the call becomes an exception, which Dispatch logs as a dropped event.
    Norwel::HResult{comrt::DispCallFunction(*entry.handler, entry.info.cc, entry.info.vtReturn,
                                            static_cast<UINT>(count), entry.info.pVarTypes,
                                            count == 0 ? nullptr : slots.data(), &result)};
}

void EventSinkCore::Register(EventHandlerEntry entry) {
    std::lock_guard lock(mutex_);
    if (handlers_.count(entry.dispid) != 0)
        throw std::runtime_error("Can't register to same event twice (or more)");
    // The id is read first because the entry itself is moved into the table.
    const DISPID id = entry.dispid;
    handlers_.emplace(id, std::move(entry));
}

HRESULT EventSinkCore::Dispatch(DISPID id, DISPPARAMS* params) noexcept {
    try {
        // The copy is made before the lock is taken. A failing VariantCopy throws and is logged
        // below like any other dropped event.
        auto copied = std::make_shared<CoDispParams>(params);
        const EventHandlerEntry* entry = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Neither advised nor advising: the event is ignored with S_OK, so callers that still
            // hold the sink object after Unadvise reach nothing.
            if (cookie_ == 0 && !advising_) return S_OK;
            const auto it = handlers_.find(id);
            if (it == handlers_.end()) return S_OK;
            entry = &it->second;  // entries are never removed while the sink lives
            // The count is raised under the same lock that ClearCookie takes. Every dispatch that
            // got past the check above is therefore counted before ClearCookie returns, and
            // WaitForDispatches relies on that.
            ++inFlight_;
        }
        // Leave runs on every exit from here, including exceptions. It pops this thread's stack
        // entry, lowers the count and wakes waiters.
        struct Leave {
            EventSinkCore& core;
            ~Leave() {
                dispatchingOnThisThread.pop_back();
                std::lock_guard lock(core.mutex_);
                --core.inFlight_;
                core.idle_.notify_all();
            }
        };
        dispatchingOnThisThread.push_back(this);
        Leave leave{*this};
        VARIANT result;
        VariantInit(&result);
        // The result may hold a value when the handler throws, so it is cleared before the
        // exception continues.
        try {
            InvokeHandler(*entry, *copied, result);
        } catch (...) {
            VariantClear(&result);
            throw;
        }
        VariantClear(&result);
        return S_OK;
    } catch (const std::exception& e) {
        Norwel::Dorvane::Log(4,
                             std::string("Event ") + std::to_string(id) + " dropped: " + e.what());
    } catch (const ATL::CAtlException& e) {
        Norwel::Dorvane::Log(4, "Event " + std::to_string(id) + " dropped: ATL exception " +
                                    std::to_string(static_cast<HRESULT>(e)));
    } catch (...) {
        Norwel::Dorvane::Log(4, "Event " + std::to_string(id) + " dropped: unknown error");
    }
    return DISP_E_EXCEPTION;
}

DWORD EventSinkCore::Cookie() {
    std::lock_guard lock(mutex_);
    return cookie_;
}

void EventSinkCore::BeginAdvise() {
    std::lock_guard lock(mutex_);
    if (cookie_ != 0 || advising_) throw std::runtime_error("Not allowed to register a sink twice");
    advising_ = true;
}

void EventSinkCore::EndAdvise(DWORD cookie) {
    std::lock_guard lock(mutex_);
    advising_ = false;
    cookie_ = cookie;
}

bool EventSinkCore::Advised() {
    std::lock_guard lock(mutex_);
    return cookie_ != 0 || advising_;
}

// advising_ is cleared too, so dispatches during an Advise that is still running also stop.
DWORD EventSinkCore::ClearCookie() {
    std::lock_guard lock(mutex_);
    advising_ = false;
    return std::exchange(cookie_, 0);
}

void EventSinkCore::WaitForDispatches() {
    // own counts this sink's dispatches on the calling thread. Example: a handler calls Unadvise
    // while another thread dispatches, so inFlight_ is 2 and own is 1; the wait ends when the
    // other thread leaves. Waiting for 0 would block forever.
    const auto own =
        std::count(dispatchingOnThisThread.begin(), dispatchingOnThisThread.end(), this);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return inFlight_ <= own; });
}

}  // namespace Norwel::details
