/*
 * Tests the event sink against a type library described in code and a connection-point source in
 * the same process. The fixture builds a CTestSource and a sink whose handlers write into a
 * Recorder, advises it and takes the sink object's IDispatch. A test can then call Invoke
 * directly, as a source would, or fire through the source's connection point. The cases cover
 * argument ordering and checks, registration and advise rules, a source lacking the point, events
 * fired while Advise runs, and sinks withdrawn while other threads keep firing.
 */
#include "acquisition_server/decoupled_connection_point_event_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Norwel::Omrik::Threading::DecoupledConnectionPointEventSink;

struct TestLib {
    NORWEL_INTERFACE_ID(TestLib, "6A0F5E2C-1B7D-4C3A-9E21-0D5B8C7F4A10");
};
struct ITestEvents : IDispatch {
    NORWEL_INTERFACE_ID(ITestEvents, "6A0F5E2C-1B7D-4C3A-9E21-0D5B8C7F4A11");
};
constexpr GUID kLevelEnum = MakeGuid("6A0F5E2C-1B7D-4C3A-9E21-0D5B8C7F4A12");

// kUnknown has no described function, so invoking it finds no handler.
constexpr DISPID kPing = 0, kLevel = 1, kThree = 2, kNine = 3, kThrows = 4, kUnknown = 5;

// Describes one enum and the dispatch interface: Ping has no parameters, Level one enum, Three a
// long, a string and a double, Nine nine longs, and Throws one long.
comrt::TypeLibDescription DescribeTestLib() {
    comrt::TypeLibDescription lib;
    lib.libid = uuidof<TestLib>();
    lib.name = u"TestLib";
    comrt::TypeInfoDescription level{kLevelEnum, u"Level", TKIND_ENUM, {}, {}};
    comrt::TypeInfoDescription events{
        uuidof<ITestEvents>(), u"ITestEvents", TKIND_DISPATCH, {}, {}};
    events.functions.push_back({kPing, u"Ping", {}});
    events.functions.push_back({kLevel, u"Level", {{u"level", comrt::UserType(kLevelEnum)}}});
    events.functions.push_back(
        {kThree,
         u"Three",
         {{u"a", comrt::Type(VT_I4)}, {u"b", comrt::Type(VT_BSTR)}, {u"c", comrt::Type(VT_R8)}}});
    std::vector<comrt::ParameterDescription> nine(
        9, comrt::ParameterDescription{u"p", comrt::Type(VT_I4)});
    events.functions.push_back({kNine, u"Nine", nine});
    events.functions.push_back({kThrows, u"Throws", {{u"value", comrt::Type(VT_I4)}}});
    lib.types = {level, events};
    return lib;
}
const comrt::TypeLibRegistration testLib{&DescribeTestLib};

// Having no enumerators, the parameter can hold any 32-bit value, so it prints as a plain number.
enum Level : std::int32_t {};

// count is atomic so that threads polling progress need no lock; Add raises it together with the
// guarded list.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<int> count{0};
    void Add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        ++count;
    }
    static void Ping(Recorder* self) { self->Add("Ping"); }
    static void OnLevel(Recorder* self, Level level) {
        self->Add("Level " + std::to_string(level));
    }
    static void Three(Recorder* self, LONG a, BSTR b, double c) {
        self->Add("Three " + std::to_string(a) + " " + std::string(b, b + SysStringLen(b)) + " " +
                  std::to_string(c));
    }
    // The handler fails only after the sink has matched its arguments, so its exception shows as a
    // failed Invoke.
    static void Throws(Recorder*, LONG) { throw std::runtime_error("handler failed"); }
};

// An event source with one connection point for ITestEvents.
enum class PointMode { Offered, NullPoint, Refused };
// In Offered mode the source hands out its own point, or other when that is set. NullPoint reports
// success with no point, which the sink turns into "Event interface not supported". Refused
// returns CONNECT_E_NOCONNECTION, shown as HRESULT 80040200.
class CTestSource : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public IConnectionPointContainer {
public:
    using ComInterfaces = ATL::InterfaceList<IConnectionPointContainer>;
    CTestSource() : point_(comrt::ConnectionPoint::Create(uuidof<ITestEvents>(), this)) {}
    ~CTestSource() { point_->Release(); }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        *point = nullptr;
        if (mode == PointMode::Refused || iid != uuidof<ITestEvents>())
            return CONNECT_E_NOCONNECTION;
        if (mode == PointMode::NullPoint) return S_OK;
        IConnectionPoint* offered = other != nullptr ? other : point_;
        offered->AddRef();
        *point = offered;
        return S_OK;
    }
    IConnectionPoint* other = nullptr;  // offered instead of the ready connection point
    comrt::ConnectionPoint& Point() { return *point_; }
    PointMode mode = PointMode::Offered;

private:
    comrt::ConnectionPoint* point_;
};

using Sink = DecoupledConnectionPointEventSink<Recorder, TestLib, ITestEvents>;

ATL::CComPtr<ATL::CComObject<CTestSource>> MakeSource() {
    ATL::CComObject<CTestSource>* source = nullptr;
    EXPECT_EQ(ATL::CComObject<CTestSource>::CreateInstance(&source), S_OK);
    return ATL::CComPtr<ATL::CComObject<CTestSource>>(source);
}
// Fills an existing pointer, as the fixture's SetUp needs.
void MakeSource(ATL::CComPtr<ATL::CComObject<CTestSource>>& into) {
    ATL::CComObject<CTestSource>* source = nullptr;
    EXPECT_EQ(ATL::CComObject<CTestSource>::CreateInstance(&source), S_OK);
    into = source;
}

// Returns the message of a std::exception thrown by f, or "no exception"; other exception types
// pass through.
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Each builder returns a VARIANT by value; the BSTR from Text must be cleared by whoever ends up
// holding it.
VARIANT I4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT I2(SHORT v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I2;
    x.iVal = v;
    return x;
}
VARIANT R8(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
VARIANT Text(const char16_t* v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(v);
    return x;
}

class EventSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeSource(source_);
        // Ping, Level, Three and Throws get handlers before Advise; Nine gets none.
        sink_ = std::make_unique<Sink>(static_cast<IConnectionPointContainer*>(source_.p));
        sink_->RegisterHandler(kPing, &recorder_, &Recorder::Ping);
        sink_->RegisterHandler(kLevel, &recorder_, &Recorder::OnLevel);
        sink_->RegisterHandler(kThree, &recorder_, &Recorder::Three);
        sink_->RegisterHandler(kThrows, &recorder_, &Recorder::Throws);
        sink_->Advise();
        ASSERT_EQ(sink_->SinkObject()->QueryInterface(IID_IDispatch,
                                                      reinterpret_cast<void**>(&dispatch_)),
                  S_OK);
    }
    // The sink goes before the source, so its destructor's Unadvise can still reach the connection
    // point.
    void TearDown() override {
        dispatch_.Release();
        sink_.reset();
        source_.Release();
    }

    // The DISPPARAMS point into the vectors while Invoke runs. The sink works on its own copy, so
    // clearing the arguments afterwards frees the BSTRs without touching the handler's data.
    HRESULT Invoke(DISPID id, std::vector<VARIANT> args, std::vector<DISPID> named = {}) {
        DISPPARAMS params{args.empty() ? nullptr : args.data(),
                          named.empty() ? nullptr : named.data(), static_cast<UINT>(args.size()),
                          static_cast<UINT>(named.size())};
        const HRESULT hr =
            dispatch_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        for (VARIANT& v : args) VariantClear(&v);
        return hr;
    }

    Recorder recorder_;
    ATL::CComPtr<ATL::CComObject<CTestSource>> source_;
    std::unique_ptr<Sink> sink_;
    ATL::CComPtr<IDispatch> dispatch_;
};

TEST_F(EventSinkTest, InvokeCases) {
    // Arguments are listed as rgvarg, last parameter first; a named DISPID is the parameter's
    // position.
    const struct {
        const char* name;
        DISPID id;
        std::vector<VARIANT> (*args)();
        std::vector<DISPID> named;
        const char* call;  // nullptr: the handler must not run
        bool succeeds;
    } cases[] = {
        {"no parameters", kPing, [] { return std::vector<VARIANT>{}; }, {}, "Ping", true},
        {"enum parameter", kLevel, [] { return std::vector<VARIANT>{I4(3)}; }, {}, "Level 3", true},
        {"unknown dispid", kUnknown, [] { return std::vector<VARIANT>{I4(1)}; }, {}, nullptr, true},
        {"reversed positional order",
         kThree,
         [] {
             // rgvarg[0] is c and rgvarg[2] is a, so the handler sees a=7, b="bee", c=2.5.
             return std::vector<VARIANT>{R8(2.5), Text(u"bee"), I4(7)};
         },
         {},
         "Three 7 bee 2.500000",
         true},
        {"converted argument",
         kThree,
         [] {
             // The VT_I2 value -4 arrives in the LONG parameter a.
             return std::vector<VARIANT>{R8(1), Text(u"x"), I2(-4)};
         },
         {},
         "Three -4 x 1.000000",
         true},
        {"named last parameter",
         kThree,
         [] {
             // Named DISPID 2 sends rgvarg[0] to c; the two positional arguments then fill b and a
             // from the end, giving a=1, b="n".
             return std::vector<VARIANT>{R8(0.5), Text(u"n"), I4(1)};
         },
         {2},
         "Three 1 n 0.500000",
         true},
        {"too few arguments",
         kThree,
         [] {
             // Two arguments against three parameters fail the count check, so no handler runs.
             return std::vector<VARIANT>{R8(1), Text(u"x")};
         },
         {},
         nullptr,
         false},
        {"too many arguments",
         kThree,
         [] { return std::vector<VARIANT>(9, I4(1)); },
         {},
         nullptr,
         false},
        {"arguments for none",
         kPing,
         [] { return std::vector<VARIANT>{I4(1)}; },
         {},
         nullptr,
         false},
        {"named argument 8",
         kThree,
         [] {
             // Position 8 lies outside the three parameters and is refused as "Named arg not
             // found".
             return std::vector<VARIANT>{R8(1), Text(u"x"), I4(1)};
         },
         {8},
         nullptr,
         false},
        {"named argument -3",
         kThree,
         [] {
             return std::vector<VARIANT>{R8(1), Text(u"x"), I4(1)};
         },
         {-3},
         nullptr,
         false},
        {"named slot filled twice",
         kThree,
         [] {
             // The second name 2 meets a slot the first one filled already.
             return std::vector<VARIANT>{R8(1), Text(u"x"), I4(1)};
         },
         {2, 2},
         nullptr,
         false},
        {"named slot also positional",
         kThree,
         [] {
             // rgvarg[0] is named for position 0. The positional ones then go to positions 1 and
             // 0, and position 0 is taken, so the call is refused.
             return std::vector<VARIANT>{I4(1), Text(u"x"), R8(1)};
         },
         {0},
         nullptr,
         false},
        {"wrong type",
         kThree,
         [] {
             // A string that is not a number, given for the double parameter c, makes the call
             // fail before the handler runs.
             return std::vector<VARIANT>{Text(u"not a number"), Text(u"x"), I4(1)};
         },
         {},
         nullptr,
         false},
        {"throwing handler",
         kThrows,
         [] { return std::vector<VARIANT>{I4(1)}; },
         {},
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.calls.clear();
        // args() builds fresh VARIANTs for each case, and Invoke clears them.
        const HRESULT hr = Invoke(c.id, c.args(), c.named);
        EXPECT_EQ(SUCCEEDED(hr), c.succeeds);
        if (c.call != nullptr) {
            EXPECT_EQ(recorder_.calls, std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(recorder_.calls.empty());
        }
    }
    // Failures leave the sink advised for the next event.
    recorder_.calls.clear();
    // The failures above left the sink advised, so the same sink still dispatches.
    EXPECT_EQ(Invoke(kPing, {}), S_OK);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"Ping"});
}

TEST_F(EventSinkTest, RegistrationAndAdviseRules) {
    EXPECT_EQ(ErrorOf([&] { sink_->RegisterHandler(kLevel, &recorder_, &Recorder::OnLevel); }),
              "Can't register to same event twice (or more)");
    // The test expects DISPID 3 to be refused with the same message as 42, which nothing
    // describes.
    EXPECT_EQ(ErrorOf([&] { sink_->RegisterHandler(kNine, &recorder_, &Recorder::Ping); }),
              "GetFuncInfoFromId : Function info not found for dispid=3.");
    EXPECT_EQ(ErrorOf([&] { sink_->RegisterHandler(42, &recorder_, &Recorder::Ping); }),
              "GetFuncInfoFromId : Function info not found for dispid=42.");
    // The second Advise changes nothing, so the Level handler registered first still runs once.
    EXPECT_EQ(ErrorOf([&] { sink_->Advise(); }), "Not allowed to register a sink twice");
    // The first level handler is still the one that runs, once.
    EXPECT_EQ(Invoke(kLevel, {I4(9)}), S_OK);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"Level 9"});
}

TEST_F(EventSinkTest, FiredEventsReachTheHandlerUntilUnadvised) {
    VARIANT level = I4(5);
    DISPPARAMS params{&level, nullptr, 1, 0};
    // Fire delivers through the connection point to the advised sink on this thread.
    source_->Point().Fire(kLevel, params);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"Level 5"});
    EXPECT_EQ(source_->Point().SinkCount(), 1u);

    sink_->Unadvise();
    EXPECT_FALSE(sink_->IsAdvised());
    EXPECT_EQ(source_->Point().SinkCount(), 0u);
    // A caller that still holds the sink object reaches no handler.
    EXPECT_EQ(Invoke(kLevel, {I4(6)}), S_OK);
    EXPECT_EQ(recorder_.calls.size(), 1u);
    // The cookie is already 0, so only the wait runs.
    sink_->Unadvise();  // twice is harmless
}

TEST(EventSink, SourceWithoutTheConnectionPoint) {
    Recorder recorder;
    auto source = MakeSource();
    source->mode = PointMode::NullPoint;
    Sink noPoint(static_cast<IConnectionPointContainer*>(source.p));
    EXPECT_EQ(ErrorOf([&] { noPoint.Advise(); }), "Event interface not supported");
    source->mode = PointMode::Refused;
    Sink refused(static_cast<IConnectionPointContainer*>(source.p));
    // The Refused source fails the connection point lookup, and the sink stays unadvised.
    EXPECT_NE(ErrorOf([&] { refused.Advise(); }).find("HRESULT 80040200"), std::string::npos);
    EXPECT_FALSE(refused.IsAdvised());
}

// A source that fires as soon as a sink is advised, on a thread of its own,
// and returns the cookie only once that event was delivered.
class FiringPoint final : public IConnectionPoint {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }  // lives on the test's stack
    HRESULT GetConnectionInterface(IID* iid) override {
        *iid = uuidof<ITestEvents>();
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        *container = nullptr;
        return E_NOTIMPL;
    }
    // Delivers a Level 7 event from another thread and joins it before returning, so the event
    // arrives while the sink is advising with no cookie yet. With fail set, it then returns
    // E_FAIL, shown as HRESULT 80004005.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        ATL::CComPtr<IDispatch> dispatch;
        if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
            return CONNECT_E_CANNOTCONNECT;
        // dispatch is captured by reference; the join below keeps it alive for the thread.
        std::thread firer([&dispatch] {
            VARIANT level = I4(7);
            DISPPARAMS params{&level, nullptr, 1, 0};
            dispatch->Invoke(kLevel, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                             nullptr);
        });
        firer.join();
        if (fail) return E_FAIL;
        advised_ = dispatch;
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        if (cookie != 1 || !advised_) return CONNECT_E_NOCONNECTION;
        advised_.Release();
        return S_OK;
    }
    bool fail = false;  // Advise reports failure after the event

private:
    std::atomic<ULONG> references_{1};
    ATL::CComPtr<IDispatch> advised_;
};

TEST(EventSink, EventFiredWhileAdviseRunsIsDispatched) {
    // In both outcomes the event fired during Advise reaches the handler once. On failure, Advise
    // ends the advising state, waits and rethrows, leaving the sink unadvised.
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "Advise fails" : "Advise succeeds");
        Recorder recorder;
        FiringPoint point;
        point.fail = fail;
        auto source = MakeSource();
        source->other = &point;
        Sink sink(static_cast<IConnectionPointContainer*>(source.p));
        sink.RegisterHandler(kLevel, &recorder, &Recorder::OnLevel);
        if (fail) {
            EXPECT_NE(ErrorOf([&] { sink.Advise(); }).find("HRESULT 80004005"), std::string::npos);
            EXPECT_FALSE(sink.IsAdvised());
        } else {
            sink.Advise();
            EXPECT_TRUE(sink.IsAdvised());
        }
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"Level 7"});
        // The source stops offering the stack point before the iteration ends.
        source->other = nullptr;
    }
}

// Sinks come and go while other threads keep firing: once a holder is gone
// (and its owner with it) no handler may still touch the owner.
TEST(EventSink, AdviseAndUnadviseWithEventsInFlight) {
    auto source = MakeSource();
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::vector<std::thread> firers;
    // Three threads fire Level t without pause until stop is set.
    for (int t = 0; t < 3; ++t)
        firers.emplace_back([&, t] {
            while (!stop.load()) {
                VARIANT level = I4(t);
                DISPPARAMS params{&level, nullptr, 1, 0};
                source->Point().Fire(kLevel, params);
                std::this_thread::yield();
            }
        });
    // Each round advises a sink and waits up to 2000 × 50 µs = 100 ms for three events. The sink's
    // destructor then unadvises and waits for running handlers.
    for (int round = 0; round < 60; ++round) {
        auto recorder = std::make_unique<Recorder>();
        {
            Sink sink(static_cast<IConnectionPointContainer*>(source.p));
            sink.RegisterHandler(kLevel, recorder.get(), &Recorder::OnLevel);
            sink.Advise();
            for (int wait = 0; wait < 2000 && recorder->count.load() < 3; ++wait)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // Once the holder is gone, the count must not move during the next 200 µs.
        const int seen = recorder->count.load();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(recorder->count.load(), seen) << "a handler ran after the sink was withdrawn";
        delivered += seen;
        recorder.reset();  // an event still running would now touch freed memory
    }
    stop = true;
    for (auto& thread : firers) thread.join();
    EXPECT_GT(delivered.load(), 0);
    // Every round's sink was unadvised, so the connection point holds none.
    EXPECT_EQ(source->Point().SinkCount(), 0u);
}

}  // namespace
