// The memory figure from the texts of /proc/meminfo, /proc/self/cgroup and
// the cgroup files, and from this machine.

#include "platform/linux/available_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace Norwel::Linux {
namespace {

// MemAvailableOf scales the kB figure by 1024, so 17586180 kB gives 18008248320 bytes. Zero counts
// as a value even without a trailing newline. A missing line gives nullopt, and so do the longer
// key MemAvailableX, a non-number and a figure above 2^64 - 1.
TEST(AvailableMemoryTest, MemAvailableOfMeminfo) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   17586180 kB\n",
         std::uint64_t(17586180) << 10},
        {"MemAvailable: 0 kB", 0},
        {"MemTotal:       24000000 kB\nMemFree:  100 kB\n", std::nullopt},  // older kernels
        {"MemAvailableX: 5 kB\n", std::nullopt},
        {"MemAvailable:   lots kB\n", std::nullopt},
        {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MemAvailableOf(c.text), c.bytes) << c.text;
}

// With true, CgroupPathOf reads the v1 line that lists memory among its comma-separated
// controllers, and nomemory does not count as memory. With false it reads the 0:: line of cgroup
// v2. The path is everything after the second colon, so /x:y keeps its colon. When no such line
// exists the result is nullopt.
TEST(AvailableMemoryTest, CgroupPathOfSelf) {
    const std::string hybrid = "9:name=systemd:/\n4:memory:/jobs/a1\n1:cpu,cpuacct:/\n0::/user/b\n";
    EXPECT_EQ(CgroupPathOf(hybrid, true), "/jobs/a1");
    EXPECT_EQ(CgroupPathOf(hybrid, false), "/user/b");
    EXPECT_EQ(CgroupPathOf("5:cpu,memory,pids:/x:y\n", true), "/x:y");
    EXPECT_EQ(CgroupPathOf("0::/only/v2\n", true), std::nullopt);
    EXPECT_EQ(CgroupPathOf("4:memory:/v1\n", false), std::nullopt);
    EXPECT_EQ(CgroupPathOf("4:nomemory:/v1\ngarbage\n", true), std::nullopt);
}

// Headroom is limit minus usage plus inactive_file, so 1000 - 400 + 100 = 700. The 1200 row shows
// it never goes below 0, and the 900 row shows it never goes above the limit. With v1,
// total_inactive_file counts instead, giving 1000 - 400 + 300 = 900. A limit of max, the v1
// no-limit figure or an empty limit gives nullopt.
TEST(AvailableMemoryTest, CgroupHeadroomBelowItsLimit) {
    const struct {
        const char *limit, *usage, *stat;
        bool v1;
        std::optional<std::uint64_t> headroom;
    } cases[] = {
        {"1000\n", "400\n", "anon 300\ninactive_file 100\nactive_file 0\n", false, 700},
        {"1000\n", "400\n", "", false, 600},
        {"max\n", "400\n", "", false, std::nullopt},
        {"1000\n", "1200\n", "inactive_file 100\n", false, 0},  // over its limit
        {"1000\n", "400\n", "inactive_file 900\n", false, 1000},
        {"1000\n", "400\n", "inactive_file 100\ntotal_inactive_file 300\n", true, 900},
        {"9223372036854771712\n", "400\n", "", true, std::nullopt},  // v1 without a limit
        {"", "400\n", "", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CgroupHeadroom(c.limit, c.usage, c.stat, c.v1), c.headroom)
            << c.limit << " " << c.usage << " " << c.v1;
}

// On Linux the figure is known and at most what /proc/meminfo offers.
TEST(AvailableMemoryTest, ThisMachinesFigure) {
    std::ifstream in("/proc/meminfo");
    const std::string meminfo{std::istreambuf_iterator<char>(in), {}};
    const auto total = MemAvailableOf(meminfo);
    ASSERT_TRUE(total.has_value());
    // Only an upper bound is checked, so any figure at or below MemAvailable, plus the margin,
    // passes.
    const auto available = AvailableMemoryBytes();
    ASSERT_TRUE(available.has_value());
    // MemAvailable moves between the two reads; allow it a little.
    EXPECT_LE(*available, *total + (std::uint64_t(256) << 20));
    EXPECT_GT(*available, 0u);
}

}  // namespace
}  // namespace Norwel::Linux
