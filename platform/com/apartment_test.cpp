/*
 * Checks the apartment rules against the return codes that CoInitializeEx is expected to give.
 * Most cases run on a fresh std::thread, so the state kept for the test runner's own thread is
 * touched only where a test does so on purpose, and every such test balances it before returning.
 * The last test needs no other test to leave a thread in the multithreaded apartment, because it
 * expects the process count back at zero.
 */
#include "platform/com/apartment.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/class_table.h"

namespace {

TEST(Apartment, AnswersAsTheOriginalPlatform) {
    struct Step {
        const char* name;
        DWORD model;
        HRESULT expected;
    };
    const Step steps[] = {
        {"first multithreaded", COINIT_MULTITHREADED, S_OK},
        {"again multithreaded", COINIT_MULTITHREADED, S_FALSE},
        {"single-threaded after multithreaded", COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
        {"multithreaded with a hint flag", COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE},
    };
    std::thread([&] {
        // Counts the successful entries, S_OK and S_FALSE alike. This table owes three; the
        // refused change of model owes none.
        int owed = 0;
        for (const Step& s : steps) {
            EXPECT_EQ(s.expected, CoInitializeEx(nullptr, s.model)) << s.name;
            if (SUCCEEDED(s.expected)) ++owed;
        }
        EXPECT_EQ(comrt::Apartment::MultiThreaded, comrt::CurrentApartment());
        for (int i = 0; i < owed; ++i) CoUninitialize();
        EXPECT_EQ(comrt::Apartment::None, comrt::CurrentApartment());
        EXPECT_EQ(S_OK,
                  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));  // a new model after leaving
        // Not counted: the refusal needs no CoUninitialize, so the two calls below balance the
        // S_OK and the S_FALSE.
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        EXPECT_EQ(S_FALSE, CoInitialize(nullptr));
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();  // unbalanced: ignored
        EXPECT_EQ(comrt::Apartment::None, comrt::CurrentApartment());
        // Bad arguments are refused before any state changes, which leaves the thread without an
        // apartment.
        EXPECT_EQ(E_INVALIDARG, CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED));
        EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x100));
    }).join();
}

TEST(Apartment, EachThreadHasItsOwn) {
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    // A new thread starts with its own empty record, whatever the creating thread entered.
    std::thread([] {
        EXPECT_EQ(comrt::Apartment::None, comrt::CurrentApartment());
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    }).join();
    // The worker's enter and leave must leave this thread's single-threaded state untouched.
    EXPECT_EQ(comrt::Apartment::SingleThreaded, comrt::CurrentApartment());
    CoUninitialize();
}

TEST(Apartment, CreationNeedsAnApartmentOrTheProcessMta) {
    constexpr CLSID absent = MakeGuid("00000000-1111-2222-3333-444444444444");
    void* object = nullptr;
    std::thread([&] {
        // Neither thread nor process is in an apartment here, so creation fails before the class
        // is even looked up.
        EXPECT_EQ(CO_E_NOTINITIALIZED,
                  CoCreateInstance(absent, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
    }).join();
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    std::thread([&] {
        // Not initialised itself, but the process has a multithreaded apartment.
        EXPECT_TRUE(comrt::ComUsableOnThisThread());
        // With the process in the multithreaded apartment, creation gets as far as the lookup,
        // which fails only because the class is not registered.
        EXPECT_EQ(REGDB_E_CLASSNOTREG,
                  CoCreateInstance(absent, nullptr, CLSCTX_ALL, IID_IUnknown, &object));
    }).join();
    CoUninitialize();
}

TEST(Apartment, ManyThreadsEnterAndLeave) {
    std::thread threads[8];
    for (int t = 0; t < 8; ++t) {
        threads[t] = std::thread([t] {
            const DWORD model = t % 2 == 0 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
            for (int i = 0; i < 200; ++i) {
                // Each round is balanced, so every entry is a first one and answers S_OK, in
                // either model.
                EXPECT_EQ(S_OK, CoInitializeEx(nullptr, model));
                EXPECT_TRUE(comrt::ComUsableOnThisThread());
                CoUninitialize();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // All workers have left, the process count is back to 0 and this thread entered nothing
    // itself.
    EXPECT_FALSE(comrt::ComUsableOnThisThread());
}

}  // namespace
