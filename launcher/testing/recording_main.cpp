#include "launcher/testing/recording_main.h"

#include "launcher/main.h"

namespace Norwel::Kestrum {

namespace Testing {

RecordedMain& Recorded() {
    static RecordedMain recorded;
    return recorded;
}

}  // namespace Testing

// Stands in for Kestrum's start in the unit tests: records and answers 42.
int Main(int argc, char** argv) {
    Testing::RecordedMain& recorded = Testing::Recorded();
    ++recorded.calls;
    recorded.arguments.assign(argv, argv + argc);
    recorded.terminated = argv[argc] == nullptr;
    return 42;
}

}  // namespace Norwel::Kestrum
