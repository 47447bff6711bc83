/*
 * Implements one connection point that keeps advised sinks in a cookie-keyed map guarded by a
 * mutex and fires events at them. Advise queries each sink for the outgoing interface and stores
 * the resulting reference. Unadvise and the destructor release it. Fire takes a referenced
 * snapshot through Sinks and invokes each sink outside the lock, so sinks may advise or unadvise
 * during an event. The object deletes itself when its atomic reference count reaches zero.
 */
#include "platform/com/connection_point.h"

#include <new>

namespace comrt {

ConnectionPoint* ConnectionPoint::Create(REFIID outgoing, IConnectionPointContainer* container) {
    return new ConnectionPoint(outgoing, container);
}

ConnectionPoint::~ConnectionPoint() {
    // Each stored sink holds the reference gained in Advise; destroying the point drops the ones
    // never unadvised.
    for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef() { return ++references_; }

ULONG ConnectionPoint::Release() {
    // The decremented value is kept in a local because after delete this no member may be read.
    const ULONG count = --references_;
    if (count == 0) delete this;
    return count;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = outgoing_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    *container = container_;
    if (container_ != nullptr) container_->AddRef();
    // With no container the out pointer is set to null and E_UNEXPECTED is returned, so the caller
    // never receives a dangling value.
    return container_ != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    // The successful query adds the reference the map keeps; a sink that lacks the outgoing
    // interface is refused and nothing is stored.
    void* outgoing = nullptr;
    if (FAILED(sink->QueryInterface(outgoing_, &outgoing)) || outgoing == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    try {
        std::lock_guard lock(mutex_);
        // Cookies wrap after 2^32 advises; one still in use is never handed out twice.
        DWORD assigned = 0;
        // Skips cookies still in the map and never issues 0. For example, after 0xFFFFFFFF is
        // assigned, nextCookie_ wraps to 0 and is set to 1.
        do {
            assigned = nextCookie_++;
            if (nextCookie_ == 0) nextCookie_ = 1;
        } while (sinks_.count(assigned) != 0);
        // A dispatch interface starts with IDispatch's table.
        sinks_.emplace(assigned, static_cast<IDispatch*>(outgoing));
        *cookie = assigned;
        return S_OK;
    } catch (const std::bad_alloc&) {
        // The map insert failed, so the reference from QueryInterface would otherwise be lost.
        static_cast<IUnknown*>(outgoing)->Release();
        return E_OUTOFMEMORY;
    }
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(cookie);
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        sink = it->second;
        sinks_.erase(it);
    }
    sink->Release();  // outside the lock: the sink may go away with it
    return S_OK;
}

std::vector<IDispatch*> ConnectionPoint::Sinks() {
    std::lock_guard lock(mutex_);
    std::vector<IDispatch*> sinks;
    sinks.reserve(sinks_.size());
    for (auto& [cookie, sink] : sinks_) {
        sink->AddRef();
        sinks.push_back(sink);
    }
    return sinks;
}

std::size_t ConnectionPoint::SinkCount() {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void ConnectionPoint::Fire(DISPID id, DISPPARAMS& params) {
    // Sinks returns its own references, so a sink unadvised on another thread during this loop
    // stays alive until its Release here.
    for (IDispatch* sink : Sinks()) {
        sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }
}

}  // namespace comrt
