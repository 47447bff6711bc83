#pragma once
// One QCoreApplication for the tests of a program, made on first use.

#include <QCoreApplication>

namespace Norwel::Omrik::ShellLib::Testing {

inline void EnsureCoreApplication() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    static int argc = 1;
    static char name[] = "shell_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

}  // namespace Norwel::Omrik::ShellLib::Testing
