/*
 * Implements the Win32 code-page calls for a platform where every accepted code page means UTF-8:
 * GetACP reports UTF-8, and the two converters translate only between UTF-8 and UTF-16. Both keep
 * the Win32 contract: an output count of zero measures the length needed, failures return 0 with
 * the last error set through Fail, and the strict flag turns the replacement of ill-formed input
 * with U+FFFD into a failure. DecodeUtf8 holds the rules for multi-byte sequences and
 * MultiByteToWideChar calls it for each non-ASCII byte.
 */
#include "platform/win32/code_page.h"

#include <cstring>

#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The ANSI, thread and OEM pages are taken as UTF-8 too, in line with GetACP; any other page is
// refused.
bool IsUtf8CodePage(UINT codePage) noexcept {
    return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_THREAD_ACP ||
           codePage == CP_OEMCP;
}

// Sets the thread's last error and returns 0, the failure value of both converters.
int Fail(DWORD error) noexcept {
    SetLastError(error);
    return 0;
}

// Decodes one sequence at s[0..n).  Returns the code point and sets `used`; on an
// ill-formed sequence returns kInvalid and sets `used` to the length of the maximal
// ill-formed prefix (at least 1), as the replacement rule wants.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// E2 82 AC: the lead gives 3 bytes and value 2, then (2 << 6 | 0x02) << 6 | 0x2C = 0x20AC. E0 80
// 80: the second byte is below A0, so it returns kInvalid with used 1.
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& used) noexcept {
    const unsigned char lead = s[0];
    // Starting at 1 makes an invalid lead byte consume just itself.
    used = 1;
    if (lead < 0x80) return lead;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return kInvalid;  // continuation byte, overlong lead C0/C1, or F5..FF
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence cut off by the end of input keeps used at the bytes matched so far: E2 82 at
        // the end gives used 2, so one U+FFFD replaces both.
        if (i >= n) return kInvalid;  // truncated
        const unsigned char c = s[i];
        // Only the second byte has a narrowed range; later bytes may be any continuation byte.
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return kInvalid;
        value = (value << 6) | (c & 0x3F);
        used = i + 1;
    }
    used = length;
    return value;
}

}  // namespace

UINT GetACP() noexcept { return CP_UTF8; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                        char16_t* wide, int wideCount) noexcept {
    if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
    // Zero input length, lengths below -1, a negative output count, a null output with a non-zero
    // count and output equal to input are all refused before anything is read.
    if (multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 || wideCount < 0 ||
        (wide == nullptr && wideCount != 0) ||
        (wide != nullptr && static_cast<const void*>(wide) == static_cast<const void*>(multiByte)))
        return Fail(ERROR_INVALID_PARAMETER);
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    // With -1 the terminating zero is counted and converted, so the result includes it.
    const std::size_t n = multiByteCount == -1 ? std::strlen(multiByte) + 1
                                               : static_cast<std::size_t>(multiByteCount);
    const auto* s = reinterpret_cast<const unsigned char*>(multiByte);
    // With a zero count, put counts units and stores none.
    const bool measureOnly = wideCount == 0;
    std::size_t out = 0;
    auto put = [&](char16_t unit) noexcept {
        if (!measureOnly) {
            if (out >= static_cast<std::size_t>(wideCount)) return false;
            wide[out] = unit;
        }
        ++out;
        return true;
    };
    for (std::size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            if (!put(static_cast<char16_t>(s[i]))) return Fail(ERROR_INSUFFICIENT_BUFFER);
            ++i;
            continue;
        }
        std::size_t used = 0;
        char32_t cp = DecodeUtf8(s + i, n - i, used);
        // i moves by used even on invalid input, so each maximal ill-formed prefix becomes one
        // U+FFFD and decoding resumes after it.
        i += used;
        if (cp == kInvalid) {
            if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement;
        }
        bool ok;
        // U+1F600 less 0x10000 is 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D, the low one
        // 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            ok = put(static_cast<char16_t>(0xD800 + (cp >> 10))) &&
                 put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            ok = put(static_cast<char16_t>(cp));
        }
        if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The count must fit the int that is returned.
    if (out > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
    return static_cast<int>(out);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int wideCount,
                        LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                        BOOL* usedDefaultChar) noexcept {
    if (!IsUtf8CodePage(codePage)) return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_INVALID_FLAGS);
    // UTF-8 has no default character.
    if (defaultChar != nullptr || usedDefaultChar != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (wide == nullptr || wideCount == 0 || wideCount < -1 || multiByteCount < 0 ||
        (multiByte == nullptr && multiByteCount != 0) ||
        (multiByte != nullptr &&
         static_cast<const void*>(wide) == static_cast<const void*>(multiByte)))
        return Fail(ERROR_INVALID_PARAMETER);
    const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
    std::size_t n = static_cast<std::size_t>(wideCount);
    // The length is found by scanning to the zero unit, which is then included.
    if (wideCount == -1) {
        n = 0;
        while (wide[n] != 0) ++n;
        ++n;
    }
    const bool measureOnly = multiByteCount == 0;
    std::size_t out = 0;
    char buffer[4];
    for (std::size_t i = 0; i < n;) {
        if (wide[i] < 0x80) {  // ASCII runs go straight through
            if (!measureOnly) {
                if (out >= static_cast<std::size_t>(multiByteCount))
                    return Fail(ERROR_INSUFFICIENT_BUFFER);
                multiByte[out] = static_cast<char>(wide[i]);
            }
            ++out;
            ++i;
            continue;
        }
        char32_t cp = wide[i++];
        // A high surrogate followed by a low one forms a pair: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. A lone low surrogate, or a high one with no low after it, is
        // ill-formed.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i < n && wide[i] >= 0xDC00 && wide[i] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i] - 0xDC00);
                ++i;
            } else {
                if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
                cp = kReplacement;
            }
        }
        std::size_t length;
        if (cp < 0x80) {
            buffer[0] = static_cast<char>(cp);
            length = 1;
        } else if (cp < 0x800) {
            buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
            buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
            length = 2;
        } else if (cp < 0x10000) {
            buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
            buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
            length = 3;
        } else {
            // Four bytes, for code points from 0x10000, which come only from a surrogate pair.
            buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
            buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
            length = 4;
        }
        if (!measureOnly) {
            // A sequence that would only partly fit fails the call; it is never split.
            if (out + length > static_cast<std::size_t>(multiByteCount))
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(multiByte + out, buffer, length);
        }
        out += length;
        // The count must fit the int that is returned.
        if (out > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
    }
    return static_cast<int>(out);
}
