/*
 * Checks that lowering the priority by one step changes the nice value of only the thread that
 * asked.
 */
#include "platform/win32/thread_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

int CurrentNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
    const int before = CurrentNice();
    int inside = 0;
    bool lowered = false;
    // A thread of its own, because going back up may need a privilege.
    std::thread([&] {
        lowered = Norwel::Win32::SetCurrentThreadPriority(-1);
        inside = CurrentNice();
    }).join();
    // The skip comes after the join, so the thread has always finished before the test can bail
    // out.
    if (before != 0) GTEST_SKIP() << "the process does not run at normal priority";
    EXPECT_TRUE(lowered);
    // Priority -1 maps to nice -(-1)*5 = 5.
    EXPECT_EQ(inside, 5);
    // The main thread still reports its earlier value.
    EXPECT_EQ(CurrentNice(), before);
    EXPECT_TRUE(Norwel::Win32::SetCurrentThreadPriority(0));
}

}  // namespace
