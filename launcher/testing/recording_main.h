#pragma once
// What the stand-in of Kestrum's Main saw when WinMain called it.

#include <string>
#include <vector>

namespace Norwel::Kestrum::Testing {

struct RecordedMain {
    int calls = 0;
    std::vector<std::string> arguments;
    bool terminated = false;  // argv[argc] was null
};

RecordedMain& Recorded();

}  // namespace Norwel::Kestrum::Testing
