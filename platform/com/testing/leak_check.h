#pragma once
// Include in a test source to make every test of the executable fail when it leaves
// BSTRs, SAFEARRAYs or COM objects alive (an error object left on the thread counts
// as a live object).  Process-wide caches made during a test can be accepted with
// comrt::testing::AcceptLiveCountsAsBaseline().

#include <gtest/gtest.h>

#include "platform/com/live_objects.h"

namespace comrt::testing {

struct LiveCounts {
    long bstrs;
    long arrays;
    long objects;

    static LiveCounts Now() noexcept {
        return {LiveBstrCount(), LiveSafeArrayCount(), LiveObjectCount()};
    }
};

class LeakCheckListener : public ::testing::EmptyTestEventListener {
public:
    static LiveCounts& Baseline() {
        static LiveCounts baseline{};
        return baseline;
    }

private:
    void OnTestStart(const ::testing::TestInfo&) override { Baseline() = LiveCounts::Now(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const LiveCounts now = LiveCounts::Now();
        const LiveCounts& before = Baseline();
        EXPECT_EQ(before.bstrs, now.bstrs) << "BSTRs left alive by the test";
        EXPECT_EQ(before.arrays, now.arrays) << "SAFEARRAYs left alive by the test";
        EXPECT_EQ(before.objects, now.objects) << "COM objects left alive by the test";
    }
};

inline void AcceptLiveCountsAsBaseline() noexcept {
    LeakCheckListener::Baseline() = LiveCounts::Now();
}

inline bool InstallLeakCheck() {
    static const bool installed = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheckListener);
        return true;
    }();
    return installed;
}

inline const bool kLeakCheckInstalled = InstallLeakCheck();

}  // namespace comrt::testing
