/*
 * Converts the metadata record to compact JSON text and back without losing any value. Encoding
 * walks each section's fields with ForEachField through the Encode template, which picks a JSON
 * form for each C++ type. Decoding mirrors it with Decode and carries a dotted path such as
 * "Optics.OpticsItems[1]", so every refusal raised through Bad names the field. Parsing goes
 * through IndexedBuilder, a SAX handler that builds the ordered tree while indexing each object's
 * keys, so an object with many keys does not cost a walk of all earlier keys per key. Texts that
 * are not UTF-8, wide texts that do not convert and non-finite numbers take escape forms that the
 * decoders recognise.
 */
#include "platform/vaultric/metadata_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "metadata/metadata_fields.h"
#include "platform/win32/code_page.h"

namespace Norwel::EmdFileStorage {

namespace {

using Json = nlohmann::ordered_json;
using namespace Norwel::MetadataLib;

// Deep enough for every record; a hostile text cannot nest further.
constexpr int kMaxDepth = 16;

// Every decoding failure ends here. An empty path, meaning the record itself, is reported as
// "record", so messages read "metadata JSON, Optics.Magnification: ..." or "metadata JSON, record:
// ...".
[[noreturn]] void Bad(const std::string& path, const std::string& problem) {
    throw MetadataJsonError("metadata JSON, " + (path.empty() ? std::string("record") : path) +
                            ": " + problem);
}

// These traits let Encode and Decode tell std::optional and std::vector fields apart from plain
// ones at compile time.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// ---------------------------------------------------------------- texts

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, at most U+10FFFF.
bool IsUtf8(std::string_view text) {
    // Each lead byte fixes the sequence length, and only the first continuation byte's range is
    // narrowed: at least A0 after E0 (no overlong forms), at most 9F after ED (no surrogates), at
    // least 90 after F0, and at most 8F after F4 (nothing past U+10FFFF). Lead bytes C0, C1 and F5
    // to FF are refused outright. For "\xC3\x28", C3 asks for two bytes but 28 is below 80, so the
    // text is not UTF-8.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its bytes are read.
        if (n - i < std::size_t(length)) return false;
        for (int k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(text[i + std::size_t(k)]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (d < lo || d > hi) return false;
        }
        i += std::size_t(length);
    }
    return true;
}

// Writes two lowercase hex digits per byte, high nibble first, so "\xC3\x28" becomes "c328".
std::string ToHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns -1 for anything that is not a hex digit; both cases are accepted, so uppercase hex also
// decodes.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Inverse of ToHex. An odd length or a non-hex character is refused with the field's path instead
// of being truncated.
std::string FromHex(const std::string& hex, const std::string& path) {
    if (hex.size() % 2 != 0) Bad(path, "\"bytes\" holds an odd number of hex digits");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) Bad(path, "\"bytes\" holds a character that is not a hex digit");
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Valid UTF-8 stays a plain JSON string. Anything else becomes {"bytes": hex}, because the
// library's dump refuses strings that are not UTF-8 by default.
Json EncodeText(const std::string& text) {
    if (IsUtf8(text)) return text;
    Json object = Json::object();
    object["bytes"] = ToHex(text);
    return object;
}

// Accepts a plain string, or an object whose only member is the string "bytes". An object with
// more members, or null, is refused as "expected a text".
void DecodeText(const Json& j, std::string& out, const std::string& path) {
    if (j.is_string()) {
        out = j.get<std::string>();
        return;
    }
    if (j.is_object() && j.size() == 1 && j.contains("bytes") && j["bytes"].is_string()) {
        out = FromHex(j["bytes"].get<std::string>(), path);
        return;
    }
    Bad(path, "expected a text");
}

// Wide texts go out as UTF-8 when they convert. One that Utf16ToUtf8 refuses, such as u"a\xD800z"
// with its lone surrogate, is kept unit by unit as {"utf16": [97, 55296, 122]}.
Json EncodeWideText(const std::u16string& text) {
    std::string utf8;
    if (Utf16ToUtf8(text, utf8)) return utf8;
    Json units = Json::array();
    for (char16_t unit : text) units.push_back(static_cast<unsigned>(unit));
    Json object = Json::object();
    object["utf16"] = std::move(units);
    return object;
}

// A plain string is read as UTF-8. The "utf16" form must hold only non-negative integers up to
// 0xFFFF, each appended as one code unit, so unpaired surrogates come back exactly.
void DecodeWideText(const Json& j, std::u16string& out, const std::string& path) {
    if (j.is_string()) {
        out = Utf8ToUtf16(j.get<std::string>());
        return;
    }
    if (j.is_object() && j.size() == 1 && j.contains("utf16") && j["utf16"].is_array()) {
        out.clear();
        for (const Json& unit : j["utf16"]) {
            if (!unit.is_number_unsigned() || unit.get<std::uint64_t>() > 0xFFFF)
                Bad(path, "\"utf16\" holds something other than 16-bit units");
            out += static_cast<char16_t>(unit.get<std::uint64_t>());
        }
        return;
    }
    Bad(path, "expected a wide text");
}

// ---------------------------------------------------------------- numbers

template <class F>
Json EncodeFloating(F value) {
    // Finite values, floats included, widen to double without loss. NaN keeps its sign bit through
    // "-NaN", and infinities become texts because JSON has no number for them.
    if (std::isfinite(value)) return static_cast<double>(value);
    if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
    return value > 0 ? "Infinity" : "-Infinity";
}

// Any JSON number is read as double. Of texts, only the four escape spellings are accepted; "-NaN"
// becomes the negated quiet NaN, so its sign bit is set.
double DecodeDouble(const Json& j, const std::string& path) {
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (s == "-NaN") return -std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity") return std::numeric_limits<double>::infinity();
        if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    Bad(path, "expected a number");
}

// Decodes through double and then narrows. A finite value beyond float's largest, such as 1e300,
// is refused instead of becoming infinity, while NaN and infinities pass on to the cast.
float DecodeFloat(const Json& j, const std::string& path) {
    const double value = DecodeDouble(j, path);
    if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max()))
        Bad(path, "the number does not fit a float");
    return static_cast<float>(value);
}

// The parser keeps non-negative integers as unsigned and negative ones as signed, so each branch
// checks its own bound. For I = int, 4294967296 arrives unsigned and exceeds 2147483647. For an
// unsigned I, -1 arrives signed and is refused before any cast. Fractions and texts fall through
// to "expected an integer".
template <class I>
I DecodeInteger(const Json& j, const std::string& path) {
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<I>::max()))
            Bad(path, "the number " + std::to_string(v) + " is out of range");
        return static_cast<I>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<I>) {
            Bad(path, "the number " + std::to_string(v) + " is out of range");
        } else {
            if (v < std::int64_t(std::numeric_limits<I>::min()) ||
                v > std::int64_t(std::numeric_limits<I>::max()))
                Bad(path, "the number " + std::to_string(v) + " is out of range");
            return static_cast<I>(v);
        }
    }
    Bad(path, "expected an integer");
}

// ---------------------------------------------------------------- GUIDs

std::string GuidText(const GUID& g) {
    // The buffer holds 36 characters plus the terminating NUL. Fields print as uppercase hex in
    // 8-4-4-4-12 groups, with Data4's first two bytes before the last hyphen and its other six
    // after it.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The length of 36 and the hyphens at offsets 8, 13, 18 and 23 are checked first, so the hex
// lambda reads only digit positions; digits may be of either case.
GUID DecodeGuid(const Json& j, const std::string& path) {
    if (!j.is_string()) Bad(path, "expected a GUID text");
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        Bad(path, "expected a GUID of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX");
    // Reads count hex digits from offset at, most significant first. There are at most eight, so
    // the value fits before the narrowing casts below.
    auto hex = [&](std::size_t at, int count) {
        std::uint64_t v = 0;
        for (int k = 0; k < count; ++k) {
            const int d = HexValue(s[at + std::size_t(k)]);
            if (d < 0) Bad(path, "the GUID holds a character that is not a hex digit");
            v = (v << 4) | std::uint64_t(d);
        }
        return v;
    };
    GUID g{};
    g.Data1 = static_cast<DWORD>(hex(0, 8));
    g.Data2 = static_cast<WORD>(hex(9, 4));
    g.Data3 = static_cast<WORD>(hex(14, 4));
    g.Data4[0] = static_cast<BYTE>(hex(19, 2));
    g.Data4[1] = static_cast<BYTE>(hex(21, 2));
    for (int k = 0; k < 6; ++k) g.Data4[2 + k] = static_cast<BYTE>(hex(24 + 2 * std::size_t(k), 2));
    return g;
}

// ---------------------------------------------------------------- encoding

const char* DetectorKind(const Detector& detector) {
    // typeid of the referenced object compares its exact type, so a class derived further from one
    // of the four known kinds is refused rather than stored under its base's name.
    const std::type_info& type = typeid(detector);
    if (type == typeid(ScanningDetector)) return "ScanningDetector";
    if (type == typeid(AnalyticalDetector)) return "AnalyticalDetector";
    if (type == typeid(ImagingDetector)) return "ImagingDetector";
    if (type == typeid(Detector)) return "Detector";
    throw MetadataJsonError("metadata JSON: a detector of an unknown kind (" +
                            std::string(type.name()) + ") cannot be stored");
}

// Indexed by the variant's alternative index, so the order must follow CustomPropertyValue's
// alternatives. The static_assert below catches only a count mismatch, not a reordering, and
// DecodeCustomValue must accept the same spellings.
const char* const kCustomTypeNames[] = {"int",   "unsigned int", "long",  "unsigned long",
                                        "int64", "uint64",       "float", "double",
                                        "text",  "bool"};
static_assert(std::size(kCustomTypeNames) == std::variant_size_v<CustomPropertyValue>);

template <class T>
Json Encode(const T& value);

template <class S>
void EncodeFields(const S& section, Json& object) {
    // Each field is written under its declared name in ForEachField order, and ordered_json keeps
    // that order in the text.
    ForEachField<S>([&](const auto& field) { object[field.name] = Encode(section.*field.member); });
}

// Adds the fields of kind D only when the detector is exactly a D. The bool result lets the caller
// chain kinds with || and stop at the first match.
template <class D>
bool EncodeKind(const Detector& detector, Json& object) {
    if (typeid(detector) != typeid(D)) return false;
    EncodeFields(static_cast<const D&>(detector), object);
    return true;
}

// Long and UnsignedLong go out as 32-bit integers, and floats go through EncodeFloating; the other
// alternatives convert directly. The alternative itself travels in the entry's "Type", because the
// number alone cannot tell int from Long or float from double.
Json EncodeCustomValue(const CustomPropertyValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Long>)
                return static_cast<std::int32_t>(v);
            else if constexpr (std::is_same_v<V, UnsignedLong>)
                return static_cast<std::uint32_t>(v);
            else if constexpr (std::is_floating_point_v<V>)
                return EncodeFloating(v);
            else if constexpr (std::is_same_v<V, std::u16string>)
                return EncodeWideText(v);
            else
                return v;
        },
        value);
}

// Picks the JSON form by field type at compile time. A type with none of these forms and no field
// list stops compilation at the static_assert.
template <class T>
Json Encode(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return EncodeText(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return EncodeFloating(value);
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_same_v<T, GUID>) {
        return GuidText(value);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        // Time points go out as their raw tick count, and enums as their int value.
        return value.ticks;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<int>(value);
    } else if constexpr (kIsOptional<T>) {
        // An unset optional becomes null rather than an omitted field, so every field name appears
        // in the text.
        return value ? Encode(*value) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, DetectorList>) {
        Json list = Json::array();
        for (const auto& detector : value) {
            Json object = Json::object();
            // "Kind" comes first, then the base Detector fields, then the fields of the exact
            // kind. For a plain Detector no EncodeKind matches and nothing more is added.
            object["Kind"] = DetectorKind(*detector);
            EncodeFields(*detector, object);
            EncodeKind<ScanningDetector>(*detector, object) ||
                EncodeKind<AnalyticalDetector>(*detector, object) ||
                EncodeKind<ImagingDetector>(*detector, object);
            list.push_back(std::move(object));
        }
        return list;
    } else if constexpr (std::is_same_v<T, CustomPropertyMap>) {
        Json list = Json::array();
        for (const auto& [name, property] : value) {
            Json entry = Json::object();
            // The name goes through EncodeText, so a name that is not UTF-8, such as "\xFE key",
            // takes the hex form too.
            entry["Name"] = EncodeText(name);
            entry["Type"] = kCustomTypeNames[property.index()];
            entry["Value"] = EncodeCustomValue(property);
            list.push_back(std::move(entry));
        }
        return list;
    } else if constexpr (kIsVector<T>) {
        // Other vectors become arrays, element by element and in order.
        Json list = Json::array();
        for (const auto& element : value) list.push_back(Encode(element));
        return list;
    } else {
        static_assert(HasFields<T>, "a field type the format does not know");
        Json object = Json::object();
        EncodeFields(value, object);
        return object;
    }
}

// ---------------------------------------------------------------- decoding

template <class T>
void Decode(const Json& j, T& out, const std::string& path);

// Builds the dotted path: "Optics" and "Magnification" give "Optics.Magnification". At the root
// the path is empty and the name stands alone.
std::string Member(const std::string& path, const char* name) {
    return path.empty() ? std::string(name) : path + "." + name;
}

// find on the ordered object walks its members. A missing field is refused with the enclosing
// object's path.
const Json& Field(const Json& object, const char* name, const std::string& path) {
    const auto it = object.find(name);
    if (it == object.end()) Bad(path, std::string("misses the field \"") + name + "\"");
    return *it;
}

// Decodes every declared field and fails at the first absent name in declaration order. Extra
// members are left for RequireNoMore.
template <class S>
void DecodeFields(const Json& object, S& section, const std::string& path) {
    ForEachField<S>([&](const auto& field) {
        Decode(Field(object, field.name, path), section.*field.member, Member(path, field.name));
    });
}

void RequireObject(const Json& j, const std::string& path) {
    if (!j.is_object()) Bad(path, "expected an object");
}

// After every expected field was found: anything more is a field we do not know.
void RequireNoMore(const Json& j, std::size_t fields, const std::vector<const char*>& names,
                   const std::string& path) {
    // Once every expected name has been found, equal sizes prove nothing else is present.
    // Otherwise the first member, in stored order, whose key is not in names is reported. The last
    // message applies only when every key is known but the counts still differ.
    if (j.size() == fields) return;
    for (const auto& item : j.items())
        if (std::find_if(names.begin(), names.end(),
                         [&](const char* name) { return item.key() == name; }) == names.end())
            Bad(path, "has the unexpected field \"" + item.key() + "\"");
    Bad(path, "holds fields twice");
}

template <class S>
void AddNames(std::vector<const char*>& names) {
    // Collects names in ForEachField order, the same order in which DecodeFields looks them up.
    ForEachField<S>([&](const auto& field) { names.push_back(field.name); });
}

template <class D>
std::unique_ptr<Detector> DecodeDetector(const Json& object, const std::string& path) {
    // The accepted names are "Kind", the base Detector fields and, for a derived kind, D's field
    // list. The cast to Detector& makes DecodeFields use ForEachField<Detector> for the base pass.
    std::vector<const char*> names{"Kind"};
    AddNames<Detector>(names);
    auto detector = std::make_unique<D>();
    DecodeFields(object, static_cast<Detector&>(*detector), path);
    if constexpr (!std::is_same_v<D, Detector>) {
        AddNames<D>(names);
        DecodeFields(object, *detector, path);
    }
    RequireNoMore(object, names.size(), names, path);
    return detector;
}

// Converts Value according to the spelling in Type, mirroring kCustomTypeNames. Each integer type
// is range-checked, so "unsigned int" with -1 or a "long" beyond 32 bits is refused. "text"
// accepts either wide-text form, and "bool" only a JSON boolean.
CustomPropertyValue DecodeCustomValue(const std::string& type, const Json& j,
                                      const std::string& path) {
    if (type == "int") return DecodeInteger<int>(j, path);
    if (type == "unsigned int") return DecodeInteger<unsigned int>(j, path);
    if (type == "long") return Long{DecodeInteger<std::int32_t>(j, path)};
    if (type == "unsigned long") return UnsignedLong{DecodeInteger<std::uint32_t>(j, path)};
    if (type == "int64") return DecodeInteger<std::int64_t>(j, path);
    if (type == "uint64") return DecodeInteger<std::uint64_t>(j, path);
    if (type == "float") return DecodeFloat(j, path);
    if (type == "double") return DecodeDouble(j, path);
    if (type == "text") {
        std::u16string text;
        DecodeWideText(j, text, path);
        return text;
    }
    if (type == "bool") {
        if (!j.is_boolean()) Bad(path, "expected true or false");
        return j.get<bool>();
    }
    Bad(path, "unknown custom property type \"" + type + "\"");
}

// Mirror of Encode: each branch accepts what the matching Encode branch writes, plus the escape
// forms, and throws with path on anything else.
template <class T>
void Decode(const Json& j, T& out, const std::string& path) {
    if constexpr (std::is_same_v<T, std::string>) {
        DecodeText(j, out, path);
    } else if constexpr (std::is_same_v<T, double>) {
        out = DecodeDouble(j, path);
    } else if constexpr (std::is_same_v<T, int>) {
        out = DecodeInteger<int>(j, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) Bad(path, "expected true or false");
        out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, GUID>) {
        out = DecodeGuid(j, path);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        out.ticks = DecodeInteger<std::int64_t>(j, path);
    } else if constexpr (std::is_enum_v<T>) {
        // Accepts only 0 through EnumTraits<T>::max. Anything outside is reported with the enum's
        // name, as in "Illegal Optics_OperatingMode value 7".
        const int v = DecodeInteger<int>(j, path);
        if (v < 0 || v > EnumTraits<T>::max)
            Bad(path,
                "Illegal " + std::string(EnumTraits<T>::name) + " value " + std::to_string(v));
        out = static_cast<T>(v);
    } else if constexpr (kIsOptional<T>) {
        // Null clears the optional. Any other value is decoded into a freshly emplaced one, so the
        // inner type keeps its own checks.
        if (j.is_null()) {
            out.reset();
        } else {
            Decode(j, out.emplace(), path);
        }
    } else if constexpr (std::is_same_v<T, DetectorList>) {
        // The list is cleared first, so decoding replaces rather than appends. Each element's path
        // carries its index, and "Kind" is read before anything else to choose the class to build.
        if (!j.is_array()) Bad(path, "expected a list");
        out.clear();
        for (std::size_t i = 0; i < j.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            const Json& object = j[i];
            if (!object.is_object()) Bad(at, "expected an object");
            const Json& kindJson = Field(object, "Kind", at);
            if (!kindJson.is_string()) Bad(at + ".Kind", "expected a text");
            const std::string& kind = kindJson.get_ref<const std::string&>();
            if (kind == "ScanningDetector")
                out.push_back(DecodeDetector<ScanningDetector>(object, at));
            else if (kind == "AnalyticalDetector")
                out.push_back(DecodeDetector<AnalyticalDetector>(object, at));
            else if (kind == "ImagingDetector")
                out.push_back(DecodeDetector<ImagingDetector>(object, at));
            else if (kind == "Detector")
                out.push_back(DecodeDetector<Detector>(object, at));
            else
                Bad(at + ".Kind", "unknown detector kind \"" + kind + "\"");
        }
    } else if constexpr (std::is_same_v<T, CustomPropertyMap>) {
        // Each entry's members are checked as Name, Type, Value, then against exactly those three
        // names. A name already in the map fails at emplace and is reported at the entry's Name.
        if (!j.is_array()) Bad(path, "expected a list");
        out.clear();
        for (std::size_t i = 0; i < j.size(); ++i) {
            const std::string at = path + "[" + std::to_string(i) + "]";
            RequireObject(j[i], at);
            std::string name;
            DecodeText(Field(j[i], "Name", at), name, at + ".Name");
            const Json& type = Field(j[i], "Type", at);
            if (!type.is_string()) Bad(at + ".Type", "expected a text");
            CustomPropertyValue value =
                DecodeCustomValue(type.get<std::string>(), Field(j[i], "Value", at), at + ".Value");
            RequireNoMore(j[i], 3, {"Name", "Type", "Value"}, at);
            if (!out.emplace(std::move(name), std::move(value)).second)
                Bad(at + ".Name", "names a property already given");
        }
    } else if constexpr (kIsVector<T>) {
        // resize default-constructs every element before each is decoded in place.
        if (!j.is_array()) Bad(path, "expected a list");
        out.clear();
        out.resize(j.size());
        for (std::size_t i = 0; i < j.size(); ++i)
            Decode(j[i], out[i], path + "[" + std::to_string(i) + "]");
    } else {
        // Any other type is a section and must be an object holding exactly its declared fields.
        static_assert(HasFields<T>, "a field type the format does not know");
        RequireObject(j, path);
        DecodeFields(j, out, path);
        std::vector<const char*> names;
        AddNames<T>(names);
        RequireNoMore(j, names.size(), names, path);
    }
}

// ---------------------------------------------------------------- parsing

// Builds the parsed text, each open object's keys indexed beside their order:
// the ordered object finds a key by walking its members, so a text of n keys
// cost n * n / 2 comparisons.  A key given twice keeps its first place and
// takes its last value, as the ordered object's own parser has it.
class IndexedBuilder {
public:
    // The parse result is written into root, which the caller owns; the first value placed
    // replaces it.
    explicit IndexedBuilder(Json& root) : root_(root) {}

    // Every scalar event goes through Value, which places it in the innermost open container or at
    // the root.
    bool null() { return Value(nullptr); }
    bool boolean(bool value) { return Value(value); }
    bool number_integer(Json::number_integer_t value) { return Value(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return Value(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return Value(value); }
    // The lexer starts each token afresh, so its text can be taken.
    bool string(Json::string_t& value) { return Value(std::move(value)); }
    bool binary(Json::binary_t& value) { return Value(std::move(value)); }

    // The object is placed first and then opened, so its depth check counts only the containers
    // around it.
    bool start_object(std::size_t) {
        Json& object = Place(Json::object());
        open_.emplace_back(object);
        return true;
    }
    // Looks the key up in this object's index. A key seen before points next_ back at its existing
    // value for the coming value to overwrite: given "Magnification" 1.5 and then 2.5, it keeps
    // its first place and ends as 2.5. Depth is checked here too.
    bool key(Json::string_t& name) {
        CheckDepth();
        Open& object = open_.back();
        Members& members = *object.members;
        const auto known = object.keys.find(std::string_view(name));
        if (known != object.keys.end()) {
            next_ = &static_cast<Members::Container&>(members)[*known].second;
            return true;
        }
        // Past the ordered object's own insert, which would search again.
        static_cast<Members::Container&>(members).emplace_back(std::move(name), nullptr);
        // The new member sits at the end, so its index is the size minus one. It joins the set
        // only after the push, so the comparator can already read its key.
        object.keys.insert(members.size() - 1);
        // next_ is used for the very next value, before this object's members can grow again at
        // its next key.
        next_ = &members.back().second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json& array = Place(Json::array());
        open_.emplace_back(array);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // Rethrows the library's own exception, which MetadataFromJson catches and rewraps as "does
    // not parse".
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    using Members = Json::object_t;

    // Members by key, each an index into the object's members.
    struct KeyOrder {
        using is_transparent = void;
        const Members* members;
        std::string_view Key(std::size_t i) const {
            return static_cast<const Members::Container&>(*members)[i].first;
        }
        // Compares index with index when inserting, and index with string_view either way;
        // is_transparent lets key() find a string_view without building an index.
        bool operator()(std::size_t a, std::size_t b) const { return Key(a) < Key(b); }
        bool operator()(std::size_t a, std::string_view b) const { return Key(a) < b; }
        bool operator()(std::string_view a, std::size_t b) const { return a < Key(b); }
    };
    // An open array or object; the values stay put while it is open, as
    // values only ever join the innermost one.
    struct Open {
        // members is null for an array, whose set is then never consulted.
        explicit Open(Json& value)
            : value(&value), members(value.is_object() ? &value.get_ref<Members&>() : nullptr),
              keys(KeyOrder{members}) {}
        Json* value;
        Members* members;
        std::set<std::size_t, KeyOrder> keys;
    };

    // Throws MetadataJsonError rather than a library exception, so it passes MetadataFromJson's
    // catch unchanged. A value placed or a key read while more than 16 containers are open is
    // refused: of 40 nested '[', the eighteenth fails.
    void CheckDepth() const {
        if (open_.size() > std::size_t(kMaxDepth))
            throw MetadataJsonError("metadata JSON nests deeper than " + std::to_string(kMaxDepth) +
                                    " levels");
    }
    // Places the value at the root when nothing is open, at the end of an open array, or in the
    // slot next_ points to in an open object. It returns the stored value so that start_object and
    // start_array can open it where it lives.
    Json& Place(Json&& value) {
        CheckDepth();
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Json& into = *open_.back().value;
        if (into.is_array()) {
            into.get_ref<Json::array_t&>().push_back(std::move(value));
            return into.get_ref<Json::array_t&>().back();
        }
        *next_ = std::move(value);
        return *next_;
    }
    template <class T>
    bool Value(T&& value) {
        Place(Json(std::forward<T>(value)));
        return true;
    }

    Json& root_;
    // Holds the containers from the root down to the innermost open one. A pointer into a parent
    // stays valid because only the innermost container gains values.
    std::vector<Open> open_;
    Json* next_ = nullptr;  // the value of the key just read
};

}  // namespace

// An empty input gives an empty output and true, and one too long for an int count gives false.
// With WC_ERR_INVALID_CHARS the measuring call returns 0 for an unpaired surrogate, reported as
// false; otherwise the second call fills a buffer of the measured size.
bool Utf16ToUtf8(const std::u16string& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    if (text.size() > std::size_t(std::numeric_limits<int>::max())) return false;
    const int length = int(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length,
                                           nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    out.resize(std::size_t(needed));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), needed,
                        nullptr, nullptr);
    return true;
}

// With flags 0, malformed input is replaced rather than refused. An empty text, or one too long
// for an int count, gives an empty result, and the buffer size never drops below zero.
std::u16string Utf8ToUtf16(const std::string& text) {
    if (text.empty() || text.size() > std::size_t(std::numeric_limits<int>::max())) return {};
    const int length = int(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::u16string out(std::size_t(std::max(needed, 0)), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), needed);
    return out;
}

// dump() without an indent writes compact text with no spaces, such as "\"Optics\":{".
std::string MetadataToJson(const Metadata& record) { return Encode(record).dump(); }

Metadata MetadataFromJson(std::string_view text) {
    // The limit, 4 << 20 = 4194304 bytes, is checked before any parsing.
    if (text.size() > kMaxMetadataJson)
        throw MetadataJsonError("metadata JSON of " + std::to_string(text.size()) +
                                " bytes, more than " + std::to_string(kMaxMetadataJson));
    Json j;
    try {
        IndexedBuilder builder(j);
        // Parse failures from the library become MetadataJsonError. Errors the builder raises
        // itself, such as excess depth, already are one and pass through unchanged.
        Json::sax_parse(text, &builder);
    } catch (const Json::exception& e) {
        throw MetadataJsonError(std::string("metadata JSON does not parse: ") + e.what());
    }
    Metadata record;
    // Decoding starts with an empty path, which Bad reports as "record".
    Decode(j, record, "");
    return record;
}

}  // namespace Norwel::EmdFileStorage
