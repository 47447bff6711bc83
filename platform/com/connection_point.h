#pragma once
// Connection points: how an object fires events at the sinks that advised
// themselves on it.  comrt::ConnectionPoint is a ready implementation for one
// outgoing dispatch interface that an object's IConnectionPointContainer hands out.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/dispatch.h"

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
    NORWEL_INTERFACE_ID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07");

    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // The sink must answer the outgoing interface; CONNECT_E_CANNOTCONNECT otherwise.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that is not advised.
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    NORWEL_INTERFACE_ID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07");

    // CONNECT_E_NOCONNECTION when the object has no connection point for the interface.
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

inline constexpr IID IID_IConnectionPoint = IConnectionPoint::IID_;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::IID_;

namespace comrt {

// One connection point for a dispatch interface.  The container owns it (a
// reference from Create) and outlives every use of the back pointer.
// Sinks may advise and unadvise on any thread while events are fired.
class ConnectionPoint final : public IConnectionPoint {
public:
    // A new connection point with one reference for the caller.
    static ConnectionPoint* Create(REFIID outgoing, IConnectionPointContainer* container);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    // The sinks advised now, each with a reference the caller releases.
    std::vector<IDispatch*> Sinks();
    // Invoke on every sink advised now, outside the lock; the sinks' results are ignored.
    void Fire(DISPID id, DISPPARAMS& params);
    std::size_t SinkCount();

private:
    ConnectionPoint(REFIID outgoing, IConnectionPointContainer* container)
        : outgoing_(outgoing), container_(container) {}
    ~ConnectionPoint();

    IID outgoing_;
    IConnectionPointContainer* container_;
    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::map<DWORD, IDispatch*> sinks_;
    DWORD nextCookie_ = 1;
};

}  // namespace comrt
