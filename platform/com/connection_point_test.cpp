/*
 * Tests advising, firing and unadvising on a ConnectionPoint with a counting sink that implements
 * the outgoing interface and a plain object that does not. The point is made without a container,
 * and the test owns every reference it releases at the end.
 */
#include "platform/com/connection_point.h"

#include <gtest/gtest.h>

#include "platform/com/atl.h"

namespace {

struct IPointEvents : IDispatch {
    NORWEL_INTERFACE_ID(IPointEvents, "3E1D7C52-9A4B-4F60-8D2E-71C5B0A9E3D1");
};

// Counts Invoke calls and remembers the last DISPID, so the test can see how many advisements an
// event reached.
class CCountingSink : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public ATL::IDispatchImpl<IPointEvents> {
public:
    using ComInterfaces = ATL::InterfaceList<IPointEvents, IDispatch>;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        lastId = id;
        ++calls;
        return S_OK;
    }
    DISPID lastId = -1;
    int calls = 0;
};

class CPlainObject : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                     public ATL::IDispatchImpl<IDispatch> {
public:
    using ComInterfaces = ATL::InterfaceList<IDispatch>;
};

// The AddRef gives the test its own reference, which the final Release calls expect to drop to
// zero.
template <class T>
ATL::CComObject<T>* Create() {
    ATL::CComObject<T>* object = nullptr;
    EXPECT_EQ(ATL::CComObject<T>::CreateInstance(&object), S_OK);
    object->AddRef();
    return object;
}

TEST(ConnectionPoint, AdviseFireUnadvise) {
    comrt::ConnectionPoint* point = comrt::ConnectionPoint::Create(uuidof<IPointEvents>(), nullptr);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, uuidof<IPointEvents>());

    auto* sink = Create<CCountingSink>();
    auto* plain = Create<CPlainObject>();
    DWORD first = 0, second = 0, refused = 7;
    EXPECT_EQ(point->Advise(sink, &first), S_OK);
    // One sink may be advised twice; each advise gets its own cookie and its own call on Fire.
    EXPECT_EQ(point->Advise(sink, &second), S_OK);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(point->Advise(plain, &refused), CONNECT_E_CANNOTCONNECT);
    // The cookie is zeroed before the refusal, so the earlier 7 is overwritten.
    EXPECT_EQ(refused, 0u);

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    point->Fire(3, none);
    // Two calls, one for each of the sink's two advisements.
    EXPECT_EQ(sink->calls, 2);
    EXPECT_EQ(sink->lastId, 3);

    EXPECT_EQ(point->Unadvise(first), S_OK);
    EXPECT_EQ(point->Unadvise(first), CONNECT_E_NOCONNECTION);
    point->Fire(4, none);
    EXPECT_EQ(sink->calls, 3);
    // Only the second advisement remains, so Fire adds one call and the point holds one sink.
    EXPECT_EQ(point->SinkCount(), 1u);
    // The point's reference on the sink goes with the point.
    point->Release();
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(plain->Release(), 0u);
}

}  // namespace
