#pragma once
// What several benchmarks share: a COM apartment for the benchmark's thread,
// the process's resident memory with its peak, and the side of their maps.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_helpers/com_initializer.h"

namespace Norwel::Bench {

// The side of a benchmark's square map: 512, or NORWEL_BENCH_SIDE (1024 to
// see that such a map converts in the machine's memory, a small one to run a
// benchmark under an instruction counter).
inline int MapSide() {
    const char* side = std::getenv("NORWEL_BENCH_SIDE");
    const int n = side ? std::atoi(side) : 0;
    return n > 0 && n <= 4096 ? n : 512;
}

struct Apartment : ComInitializer {
    Apartment() : ComInitializer(COINIT_MULTITHREADED) {}
};

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
inline std::uint64_t StatusBytes(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::uint64_t kb = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::strtoull(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb * 1024;
}

// Returns freed memory to the system and restarts the peak from now; the
// resident bytes then.
inline std::uint64_t ResetPeak() {
    malloc_trim(0);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return StatusBytes("VmRSS:");
}

}  // namespace Norwel::Bench
