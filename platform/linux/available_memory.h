#pragma once
// The memory the system can still give this process: MemAvailable of
// /proc/meminfo, lowered to what the process's memory cgroup (v2 or v1, each
// level up to the root) leaves below its limit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Norwel::Linux {

// Bytes available; none when the system tells nothing.
using AvailableMemoryFunction = std::function<std::optional<std::uint64_t>()>;

std::optional<std::uint64_t> AvailableMemoryBytes();

// The pieces, over the texts of the files they read.
// "MemAvailable:  N kB" of /proc/meminfo, in bytes.
std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo);
// The process's cgroup path of /proc/self/cgroup: the v2 line ("0::/path")
// when v1 is false, else the line whose controllers include "memory".
std::optional<std::string> CgroupPathOf(std::string_view selfCgroup, bool v1);
// What a cgroup leaves below its limit: limit - (usage - inactive file
// pages, which the kernel reclaims first); none for no limit ("max", or v1's
// near-2^63 value).
std::optional<std::uint64_t> CgroupHeadroom(std::string_view limit, std::string_view usage,
                                            std::string_view stat, bool v1);

}  // namespace Norwel::Linux
