#pragma once
// GUIDs as text in the registry form "{105B0615-F011-41C2-8E1F-80F9C4AC392C}".

#include <ostream>
#include <string>

#include "platform/win32/guid.h"

namespace Norwel {

std::u16string GuidToWString(const GUID& guid);

// Writes GuidToWString's text, one byte per unit.
std::ostream& operator<<(std::ostream& out, const GUID& guid);

}  // namespace Norwel
