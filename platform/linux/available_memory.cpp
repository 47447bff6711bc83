/*
 * Estimates how many bytes the process can still obtain: MemAvailable from /proc/meminfo, lowered
 * to the smallest headroom of the process's memory cgroup and each of its ancestors.
 * AvailableMemoryBytes does the file reading, while the exported pieces work only on file texts so
 * they can be given fixed input. A v2 hierarchy (at the cgroup mount root or under "unified") and
 * a v1 memory hierarchy are both consulted when present, and the lowest value from any source
 * wins. An unreadable file is skipped rather than failing, so the result is none only when no
 * source yields a number.
 */
#include "platform/linux/available_memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace Norwel::Linux {

namespace {

// v1 reports "no limit" as the largest page-aligned signed 64-bit value.
constexpr std::uint64_t kNoV1Limit = std::uint64_t(1) << 62;

// Reads the whole file as bytes. It gives none when the file cannot be opened or a read error
// occurs, and an empty file gives an empty string.
std::optional<std::string> FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) return std::nullopt;
    return text;
}

// Unlike the settings trim, this also strips '\n', because file texts usually end with one.
std::string_view Trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// from_chars accepts neither a sign nor leading spaces, hence the trim first. "max" fails to
// parse, which is how an unlimited v2 cgroup turns into none.
std::optional<std::uint64_t> Number(std::string_view s) {
    s = Trim(s);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || s.empty()) return std::nullopt;
    // A unit may follow ("kB").
    if (end != s.data() + s.size() && *end != ' ') return std::nullopt;
    return value;
}

// The value of the line "key<sep>value" of a key-value text.
std::optional<std::string_view> Field(std::string_view text, std::string_view key) {
    // A line matches only when the key starts it and is directly followed by ' ' or ':'. So the
    // key "inactive_file" does not match the line "total_inactive_file 5".
    while (!text.empty()) {
        const std::size_t eol = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, eol);
        // The min handles a last line that has no newline.
        text.remove_prefix(std::min(eol + 1, text.size()));
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            (line[key.size()] == ' ' || line[key.size()] == ':'))
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// Parent of a cgroup path; none at the root.
std::optional<std::string> Parent(const std::string& path) {
    if (path.empty() || path == "/") return std::nullopt;
    const std::size_t slash = path.find_last_of('/');
    // "/a" gives "/", "/a/b" gives "/a", and a path without a slash is treated as one level below
    // the root.
    if (slash == std::string::npos || slash == 0) return std::string("/");
    return path.substr(0, slash);
}

// The least headroom of the cgroup at `path` and its ancestors under `root`.
std::optional<std::uint64_t> TreeHeadroom(const std::string& root, std::optional<std::string> path,
                                          bool v1) {
    std::optional<std::uint64_t> least;
    const char* limitFile = v1 ? "/memory.limit_in_bytes" : "/memory.max";
    const char* usageFile = v1 ? "/memory.usage_in_bytes" : "/memory.current";
    // Walks from the process's own cgroup up to "/"; the root maps to the mount folder itself.
    for (; path; path = Parent(*path)) {
        const std::string folder = root + (*path == "/" ? "" : *path);
        const auto limit = FileText(folder + limitFile);
        const auto usage = FileText(folder + usageFile);
        // A level missing its limit or usage file, such as a v2 root, is skipped.
        if (!limit || !usage) continue;
        const auto stat = FileText(folder + "/memory.stat");
        // Without memory.stat, nothing is counted as reclaimable.
        const auto headroom = CgroupHeadroom(*limit, *usage, stat.value_or(""), v1);
        // Levels without a limit give none and never lower the result.
        if (headroom && (!least || *headroom < *least)) least = headroom;
    }
    return least;
}

}  // namespace

std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo) {
    const auto field = Field(meminfo, "MemAvailable");
    if (!field) return std::nullopt;
    const std::string_view value = Trim(*field);
    const auto kib = Number(value);
    // Shifting by 10 would drop bits above 2^54 - 1 KiB, so such values give none. For
    // "MemAvailable: 2048 kB", the result is 2097152.
    if (!kib || *kib > (~std::uint64_t(0) >> 10)) return std::nullopt;
    return *kib << 10;
}

std::optional<std::string> CgroupPathOf(std::string_view selfCgroup, bool v1) {
    while (!selfCgroup.empty()) {
        const std::size_t eol = std::min(selfCgroup.find('\n'), selfCgroup.size());
        const std::string_view line = selfCgroup.substr(0, eol);
        selfCgroup.remove_prefix(std::min(eol + 1, selfCgroup.size()));
        // id:controllers:path, the path may hold colons itself.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // Taking everything after the second colon keeps any colons that are part of the path.
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        if (!v1) {
            // A v2 line has id "0" and no controllers, as in "0::/user.slice/app".
            if (line.substr(0, first) == "0" && controllers.empty()) return std::string(path);
            continue;
        }
        // For v1, the controllers are a comma list: "4:cpu,memory:/a" matches, while
        // "1:name=systemd:/a" does not.
        for (std::string_view rest = controllers; !rest.empty();) {
            const std::size_t comma = std::min(rest.find(','), rest.size());
            if (rest.substr(0, comma) == "memory") return std::string(path);
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> CgroupHeadroom(std::string_view limitText, std::string_view usageText,
                                            std::string_view stat, bool v1) {
    const auto limit = Number(limitText);
    const auto usage = Number(usageText);
    // For v1, a limit at or above kNoV1Limit counts as no limit.
    if (!limit || !usage || (v1 && *limit >= kNoV1Limit)) return std::nullopt;
    const auto inactive = Field(stat, v1 ? "total_inactive_file" : "inactive_file");
    const std::uint64_t reclaimable = inactive ? Number(*inactive).value_or(0) : 0;
    // Usage minus reclaimable pages is clamped at zero, and so is the headroom when usage exceeds
    // the limit. For example, limit 1000, usage 800 and inactive 300 give used 500 and headroom
    // 500.
    const std::uint64_t used = *usage - std::min(*usage, reclaimable);
    return *limit - std::min(*limit, used);
}

std::optional<std::uint64_t> AvailableMemoryBytes() {
    std::optional<std::uint64_t> available;
    // If meminfo cannot be read, the result stays none unless a cgroup supplies a headroom.
    if (const auto meminfo = FileText("/proc/meminfo")) available = MemAvailableOf(*meminfo);
    const auto self = FileText("/proc/self/cgroup");
    if (!self) return available;
    const auto lower = [&](std::optional<std::uint64_t> headroom) {
        if (headroom && (!available || *headroom < *available)) available = headroom;
    };
    // v2 mounted at the top, or beside v1 as "unified".
    if (const auto path = CgroupPathOf(*self, false)) {
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            // The presence of cgroup.controllers is taken as the sign of a v2 mount, and the first
            // root found is used.
            if (FileText(std::string(root) + "/cgroup.controllers")) {
                lower(TreeHeadroom(root, path, false));
                break;
            }
        }
    }
    // The v1 headroom is applied after v2, so whichever is lower wins.
    if (const auto path = CgroupPathOf(*self, true))
        lower(TreeHeadroom("/sys/fs/cgroup/memory", path, true));
    return available;
}

}  // namespace Norwel::Linux
