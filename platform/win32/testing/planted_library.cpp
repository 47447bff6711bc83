// A shared library that leaves a mark in the working folder when it is loaded:
// the tests plant it where a library must not be looked for.
#include <cstdio>

namespace {

struct MarkOnLoad {
    MarkOnLoad() {
        if (std::FILE* f = std::fopen("planted_library_ran", "w")) std::fclose(f);
    }
};

const MarkOnLoad kMark;

}  // namespace

extern "C" __attribute__((visibility("default"))) int PlantedMarker() { return 42; }
