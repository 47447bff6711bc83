#include "platform/zorv/zorv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

namespace {

TEST(Zorv, RunsTasksOnWorkersAtTheSettingsPriorityUntilFinished) {
    zorv::globalSettings().setThreadPriority(-1);
    zorv::init(std::filesystem::temp_directory_path().string());
    ASSERT_TRUE(zorv::isRunning());
    EXPECT_GE(zorv::workerCount(), 1u);
    EXPECT_THROW(zorv::init(std::filesystem::temp_directory_path().string()), std::runtime_error);

    std::atomic<int> done{0};
    std::atomic<int> niceValue{-100};
    std::vector<std::future<void>> results;
    for (int i = 0; i < 32; ++i) {
        results.push_back(zorv::submit([&] {
            niceValue = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
            ++done;
        }));
    }
    for (auto& result : results) {
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    }
    EXPECT_EQ(32, done);
    EXPECT_GT(niceValue, 0);  // below normal

    auto failing = zorv::submit([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);

    zorv::finish();
    EXPECT_FALSE(zorv::isRunning());
    EXPECT_THROW(zorv::submit([] {}), std::runtime_error);
    zorv::finish();  // a second end does nothing
    zorv::globalSettings().setThreadPriority(0);
}

TEST(Zorv, InitRefusesAMissingResourceFolder) {
    EXPECT_THROW(zorv::init("/nonexistent/zorv/resources"), std::runtime_error);
    EXPECT_FALSE(zorv::isRunning());
}

}  // namespace
