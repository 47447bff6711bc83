/*
 * Builds the text pieces the writer puts into its files. Numbers come from std::to_chars, which
 * gives the shortest round-trip digits, and are then reshaped into the mantissa-exponent or
 * decimal-comma forms. XML escaping goes one code unit at a time through a shared helper, and wide
 * text is turned into UTF-8 by pairing surrogates. The clock helpers read the time afresh on every
 * call, so a date and a time taken by two calls can straddle a second or midnight.
 */
#include "platform/bruker/text.h"

#include <charconv>
#include <ctime>

namespace Norwel::Bruker {

// The shortest scientific text is split at 'e'. For 20.0, to_chars gives "2e+01", which becomes
// mantissa "2" and exponent 1, so "2E1". For -0.47225277 it gives "-4.7225277e-01", so
// "-4.7225277E-1".
void AppendNumber(std::string& out, double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    const std::string_view text(buffer, size_t(r.ptr - buffer));
    const size_t e = text.find('e');
    if (e == std::string_view::npos) {  // inf or nan: the records refuse those before
        out += text;
        return;
    }
    out += text.substr(0, e);
    int exponent = 0;
    // from_chars takes no leading '+', so it is skipped; a leading '-' and zeros such as "01"
    // parse as usual.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);
    // An exponent of 0, as in 1.5, writes no "E" part. For 0.0 the exponent is already 0, so the v
    // check changes nothing there.
    if (exponent != 0 && v != 0) {
        out += 'E';
        out += std::to_string(exponent);
    }
}

void AppendCommaNumber(std::string& out, double v) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    // Only the '.' is swapped; any exponent or sign from to_chars is copied unchanged.
    for (char* p = buffer; p != r.ptr; ++p) out += *p == '.' ? ',' : *p;
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t start = out.size();
    // Makes room for the whole output at once: every started group of three bytes takes four
    // characters, so 4 bytes need 8.
    out.resize(start + (size + 2) / 3 * 4);
    char* p = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v =
            std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    // A tail of one byte gives two characters and "=="; a tail of two bytes gives three characters
    // and "=".
    if (i < size) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (i + 1 < size) v |= std::uint32_t(data[i + 1]) << 8;
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

namespace {

void AppendXmlByte(std::string& out, unsigned c) {
    switch (c) {
    case '&':
        out += "&amp;";
        return;
    case '<':
        out += "&lt;";
        return;
    case '>':
        out += "&gt;";
        return;
    case '"':
        out += "&quot;";
        return;
    default:
        break;
    }
    // Newline and carriage return fall under the control range too, so only tab survives among the
    // characters below 0x20. C1 controls, DEL and units that do not fit a byte become '?'.
    if ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c < 0xA0) || c > 0xFF) {
        out += '?';
        return;
    }
    out += char(c);
}

}  // namespace

void AppendXmlText(std::string& out, const std::u16string& text) {
    for (char16_t c : text) AppendXmlByte(out, c);
}

void AppendXmlText(std::string& out, const std::string& text) {
    // Bytes are widened as unsigned first, so a byte such as 0xE9 is kept as one character instead
    // of going negative.
    for (char c : text) AppendXmlByte(out, static_cast<unsigned char>(c));
}

bool WideToUtf8(const char16_t* text, std::string& out) {
    // On a false result the output holds the text converted up to the bad unit.
    out.clear();
    for (const char16_t* p = text; *p != 0; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate right before the terminator sees 0 here and fails, so the loop
            // never reads past the NUL.
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return true;
}

std::uint64_t FileTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Adds the seconds from 1601 to the Unix epoch, scales to 100 ns ticks and adds the sub-second
    // part in the same ticks.
    return (std::uint64_t(now.tv_sec) + 11644473600ull) * 10000000ull +
           std::uint64_t(now.tv_nsec) / 100;
}

namespace {

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a caller-owned tm, so concurrent calls share no static result.
    localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string DateText() {
    const std::tm t = LocalNow();
    return std::to_string(t.tm_mday) + "." + std::to_string(t.tm_mon + 1) + "." +
           std::to_string(t.tm_year + 1900);
}

std::string TimeText() {
    const std::tm t = LocalNow();
    // Fields are not zero-padded, so 9:05:03 is written "9:5:3".
    return std::to_string(t.tm_hour) + ":" + std::to_string(t.tm_min) + ":" +
           std::to_string(t.tm_sec);
}

}  // namespace Norwel::Bruker
