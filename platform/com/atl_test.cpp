/*
 * Exercises the ATL-style object, smart-pointer, BSTR and exception helpers against three small
 * classes. CCounter answers two interfaces and reports its own reference count; the other two
 * fail, one in FinalConstruct and one in its constructor. Objects are made through MakeCounter or
 * ATL::CreateComObject. Several tests read comrt::LiveObjectCount before and after a scope to show
 * that each created object is destroyed once its last reference goes. g_finalReleases is shared by
 * every test, so tests compare it with a value read at their start.
 */
#include "platform/com/atl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/testing/leak_check.h"

namespace {

struct ICounter : IUnknown {
    NORWEL_INTERFACE_ID(ICounter, "0C3A1B2D-3E4F-4A5B-8C6D-7E8F90A1B2C3");
    virtual HRESULT Count(LONG* value) = 0;
};
struct ILabel : IUnknown {
    NORWEL_INTERFACE_ID(ILabel, "0C3A1B2D-3E4F-4A5B-8C6D-7E8F90A1B2C4");
    virtual HRESULT Label(BSTR* text) = 0;
};
struct IOther : IUnknown {
    NORWEL_INTERFACE_ID(IOther, "0C3A1B2D-3E4F-4A5B-8C6D-7E8F90A1B2C5");
};

// Atomic because the cross-thread test creates and destroys CCounters on four threads at once, and
// each destruction runs FinalRelease.
std::atomic<int> g_finalReleases{0};

class CCounter : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                 public ICounter,
                 public ILabel {
public:
    using ComInterfaces = ATL::InterfaceList<ICounter, ILabel>;
    // Reads m_dwRef, the base's reference count, so tests can watch AddRef and Release: 1 right
    // after MakeCounter, 2 while one copy is held.
    HRESULT Count(LONG* value) override {
        *value = static_cast<LONG>(m_dwRef.load());
        return S_OK;
    }
    // Returns a freshly allocated BSTR that the caller owns and must free.
    HRESULT Label(BSTR* text) override {
        *text = SysAllocString(u"counter");
        return S_OK;
    }
    void FinalRelease() { ++g_finalReleases; }
};

class CFailsToConstruct : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                          public ICounter {
public:
    using ComInterfaces = ATL::InterfaceList<ICounter>;
    // The E_ACCESSDENIED returned here is the code CreateComObject is expected to pass back, with
    // a null out-pointer.
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
    HRESULT Count(LONG*) override { return E_FAIL; }
};

class CThrowsInConstructor : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                             public ICounter {
public:
    using ComInterfaces = ATL::InterfaceList<ICounter>;
    // The exception must not escape CreateComObject; the test expects it as E_FAIL with nothing
    // left alive.
    CThrowsInConstructor() { throw std::runtime_error("no"); }
    HRESULT Count(LONG*) override { return E_FAIL; }
};

// CreateComObject writes an already referenced ICounter into p's raw slot, so p owns exactly that
// one reference. EXPECT rather than ASSERT is used because ASSERT cannot return from a non-void
// function; on failure p stays null.
ATL::CComPtr<ICounter> MakeCounter() {
    ATL::CComPtr<ICounter> p;
    EXPECT_EQ(S_OK, ATL::CreateComObject<CCounter>(nullptr, uuidof<ICounter>(),
                                                   reinterpret_cast<void**>(&p)));
    return p;
}

TEST(AtlObject, QueryInterfaceAnswersTheListAndOneIdentity) {
    ATL::CComPtr<ICounter> counter = MakeCounter();
    ATL::CComPtr<ILabel> label;
    ASSERT_EQ(S_OK, counter.QueryInterface(&label));
    ATL::CComPtr<IUnknown> a, b;
    counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    label->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a.p, b.p);  // the same identity through either interface
    ATL::CComPtr<IOther> other;
    EXPECT_EQ(E_NOINTERFACE, counter.QueryInterface(&other));
    EXPECT_EQ(nullptr, other.p);
    // A null out-pointer is rejected with E_POINTER rather than being written through.
    EXPECT_EQ(E_POINTER, counter->QueryInterface(IID_IUnknown, nullptr));
}

// Traces the count: 1 after creation, 2 with a copy, still 2 after moving the copy (a move adds no
// reference), and 1 once the inner scope ends. Leaving the outer scope destroys the object, so the
// live count returns and FinalRelease runs once.
TEST(AtlObject, ReferenceCountModuleLockAndFinalRelease) {
    const long before = comrt::LiveObjectCount();
    const int released = g_finalReleases;
    {
        ATL::CComPtr<ICounter> counter = MakeCounter();
        EXPECT_EQ(before + 1, comrt::LiveObjectCount());
        LONG count = 0;
        counter->Count(&count);
        EXPECT_EQ(1, count);
        {
            ATL::CComPtr<ICounter> copy = counter;
            copy->Count(&count);
            EXPECT_EQ(2, count);
            ATL::CComPtr<ICounter> moved = std::move(copy);
            EXPECT_EQ(nullptr, copy.p);
            moved->Count(&count);
            EXPECT_EQ(2, count);
        }
        counter->Count(&count);
        EXPECT_EQ(1, count);
    }
    EXPECT_EQ(before, comrt::LiveObjectCount());
    EXPECT_EQ(released + 1, g_finalReleases);
}

TEST(AtlObject, FailedConstructionLeavesNothing) {
    const long before = comrt::LiveObjectCount();
    // Starts non-null so the checks below prove CreateComObject clears the out-pointer on failure.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_ACCESSDENIED,
              ATL::CreateComObject<CFailsToConstruct>(nullptr, IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(E_FAIL, ATL::CreateComObject<CThrowsInConstructor>(nullptr, IID_IUnknown, &object));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(before, comrt::LiveObjectCount());
}

// Four threads each do 2000 rounds of copying, querying and creating. That is 8000 extra counters
// plus racing AddRef and Release on the shared one. With the multithread model the shared count
// must end at 1 and every object must be freed.
TEST(AtlObject, ReferenceCountingAcrossThreads) {
    const long before = comrt::LiveObjectCount();
    {
        ATL::CComPtr<ICounter> shared = MakeCounter();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&shared] {
                for (int i = 0; i < 2000; ++i) {
                    ATL::CComPtr<ICounter> copy =
                        shared;  // AddRef and Release race with the other threads
                    ATL::CComPtr<ILabel> label;
                    copy.QueryInterface(&label);
                    ATL::CComPtr<ICounter> own = MakeCounter();
                }
            });
        }
        for (std::thread& t : threads) t.join();
        LONG count = 0;
        shared->Count(&count);
        EXPECT_EQ(1, count);
    }
    EXPECT_EQ(before, comrt::LiveObjectCount());
}

TEST(AtlPointers, AttachDetachCopyToAndQi) {
    ATL::CComPtr<ICounter> counter = MakeCounter();
    ICounter* raw = nullptr;
    // CopyTo adds a reference; Attach adopts it without AddRef. Detach hands it back without
    // Release, so the explicit Release below balances CopyTo.
    EXPECT_EQ(S_OK, counter.CopyTo(&raw));
    ATL::CComPtr<ICounter> adopted;
    adopted.Attach(raw);  // takes over CopyTo's reference
    EXPECT_EQ(counter.p, adopted.p);
    ICounter* detached = adopted.Detach();
    EXPECT_EQ(nullptr, adopted.p);
    detached->Release();

    // CComQIPtr queries at construction and stays null when the interface is unsupported, as with
    // IOther below.
    ATL::CComQIPtr<ILabel> label(counter.p);
    ASSERT_NE(nullptr, label.p);
    ATL::CComBSTR text;
    label->Label(&text);
    EXPECT_EQ(u"counter", text.View());
    ATL::CComQIPtr<IOther> none(counter.p);
    EXPECT_EQ(nullptr, none.p);
    // Assigning null releases the held reference, after which the pointer tests false.
    counter = nullptr;
    EXPECT_FALSE(counter);
}

// A copy is a separate allocation with equal content. Attach adopts the BSTR from CopyTo so owner
// frees it. A default CComBSTR reads as length 0 and can be appended to. The length constructor
// keeps the embedded NUL, giving 3 units.
TEST(AtlBstr, OwnsAndCopies) {
    ATL::CComBSTR a(u"abc");
    ATL::CComBSTR b = a;
    EXPECT_NE(a.m_str, b.m_str);
    EXPECT_TRUE(a == b);
    b += u"def";
    EXPECT_EQ(u"abcdef", b.View());
    EXPECT_EQ(6u, b.Length());
    BSTR copy = nullptr;
    EXPECT_EQ(S_OK, b.CopyTo(&copy));
    ATL::CComBSTR owner;
    owner.Attach(copy);
    EXPECT_EQ(u"abcdef", owner.View());
    ATL::CComBSTR empty;
    EXPECT_EQ(0u, empty.Length());
    EXPECT_EQ(u"", empty.View());
    EXPECT_EQ(S_OK, empty.Append(u"x"));
    EXPECT_EQ(u"x", empty.View());
    ATL::CComBSTR embedded(3, u"a\0b");
    EXPECT_EQ(3u, embedded.Length());
}

// CAtlException does not derive from std::exception, so the inner handler misses it. It converts
// to its HRESULT, which is what `caught = e` relies on. AtlThrowLastWin32 maps ERROR_ACCESS_DENIED
// to E_ACCESSDENIED.
TEST(AtlException, CarriesTheCodeAndIsNoStdException) {
    static_assert(!std::is_base_of_v<std::exception, ATL::CAtlException>);
    bool caughtAsStd = false;
    HRESULT caught = S_OK;
    try {
        try {
            ATL::AtlThrow(E_OUTOFMEMORY);
        } catch (const std::exception&) {
            caughtAsStd = true;
        }
    } catch (const ATL::CAtlException& e) {
        caught = e;
    }
    EXPECT_FALSE(caughtAsStd);
    EXPECT_EQ(E_OUTOFMEMORY, caught);
    SetLastError(ERROR_ACCESS_DENIED);
    try {
        ATL::AtlThrowLastWin32();
    } catch (const ATL::CAtlException& e) {
        EXPECT_EQ(E_ACCESSDENIED, e.m_hr);
    }
}

}  // namespace
