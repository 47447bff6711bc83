/*
 * Converts text between the program's UTF-16 and the console's UTF-8 through the platform
 * code-page calls, and makes outside text safe to print. Utf8SequenceLength checks one sequence at
 * a time, and ShownText walks a text with it: printable sequences are kept and every control or
 * malformed byte is written as \xHH. ToUtf8 is lenient and FromUtf8 strict; each first asks the
 * platform for the size, then fills a buffer of exactly that size.
 */
#include "converter/console_text.h"

#include <climits>
#include <cstdio>
#include <stdexcept>

#include "platform/win32/code_page.h"

namespace Norwel::Pellinor {
namespace {

// The platform calls take int lengths, so a longer text is refused here rather than cut short by
// the cast.
int CheckedLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("Text too long for conversion");
    }
    return static_cast<int>(size);
}

void AppendEscaped(std::string& out, unsigned char byte) {
    char hex[8];
    // Lowercase two-digit hex, so byte 0x1B becomes \x1b; eight chars hold those four and the
    // terminator.
    std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(byte));
    out += hex;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF begin nothing: 0x80 to 0xBF are continuation bytes,
    // and 0xC0 and 0xC1 could only start overlong forms.
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 the second byte starts at 0xA0, so no three-byte form repeats a two-byte
        // value; after 0xED it stops at 0x9F.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 the second byte starts at 0x90 to refuse overlong forms; after 0xF4 it stops
        // at 0x8F to stay at or below U+10FFFF, so F4 90 80 80 is refused.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A cut sequence counts as none: E6 97 at the end of the text is 2 bytes where 3 are needed.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

std::string ShownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Each step measures the sequence at i; for "\xE6\x97x" this gives 0 at E6, then 0 at 97,
        // then 1 at x.
        const std::size_t length = Utf8SequenceLength(text.substr(i));
        const auto lead = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are C2 80 to C2 9F.
        const bool control =
            length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
            (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (!control) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // A control sequence is shown byte by byte; a byte that begins no
        // sequence alone.
        const std::size_t shown = length == 0 ? 1 : length;
        for (std::size_t k = 0; k < shown; ++k) {
            AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
        }
        // Moving one byte past a malformed lead lets the next byte start its own sequence, so
        // valid text right after it is kept.
        i += shown;
    }
    return out;
}

std::string ToUtf8(std::u16string_view text) {
    // Empty input returns at once, without the platform call, whose size query gives 0 for it.
    if (text.empty()) {
        return {};
    }
    const int length = CheckedLength(text.size());
    // Without the strict flag a lone surrogate becomes U+FFFD: the text is only shown.
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    // With an explicit input length the count includes no terminator, so the string holds exactly
    // the converted bytes.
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
    // MB_ERR_INVALID_CHARS makes the size query return 0 on any malformed input; the message
    // quotes the raw bytes, which ExceptionText escapes before they are shown.
    if (needed <= 0) {
        throw std::runtime_error("Text is not valid UTF-8: " + std::string(text));
    }
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), needed);
    return out;
}

}  // namespace Norwel::Pellinor
