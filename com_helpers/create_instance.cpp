/*
 * Builds the text naming a class in creation failures, as CoCreateInstance followed by the braced
 * class id.
 */
#include "com_helpers/create_instance.h"

#include <sstream>

#include "com_helpers/guid_text.h"

namespace Norwel {

std::string CreateInstanceDescription(const CLSID& classId) {
    std::ostringstream text;
    text << "CoCreateInstance(" << classId << ")";
    return text.str();
}

}  // namespace Norwel
