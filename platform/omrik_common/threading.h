#pragma once
// Work handed to the GUI thread.  While a ToMainThreadInitialization object
// exists (made on the GUI thread), Post runs functions there in order.

#include <functional>

namespace Norwel::Omrik::Threading {

class ToMainThreadInitialization {
public:
    // Throws std::logic_error without a QCoreApplication, off its thread, or
    // while another one exists.
    ToMainThreadInitialization();
    ~ToMainThreadInitialization();
    ToMainThreadInitialization(const ToMainThreadInitialization&) = delete;
    ToMainThreadInitialization& operator=(const ToMainThreadInitialization&) = delete;

    static bool IsMainThread();
    // Queues the function for the GUI thread; false when no dispatch exists.
    static bool Post(std::function<void()> function);
};

}  // namespace Norwel::Omrik::Threading
