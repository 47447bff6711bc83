/*
 * Moves the record's custom properties between a CustomPropertyMap and the ICustomProperties
 * container of a metadata root. ConvertToCom turns each value into a VARIANT and stores it under
 * its key converted to a BSTR, skipping a detector begin-energy key the container already has.
 * ConvertFromCom walks the container by index and converts each VARIANT back using the item's
 * declared type. It inserts the value under a key whose lone surrogates have been replaced.
 * SetCustomProperty and GetCustomPropertyInt write and read single 32-bit integers, and every
 * VARIANT here lives in a ScopedVariant, so it is cleared on return and on throw.
 */
#include "metadata/custom_property_com.h"

#include "metadata/com_property.h"
#include "platform/win32/debug_output.h"

#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace Norwel::MetadataLib::Conversion::Com {
namespace {

using Detail::Check;

constexpr const char* kUnsupported = "Unsupported custom property value.";
// A detector begin-energy key has the form Detectors[<name>].SpectrumBeginEnergy;
// MakeDetectorPropertyKey builds it and IsBeginEnergyKey recognises it.
constexpr std::string_view kDetectorKeyBegin = "Detectors[";
constexpr std::string_view kBeginEnergySuffix = "].SpectrumBeginEnergy";

// A VARIANT cleared on every path.
class ScopedVariant {
public:
    // Starts as VT_EMPTY, so clearing it without ever storing a value does nothing harmful.
    ScopedVariant() { VariantInit(&value_); }
    // Takes over a VARIANT by bitwise copy, so the source must not be cleared as well.
    explicit ScopedVariant(const VARIANT& owned) : value_(owned) {}
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
    ~ScopedVariant() { VariantClear(&value_); }
    // Yields the inner VARIANT, so the object can be passed straight to an out-parameter such as
    // get_Value(&variant); the destructor then frees whatever was stored.
    VARIANT* operator&() { return &value_; }
    VARIANT& get() { return value_; }
    const VARIANT& get() const { return value_; }

private:
    VARIANT value_;
};

ATL::CComPtr<ICustomProperties> GetContainer(IMetadata* root) {
    // Throws through RequireObject for a null root or a null container, and through Check when the
    // getter fails.
    Detail::RequireObject(root);
    ATL::CComPtr<ICustomProperties> container;
    Check(root->get_CustomProperties(&container));
    Detail::RequireObject(container.p);
    return container;
}

// Leaves the parenthesis open, so callers can add more detail before closing it.
std::string DescribeKey(const std::string& key) { return "(key \"" + key + "\""; }

// Text up to its first NUL; a null BSTR is the empty text.
std::u16string BstrText(BSTR text) {
    // Constructing from a pointer reads only up to the first NUL, so units after an embedded NUL
    // are dropped.
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// A key for an error text: printable ASCII as is, every other byte or unit
// as a \x or \u escape, so that a key that is no valid text can be shown.
template <class Char>
std::string EscapedKey(std::basic_string_view<Char> key) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const Char c : key) {
        // The unsigned cast keeps a char above 0x7F from sign-extending into the shifts.
        const auto unit = static_cast<std::make_unsigned_t<Char>>(c);
        if (unit >= 0x20 && unit < 0x7F) {
            text += static_cast<char>(unit);
        } else {
            text += sizeof(Char) == 1 ? "\\x" : "\\u";
            for (int shift = 8 * static_cast<int>(sizeof(Char)) - 4; shift >= 0; shift -= 4)
                text += digits[(unit >> shift) & 0xF];
        }
    }
    return text;
}

// A key converted between UTF-8 and UTF-16; a key that is no valid text
// fails with the conversion's error and the key.
ATL::CComBSTR ComKey(const std::string& key) {
    // Utf8Bstr's range_error is rethrown with the escaped key appended, so the message names the
    // failing key.
    try {
        return Detail::Utf8Bstr(key);
    } catch (const std::range_error& e) {
        throw std::range_error(std::string(e.what()) + " (custom property key \"" +
                               EscapedKey(std::string_view(key)) + "\")");
    }
}

// A key from COM for the record.  One key that is no valid UTF-16 must not
// cost the whole record: each unpaired surrogate becomes U+FFFD, and the key
// as it came is logged.
std::string RecordKey(BSTR key) {
    std::u16string text = BstrText(key);
    bool replaced = false;
    // A high surrogate followed by a low surrogate is a valid pair, and both units are skipped.
    // Any other surrogate unit becomes U+FFFD, so the units 0xD83D, 'x' become U+FFFD, 'x'.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit < 0xD800 || unit > 0xDFFF) continue;
        if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        text[i] = u'\uFFFD';
        replaced = true;
    }
    // The log re-reads the BSTR, so it shows the key as it came, before the replacement.
    if (replaced)
        OutputDebugStringA(("Custom property key \"" +
                            EscapedKey(std::u16string_view(BstrText(key))) +
                            "\" is no valid UTF-16: its unpaired surrogates read as U+FFFD\n")
                               .c_str());
    // The catch attaches the escaped key, after replacement, to any error the conversion still
    // raises.
    try {
        return Com::WideToUtf8(text.data(), text.size());
    } catch (const std::range_error& e) {
        throw std::range_error(std::string(e.what()) + " (custom property key \"" +
                               EscapedKey(std::u16string_view(text)) + "\")");
    }
}

bool IsBeginEnergyKey(const std::string& key) {
    // The length test requires room for both the prefix and the suffix, so the two cannot overlap;
    // "Detectors[].SpectrumBeginEnergy", with an empty name, still matches.
    return key.size() >= kDetectorKeyBegin.size() + kBeginEnergySuffix.size() &&
           key.starts_with(kDetectorKeyBegin) && key.ends_with(kBeginEnergySuffix);
}

// The number or word at the start of a text by the rules of a stream
// extraction (leading blanks skipped; no number gives 0, no word false).
// Only ASCII can take part in a number, so other units stand in as '?'.
template <class T>
T ExtractFromText(const std::u16string& text, bool words = false) {
    std::string narrow;
    narrow.reserve(text.size());
    // Non-ASCII units become '?', which no extraction accepts. So " 42abc" gives 42 and "abc"
    // gives 0, and in word mode "true" gives true while "1" gives false.
    for (char16_t unit : text) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
    std::istringstream stream(narrow);
    if (words) stream >> std::boolalpha;
    T value{};
    stream >> value;
    return value;
}

std::optional<CustomPropertyValue> TryVariantToCustomProperty(const VARIANT& value,
                                                              int declaredType) {
    switch (value.vt) {
    // The small and plain integer types VT_I1, VT_UI1, VT_I2, VT_UI2 and VT_INT widen to int,
    // while VT_I4 becomes Long and VT_UI4 becomes UnsignedLong. An int written through
    // CustomPropertyToVariant as VT_I4 therefore reads back as Long.
    case VT_I2:
        return CustomPropertyValue(static_cast<int>(value.iVal));
    case VT_I4:
        return CustomPropertyValue(Long{value.lVal});
    case VT_R4:
        return CustomPropertyValue(value.fltVal);
    case VT_R8:
        return CustomPropertyValue(value.dblVal);
    case VT_BOOL:
        return CustomPropertyValue(value.boolVal != VARIANT_FALSE);
    case VT_I1:
        return CustomPropertyValue(static_cast<int>(static_cast<signed char>(value.cVal)));
    case VT_UI1:
        return CustomPropertyValue(static_cast<int>(value.bVal));
    case VT_UI2:
        return CustomPropertyValue(static_cast<int>(value.uiVal));
    case VT_UI4:
        return CustomPropertyValue(UnsignedLong{value.ulVal});
    case VT_I8:
        return CustomPropertyValue(static_cast<std::int64_t>(value.llVal));
    case VT_UI8:
        return CustomPropertyValue(static_cast<std::uint64_t>(value.ullVal));
    case VT_INT:
        return CustomPropertyValue(static_cast<int>(value.intVal));
    case VT_UINT:
        return CustomPropertyValue(static_cast<unsigned int>(value.uintVal));
    case VT_BSTR: {
        // Only a BSTR is parsed by the declared type: an integer, real or boolean property held as
        // text is read as a number or word, and any other declared type keeps the text.
        std::u16string text = BstrText(value.bstrVal);
        switch (declaredType) {
        case NorwelMetadataLib::CustomPropertyInteger:
            return CustomPropertyValue(ExtractFromText<int>(text));
        case NorwelMetadataLib::CustomPropertyReal:
            return CustomPropertyValue(ExtractFromText<double>(text));
        case NorwelMetadataLib::CustomPropertyBoolean:
            return CustomPropertyValue(ExtractFromText<bool>(text, true));
        default:
            return CustomPropertyValue(std::move(text));
        }
    }
    default:
        // Any other VARIANT type, VT_EMPTY among them, gives nullopt, which the callers turn into
        // a runtime_error.
        return std::nullopt;
    }
}

}  // namespace

VARIANT CustomPropertyToVariant(const CustomPropertyValue& value) {
    // A valueless variant throws runtime_error, and a failed text allocation throws E_OUTOFMEMORY.
    // The caller owns the result and must clear it, as ConvertToCom does through ScopedVariant.
    if (value.valueless_by_exception()) throw std::runtime_error(kUnsupported);
    VARIANT result;
    VariantInit(&result);
    std::visit(
        [&result](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int>) {
                // Both int and Long map to VT_I4, and both unsigned int and UnsignedLong map to
                // VT_UI4, so reading these back yields Long or UnsignedLong.
                result.vt = VT_I4;
                result.lVal = v;
            } else if constexpr (std::is_same_v<T, unsigned int>) {
                result.vt = VT_UI4;
                result.ulVal = v;
            } else if constexpr (std::is_same_v<T, Long>) {
                result.vt = VT_I4;
                result.lVal = static_cast<LONG>(v);
            } else if constexpr (std::is_same_v<T, UnsignedLong>) {
                result.vt = VT_UI4;
                result.ulVal = static_cast<ULONG>(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                result.vt = VT_I8;
                result.llVal = v;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                result.vt = VT_UI8;
                result.ullVal = v;
            } else if constexpr (std::is_same_v<T, float>) {
                result.vt = VT_R4;
                result.fltVal = v;
            } else if constexpr (std::is_same_v<T, double>) {
                result.vt = VT_R8;
                result.dblVal = v;
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                // Up to the first NUL, as COM texts end there.
                BSTR text = SysAllocString(v.c_str());
                if (text == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
                result.vt = VT_BSTR;
                result.bstrVal = text;
            } else {
                static_assert(std::is_same_v<T, bool>);
                result.vt = VT_BOOL;
                result.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
            }
        },
        value);
    return result;
}

CustomPropertyValue VariantToCustomProperty(const VARIANT& value, int declaredType) {
    auto converted = TryVariantToCustomProperty(value, declaredType);
    // A VARIANT type with no mapping throws runtime_error with kUnsupported.
    if (!converted) throw std::runtime_error(kUnsupported);
    return std::move(*converted);
}

void ConvertToCom(const CustomPropertyMap& properties, IMetadata* root) {
    const auto container = GetContainer(root);
    // Entries are written in the map's key order, and a throw leaves the entries written before it
    // in the container.
    for (const auto& [key, value] : properties) {
        if (value.valueless_by_exception())
            throw std::runtime_error(std::string(kUnsupported) + " " + DescribeKey(key) + ")");
        const auto comKey = ComKey(key);
        if (IsBeginEnergyKey(key)) {
            // Set by the detector writer from the detector's own field, which wins.
            ATL::CComPtr<ICustomProperty> existing;
            Check(container->FindItem(comKey, &existing));
            // A non-null result means the entry already exists, so it is left as it is.
            if (existing) continue;
        }
        // The VARIANT is cleared when the iteration ends, after SetValue has returned.
        ScopedVariant variant(CustomPropertyToVariant(value));
        ATL::CComPtr<ICustomProperty> entry;
        Check(container->SetValue(comKey, variant.get(), &entry));
    }
}

void ConvertFromCom(IMetadata* root, CustomPropertyMap& properties) {
    const auto container = GetContainer(root);
    int count = 0;
    // The count drives a plain index loop, so a count of 0 or below reads nothing.
    Check(container->get_Count(&count));
    for (int index = 0; index < count; ++index) {
        ATL::CComPtr<ICustomProperty> item;
        Check(container->get_Item(static_cast<unsigned int>(index), &item));
        Detail::RequireObject(item.p);
        int declaredType = 0;
        // The declared type decides how a BSTR value is read.
        Check(item->get_Type(&declaredType));
        std::optional<CustomPropertyValue> value;
        VARTYPE type = VT_EMPTY;
        {
            // The inner scope clears the VARIANT before the key is read, while its type is kept
            // for the error message.
            ScopedVariant variant;
            Check(item->get_Value(&variant));
            type = variant.get().vt;
            value = TryVariantToCustomProperty(variant.get(), declaredType);
        }
        Detail::OutValue<BSTR> comKey;
        Check(item->get_Key(&comKey));
        // The key is read before the unsupported-value check, so that error can name it.
        std::string key = RecordKey(comKey.get());
        if (!value)
            throw std::runtime_error(std::string(kUnsupported) + " " + DescribeKey(key) +
                                     ", VARIANT type " + std::to_string(type) + ")");
        // insert_or_assign replaces an existing entry, so a container value overwrites one already
        // under the same key, and a later duplicate key wins.
        properties.insert_or_assign(std::move(key), std::move(*value));
    }
}

std::string MakeDetectorPropertyKey(const Detector& detector) {
    // Builds the key that IsBeginEnergyKey matches: the name G1 gives
    // Detectors[G1].SpectrumBeginEnergy.
    return std::string(kDetectorKeyBegin) + detector.Name + std::string(kBeginEnergySuffix);
}

void SetCustomProperty(const std::optional<int>& value, IMetadata* root, const std::string& key) {
    // The container is fetched before the empty check, so a null root throws even when there is
    // nothing to set.
    const auto container = GetContainer(root);
    if (!value) return;
    const auto comKey = ComKey(key);
    ScopedVariant variant;
    variant.get().vt = VT_I4;
    variant.get().lVal = *value;
    ATL::CComPtr<ICustomProperty> entry;
    Check(container->SetValue(comKey, variant.get(), &entry));
}

std::optional<int> GetCustomPropertyInt(IMetadata* root, const std::string& key) {
    const auto container = GetContainer(root);
    const auto comKey = ComKey(key);
    ScopedVariant variant;
    // Any failure of GetValue is taken to mean the key is absent, and the function returns
    // nullopt.
    if (FAILED(container->GetValue(comKey, &variant))) {
        // No such key.  Drop the server's error object so that it cannot lend
        // its text to a later, unrelated failure on this thread.
        Norwel::DiscardErrorInfo();
        return std::nullopt;
    }
    // A VT_I4 value is returned as it is. Any other type goes through VariantChangeType, so
    // numeric text or another numeric type converts, and a failure throws with the key in the
    // message.
    if (variant.get().vt == VT_I4) return variant.get().lVal;
    ScopedVariant converted;
    const HRESULT hr = VariantChangeType(&converted, &variant.get(), 0, VT_I4);
    if (FAILED(hr))
        Detail::ThrowHResult(hr, "Custom property \"" + key +
                                     "\" does not convert to a 32-bit integer");
    return converted.get().lVal;
}

}  // namespace Norwel::MetadataLib::Conversion::Com
