#include "converter/console_text.h"

#include <climits>
#include <stdexcept>

#include "platform/win32/code_page.h"

namespace Norwel::Pellinor {
namespace {

int CheckedLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("Text too long for conversion");
    }
    return static_cast<int>(size);
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = CheckedLength(text.size());
    // Without the strict flag a lone surrogate becomes U+FFFD: the text is only shown.
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = CheckedLength(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed <= 0) {
        throw std::runtime_error("Text is not valid UTF-8: " + std::string(text));
    }
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), needed);
    return out;
}

}  // namespace Norwel::Pellinor
