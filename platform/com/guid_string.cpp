/*
 * Converts GUIDs to and from the 38-character braced form. StringFromGUID2 writes each field as
 * fixed-width upper-case hex. CLSIDFromString reads the same layout back, accepting either case
 * and rejecting anything else, including trailing characters.
 */
#include "platform/com/guid_string.h"

namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

// Writes the lowest `digits` nibbles, most significant first: 0x1A with 8 digits gives "0000001A".
OLECHAR* PutHex(OLECHAR* out, std::uint64_t value, int digits) noexcept {
    for (int i = digits - 1; i >= 0; --i) *out++ = kHex[(value >> (4 * i)) & 0xF];
    return out;
}

int HexValue(OLECHAR c) noexcept {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Stops at the first non-hex unit, which includes the terminating NUL, so short text fails without
// reading past its end; `in` advances only on success.
bool ReadHex(LPCOLESTR& in, int digits, std::uint64_t& value) noexcept {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = HexValue(in[i]);
        if (v < 0) return false;
        value = (value << 4) | static_cast<unsigned>(v);
    }
    in += digits;
    return true;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int bufferLength) noexcept {
    // 38 characters plus the NUL: 2 braces, 4 dashes and 32 hex digits.
    constexpr int kUnits = 39;
    if (buffer == nullptr || bufferLength < kUnits) return 0;
    OLECHAR* out = buffer;
    *out++ = u'{';
    out = PutHex(out, guid.Data1, 8);
    *out++ = u'-';
    out = PutHex(out, guid.Data2, 4);
    *out++ = u'-';
    out = PutHex(out, guid.Data3, 4);
    *out++ = u'-';
    // The first two bytes of Data4 form the fourth group, and the other six form the fifth.
    out = PutHex(out, guid.Data4[0], 2);
    out = PutHex(out, guid.Data4[1], 2);
    *out++ = u'-';
    for (int i = 2; i < 8; ++i) out = PutHex(out, guid.Data4[i], 2);
    *out++ = u'}';
    *out = 0;
    return kUnits;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) noexcept {
    if (clsid == nullptr) return E_INVALIDARG;
    if (text == nullptr) return E_INVALIDARG;
    GUID g{};
    std::uint64_t v = 0;
    LPCOLESTR in = text;
    auto expect = [&in](OLECHAR c) noexcept { return *in++ == c; };
    if (!expect(u'{') || !ReadHex(in, 8, v)) return E_INVALIDARG;
    g.Data1 = static_cast<DWORD>(v);
    if (!expect(u'-') || !ReadHex(in, 4, v)) return E_INVALIDARG;
    g.Data2 = static_cast<WORD>(v);
    if (!expect(u'-') || !ReadHex(in, 4, v)) return E_INVALIDARG;
    g.Data3 = static_cast<WORD>(v);
    if (!expect(u'-')) return E_INVALIDARG;
    for (int i = 0; i < 8; ++i) {
        // The dash between the fourth and fifth groups comes just before Data4[2].
        if (i == 2 && !expect(u'-')) return E_INVALIDARG;
        if (!ReadHex(in, 2, v)) return E_INVALIDARG;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    // Requiring the NUL right after the closing brace rejects trailing text, and *clsid is written
    // only on success.
    if (!expect(u'}') || *in != 0) return E_INVALIDARG;
    *clsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept { return CLSIDFromString(text, iid); }
