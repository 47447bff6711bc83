#pragma once
// Whether the graphical display that Qt is going to use can be reached: Qt
// aborts when it cannot, so the program asks first.

#include <string>

namespace Norwel::Kestrum {

// Empty when the display can be reached, or when Qt is to use a platform that
// needs none (QT_QPA_PLATFORM other than xcb); else what cannot be reached,
// for "cannot connect to ...".
std::string UnreachableDisplay();

}  // namespace Norwel::Kestrum
