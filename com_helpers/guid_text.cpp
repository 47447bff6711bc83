/*
 * Renders GUIDs as braced registry text through StringFromGUID2 and narrows that text for
 * ostreams.
 */
#include "com_helpers/guid_text.h"

#include "platform/com/guid_string.h"

namespace Norwel {

std::u16string GuidToWString(const GUID& guid) {
    OLECHAR buffer[64];
    const int units = StringFromGUID2(guid, buffer, 64);
    // StringFromGUID2 counts the terminating null, hence units - 1; 0 means failure and gives
    // empty text.
    return units > 0 ? std::u16string(buffer, static_cast<std::size_t>(units - 1))
                     : std::u16string();
}

std::ostream& operator<<(std::ostream& out, const GUID& guid) {
    const std::u16string text = GuidToWString(guid);
    std::string narrow(text.size(), '\0');
    // Keeps the low byte of each unit; braced hex text is all ASCII.
    for (std::size_t i = 0; i < text.size(); ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
    return out << narrow;
}

}  // namespace Norwel
