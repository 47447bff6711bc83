#pragma once
// Kestrum's start: builds the application, sets up the logs and the crash
// handler, and runs.  The process's main calls it, and so does WinMain.

namespace Norwel::Kestrum {

int Main(int argc, char** argv);

}  // namespace Norwel::Kestrum
