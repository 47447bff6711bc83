/*
 * Defines the 16-byte GUID with field-by-field equality, a constexpr parser for the text form, and
 * an FNV-1a std::hash so GUIDs can key unordered containers.
 */
#pragma once
// GUID / IID / CLSID.  Declare identifiers as compile-time constants:
//   inline constexpr CLSID CLSID_Thing = MakeGuid("105B0615-F011-41C2-8E1F-80F9C4AC392C");
// MakeGuid takes the 36-character form without braces; a malformed text fails to compile
// when used in a constant expression.

#include <cstddef>
#include <functional>
#include <stdexcept>

#include "platform/win32/types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    // Compares field by field, not by bytes, so it stays usable in constant expressions.
    friend constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) noexcept { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) noexcept { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept { return a == b; }

namespace guid_detail {
// Accepts upper and lower case; any other character throws, which in a constant expression stops
// compilation.
constexpr unsigned HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw std::invalid_argument("MakeGuid: not a hexadecimal digit");
}
// The first digit ends up most significant, so "F011" gives 0xF011. `count` is at most 8 here,
// well within 64 bits.
constexpr std::uint64_t Hex(const char* s, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | HexDigit(s[i]);
    return v;
}
}  // namespace guid_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" -> GUID.
constexpr GUID MakeGuid(const char (&text)[37]) {
    // The hyphens must sit at positions 8, 13, 18 and 23; every other character is checked by
    // HexDigit.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw std::invalid_argument("MakeGuid: misplaced hyphen");
    GUID g{};
    g.Data1 = static_cast<DWORD>(guid_detail::Hex(text, 8));
    g.Data2 = static_cast<WORD>(guid_detail::Hex(text + 9, 4));
    g.Data3 = static_cast<WORD>(guid_detail::Hex(text + 14, 4));
    // The fourth group gives Data4[0..1], and the twelve digits after the last hyphen give
    // Data4[2..7] in pairs. For "8E1F-80F9C4AC392C" that is 0x8E, 0x1F, then 0x80 through 0x2C.
    g.Data4[0] = static_cast<BYTE>(guid_detail::Hex(text + 19, 2));
    g.Data4[1] = static_cast<BYTE>(guid_detail::Hex(text + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<BYTE>(guid_detail::Hex(text + 24 + 2 * i, 2));
    return g;
}

// Value-initialised, so every field is zero.
inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept {
        // mix feeds each field's bytes from least significant up, so the hash follows the numeric
        // field values, not their layout in memory.
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the 16 bytes
        auto mix = [&h](std::uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                h ^= (v >> (8 * i)) & 0xFF;
                h *= 1099511628211ull;
            }
        };
        mix(g.Data1, 4);
        mix(g.Data2, 2);
        mix(g.Data3, 2);
        for (BYTE b : g.Data4) mix(b, 1);
        return static_cast<std::size_t>(h);
    }
};
