#pragma once
// Receives the events of a COM object's dispatch event interface and calls, for
// each event, the plain function that the owner registered for its DISPID,
// with the event's parameters typed as the event interface's type library
// describes them.  The handler runs inside Invoke, on the thread that delivers
// the event, on a self-contained copy of the event's parameters.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com_helpers/com_object.h"
#include "com_helpers/hresult.h"
#include "platform/com/atl.h"
#include "platform/com/connection_point.h"
#include "platform/com/disp_call.h"
#include "platform/com/type_info.h"

namespace Norwel::details {

// A deep copy of one event's DISPPARAMS, alive for the whole dispatch.
class CoDispParams {
public:
    // Throws ATL::CAtlException with the HRESULT of a failed VariantCopy.
    explicit CoDispParams(const DISPPARAMS* source);
    ~CoDispParams();
    CoDispParams(const CoDispParams&) = delete;
    CoDispParams& operator=(const CoDispParams&) = delete;

    DISPPARAMS& Params() noexcept { return params_; }

private:
    std::vector<VARIANT> arguments_;
    std::vector<DISPID> namedArguments_;
    DISPPARAMS params_{};
};

struct EventHandlerEntry {
    DISPID dispid = 0;
    comrt::FuncInfo info;
    std::unique_ptr<comrt::DispCallable> handler;  // bound to the owner
};

// Checks the copied arguments against the entry's description, orders them as
// the handler's parameters and calls it.  Throws on any mismatch.
void InvokeHandler(const EventHandlerEntry& entry, CoDispParams& params, VARIANT& result);

// The shared state of a sink object that is independent of its interfaces.
class EventSinkCore {
public:
    // Under the table lock: "Can't register to same event twice (or more)".
    void Register(EventHandlerEntry entry);
    // Dispatches one event if advised and a handler is registered; never throws.
    HRESULT Dispatch(DISPID id, DISPPARAMS* params) noexcept;

    DWORD Cookie();
    // Marks the sink as advising, so that events fired while the connection
    // point's Advise runs (before its cookie is known) are dispatched; throws
    // "Not allowed to register a sink twice" when it is advised or advising.
    void BeginAdvise();
    // Ends the advising state: with the cookie, or with 0 when Advise failed.
    void EndAdvise(DWORD cookie);
    // Advised, or advising.
    bool Advised();
    // Sets the cookie to 0 and returns what it was; dispatches starting later do nothing.
    DWORD ClearCookie();
    // Waits until every dispatch that began before the cookie was cleared has
    // ended (a dispatch on the calling thread itself is not waited for).
    void WaitForDispatches();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<DISPID, EventHandlerEntry> handlers_;
    DWORD cookie_ = 0;
    bool advising_ = false;
    int inFlight_ = 0;
};

// The COM object that is advised on the connection point.
template <class Owner, class TypeLib, class EventInterface, WORD Major, WORD Minor>
class DecoupledConnectionPointEventSinkImpl
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public EventInterface {
public:
    using ComInterfaces = ATL::InterfaceList<EventInterface, IDispatch>;

    static comrt::TypeInfoHolder& TypeInfo() {
        static comrt::TypeInfoHolder holder(uuidof<TypeLib>(), Major, Minor,
                                            uuidof<EventInterface>());
        return holder;
    }

    HRESULT GetTypeInfoCount(UINT* count) override { return TypeInfo().GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return TypeInfo().GetTypeInfo(index, lcid, info);
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return TypeInfo().GetIDsOfNames(names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        this->AddRef();
        const HRESULT hr = core_.Dispatch(id, params);
        this->Release();
        return hr;
    }

    static comrt::FuncInfo GetFuncInfoFromId(DISPID id) {
        try {
            comrt::FuncInfo info;
            Norwel::HResult{TypeInfo().GetFuncInfoFromId(id, info)};
            return info;
        } catch (const Norwel::HResultException&) {
            throw std::runtime_error("GetFuncInfoFromId : Function info not found for dispid=" +
                                     std::to_string(id) + ".");
        }
    }

    EventSinkCore& Core() noexcept { return core_; }

private:
    EventSinkCore core_;
};

}  // namespace Norwel::details

namespace Norwel::Omrik::Threading {

// The holder that an owner embeds: advises a new sink object on the source's
// connection point for EventInterface and routes events to the handlers.
template <class Owner, class TypeLib, class EventInterface, WORD Major = 1, WORD Minor = 0>
class DecoupledConnectionPointEventSink {
    using Impl =
        Norwel::details::DecoupledConnectionPointEventSinkImpl<Owner, TypeLib, EventInterface,
                                                               Major, Minor>;

public:
    explicit DecoupledConnectionPointEventSink(IUnknown* source) {
        if (source == nullptr) throw std::invalid_argument("Event source may not be nullptr");
        Norwel::HResult{source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&source_))};
        Norwel::CComObjectEx<Impl>* created = nullptr;
        Norwel::HResult{Norwel::CComObjectEx<Impl>::CreateInstance(&created)};
        created->AddRef();
        const HRESULT qi =
            created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&sinkObject_));
        implementation_ = created;
        created->Release();
        Norwel::HResult{qi};
    }
    virtual ~DecoupledConnectionPointEventSink() {
        Unadvise();
        sinkObject_.Release();
        source_.Release();
    }
    DecoupledConnectionPointEventSink(const DecoupledConnectionPointEventSink&) = delete;
    DecoupledConnectionPointEventSink& operator=(const DecoupledConnectionPointEventSink&) = delete;

    // The sink takes events from the moment the connection point's Advise is
    // called: a source may fire before that call returns the cookie.
    void Advise() {
        auto& core = implementation_->Core();
        core.BeginAdvise();
        DWORD cookie = 0;
        try {
            ATL::CComPtr<IConnectionPoint> point = FindConnectionPoint();
            Norwel::HResult{point->Advise(sinkObject_, &cookie)};
        } catch (...) {
            core.EndAdvise(0);
            core.WaitForDispatches();
            throw;
        }
        core.EndAdvise(cookie);
    }

    // Handler: a function of the owner pointer and the event's parameters as the
    // type library describes them.
    template <class R, class... Args>
    void RegisterHandler(DISPID id, Owner* owner, R (*handler)(Owner*, Args...)) {
        Norwel::details::EventHandlerEntry entry;
        entry.dispid = id;
        entry.info = Impl::GetFuncInfoFromId(id);
        entry.handler = comrt::MakeDispCallable(handler, owner);
        implementation_->Core().Register(std::move(entry));
    }

    // Never throws; once it returns, no handler runs or is still running.
    void Unadvise() noexcept {
        auto& core = implementation_->Core();
        const DWORD cookie = core.ClearCookie();
        if (cookie != 0) {
            try {
                ATL::CComPtr<IConnectionPoint> point = FindConnectionPoint();
                Norwel::HResult{point->Unadvise(cookie)};
            } catch (...) {
                // The source may already be gone; the sink stays unadvised either way.
            }
        }
        core.WaitForDispatches();
    }

    bool IsAdvised() { return implementation_->Core().Advised(); }
    // The sink object, as the connection point sees it.
    IUnknown* SinkObject() const noexcept { return sinkObject_; }

private:
    ATL::CComPtr<IConnectionPoint> FindConnectionPoint() {
        ATL::CComPtr<IConnectionPointContainer> container;
        Norwel::HResult{source_->QueryInterface(IID_IConnectionPointContainer,
                                                reinterpret_cast<void**>(&container))};
        ATL::CComPtr<IConnectionPoint> point;
        Norwel::HResult{container->FindConnectionPoint(uuidof<EventInterface>(), &point)};
        if (!point) throw std::invalid_argument("Event interface not supported");
        return point;
    }

    ATL::CComPtr<IUnknown> source_;
    ATL::CComPtr<IUnknown> sinkObject_;
    Impl* implementation_ = nullptr;
};

}  // namespace Norwel::Omrik::Threading
