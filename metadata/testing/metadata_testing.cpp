/*
 * Builds, deep-copies and compares metadata records for tests. Filler walks a record through
 * ForEachField and gives each leaf a value derived from one shared counter that grows by one per
 * leaf; detector lists get one detector of each derived kind, and the custom-property map gets a
 * fixed set of entries. CopyMember assigns plain fields and rebuilds detector lists by cloning
 * each detector through its dynamic type. Comparer walks two records in the same field order,
 * stops at the first mismatch, and keeps its path and both values as text.
 */
#include "metadata/testing/metadata_testing.h"

#include "metadata/metadata_fields.h"
#include "platform/win32/code_page.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Norwel::MetadataLib::Testing {
namespace {

// ---------------------------------------------------------------- filling

class Filler {
public:
    // Enters the template overload for types with fields. A fresh Filler starts its counter at 0,
    // so every MakeDistinctMetadata call builds the same record.
    void Fill(Metadata& record) { Leaf(record); }

private:
    // Pre-increment, so the first leaf sees 1 and no leaf ever sees 0.
    int Next() { return ++counter_; }

    void Leaf(std::string& text) {
        // Two-, three- and four-byte UTF-8 sequences beside the counter.
        text = "Text " + std::to_string(Next()) +
               " Gr\xC3\xBC\xC3\x9F"
               "e \xE2\x9C\x93 \xF0\x9F\x98\x80";
    }
    void Leaf(double& value) {
        const int k = Next();
        // The sign alternates with parity and the quarter keeps the value off an integer: k = 3
        // gives -3.25 and k = 4 gives 4.25.
        value = (k % 2 == 0 ? 1.0 : -1.0) * (k + 0.25);
    }
    void Leaf(int& value) {
        const int k = Next();
        // The sign alternates with parity: k = 5 gives -5 and k = 6 gives 6.
        value = k % 2 == 0 ? k : -k;
    }
    // Odd counts give true and even counts give false.
    void Leaf(bool& value) { value = Next() % 2 == 1; }
    void Leaf(GUID& guid) {
        const int k = Next();
        // The counter goes into Data1, Data2 and the first and last Data4 bytes, so k = 7 gives
        // Data1 0x10000007 and a last byte of 248. The WORD and BYTE casts wrap once k passes
        // 65535 and 255, which leaves Data1 as the part that keeps growing.
        guid = GUID{0x10000000u + static_cast<DWORD>(k),
                    static_cast<WORD>(k),
                    0xABCD,
                    {static_cast<BYTE>(k), 1, 2, 3, 4, 5, 6, static_cast<BYTE>(255 - k)}};
    }
    void Leaf(TimePoint& time) {
        // Days apart from 2023 on, with a sub-second part.
        time.ticks = (1'700'000'000LL + Next() * 86'461LL) * 10'000'000LL + 4'321'987;
    }
    template <class E>
    requires std::is_enum_v<E>
    void Leaf(E& value) { value = static_cast<E>(1 + Next() % EnumTraits<E>::max); }
    template <class T>
    void Leaf(std::optional<T>& value) {
        // emplace value-initialises the held object, so an absent optional becomes present before
        // its contents are filled.
        Leaf(value.emplace());
    }
    template <class T>
    void Leaf(std::vector<T>& list) {
        // Longer lists are cut to two and shorter ones are grown to two; both elements are then
        // refilled with new counter values.
        list.resize(2);
        for (T& element : list) Leaf(element);
    }
    template <HasFields S>
    void Leaf(S& section) {
        // Recurses into each field in ForEachField order. That order fixes which counter value
        // each leaf receives.
        ForEachField<S>([&](const auto& field) { Leaf(section.*field.member); });
    }

    template <class D>
    std::unique_ptr<Detector> MakeDetector(const char* name) {
        auto detector = std::make_unique<D>();
        // Fills the base-class fields first. Name is assigned afterwards, so whatever this pass
        // put there is replaced.
        Leaf(static_cast<Detector&>(*detector));
        detector->Name = std::string(name) + " " + std::to_string(Next()) +
                         " \xC3\x85ngstr\xC3\xB6m \xF0\x9D\x84\x9E";
        // Then fills the fields that D declares.
        ForEachField<D>([&](const auto& field) { Leaf((*detector).*field.member); });
        return detector;
    }
    void Leaf(DetectorList& detectors) {
        // One detector of each of the three derived kinds, in this order; Comparer later matches
        // detectors by index and by typeid.
        detectors.push_back(MakeDetector<ScanningDetector>("HAADF [1]"));
        detectors.push_back(MakeDetector<AnalyticalDetector>("EDS [2]"));
        detectors.push_back(MakeDetector<ImagingDetector>("Camera [3]"));
    }

    void Leaf(CustomPropertyMap& properties) {
        // One entry per variant alternative, keyed by its index. Some values lie outside narrower
        // types, e.g. 4'000'000'000u does not fit an int.
        properties["Alternative 0 int"] = -7;
        properties["Alternative 1 unsigned int"] = 4'000'000'000u;
        properties["Alternative 2 long"] = Long{-123'456};
        properties["Alternative 3 unsigned long"] = UnsignedLong{3'000'000'001u};
        properties["Alternative 4 int64"] = std::int64_t{-9'000'000'000'000'123};
        properties["Alternative 5 uint64"] = std::uint64_t{18'000'000'000'000'000'123u};
        properties["Alternative 6 float"] = 1.5f;
        properties["Alternative 7 double"] = -2.75;
        properties["Alternative 8 text \xC3\xA9\xF0\x9F\x98\x80"] =
            std::u16string(u"Gr\u00FC\u00DFe \U0001F600");
        properties["Alternative 9 bool"] = true;
        // This key is shaped like a detector field path but is still only a map entry.
        properties["Detectors[Gr\xC3\xBC\xC3\x9F"
                   "e \xF0\x9F\x98\x80].IncidentAngle"] = 0.094;
    }

    // Shared by every Leaf overload and by MakeDetector; each Next call hands out the following
    // value.
    int counter_ = 0;
};

// ---------------------------------------------------------------- copying

std::unique_ptr<Detector> CloneDetector(const Detector& detector) {
    // Tries each derived kind in turn and copy-constructs the first match. Any other dynamic type
    // is copied through its Detector part only.
    if (auto* d = dynamic_cast<const ScanningDetector*>(&detector))
        return std::make_unique<ScanningDetector>(*d);
    if (auto* d = dynamic_cast<const AnalyticalDetector*>(&detector))
        return std::make_unique<AnalyticalDetector>(*d);
    if (auto* d = dynamic_cast<const ImagingDetector*>(&detector))
        return std::make_unique<ImagingDetector>(*d);
    return std::make_unique<Detector>(detector);
}

template <class T>
void CopyMember(T& target, const T& source) {
    // Plain copy assignment, used for every member except the detector list.
    target = source;
}
void CopyMember(DetectorList& target, const DetectorList& source) {
    // Clears first, so the target ends as an element-by-element clone in which each detector is
    // rebuilt by its dynamic type instead of sharing the pointer.
    target.clear();
    for (const auto& detector : source) target.push_back(CloneDetector(*detector));
}

// ---------------------------------------------------------------- comparing

std::string Utf16ForMessage(const std::u16string& text) {
    // Not strict: an unpaired surrogate shows as U+FFFD.
    const int length = int(std::min<std::size_t>(text.size(), INT_MAX));
    // The first call only asks for the byte count. An empty text or a failed call gives 0, and the
    // output then stays empty.
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(std::max(needed, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

std::string Show(const std::string& text) { return '"' + text + '"'; }
std::string Show(const std::u16string& text) { return "u\"" + Utf16ForMessage(text) + '"'; }
std::string Show(const GUID& g) {
    char buffer[40];
    // Prints the 8-4-4-4-12 hex layout: 36 characters plus the terminator, which fits in the
    // 40-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}
std::string Show(const TimePoint& t) { return std::to_string(t.ticks) + " ticks"; }
std::string Show(bool value) { return value ? "true" : "false"; }
template <class T>
requires std::is_arithmetic_v<T> std::string Show(T value) {
    std::ostringstream out;
    out.precision(17);
    // Precision 17 is enough to tell apart any two distinct doubles. Unary plus promotes character
    // types, so they print as numbers rather than characters.
    out << +value;
    return out.str();
}
template <class E>
requires std::is_enum_v<E> std::string Show(E value) {
    // Enumerations print as their underlying number.
    return Show(static_cast<std::underlying_type_t<E>>(value));
}

// Two NaNs count as equal, so a NaN copied unchanged is not reported as a difference.
bool Equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool Equal(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
template <class T>
bool Equal(const T& a, const T& b) {
    return a == b;
}

class Comparer {
public:
    std::optional<std::string> Compare(const Metadata& a, const Metadata& b) {
        // Starts with an empty path so top-level fields get no leading dot. difference_ stays
        // empty when nothing differs.
        Same("", a, b);
        return difference_;
    }

private:
    static std::string Join(const std::string& path, const char* name) {
        // For example, Join("", "Optics") gives "Optics" and Join("Optics", "OpticsItems") gives
        // "Optics.OpticsItems".
        return path.empty() ? std::string(name) : path + "." + name;
    }

    bool Fail(const std::string& path, const std::string& what) {
        // Returns false so callers stop, which leaves the first mismatch as the one reported.
        difference_ = path + ": " + what;
        return false;
    }

    template <class T>
    bool Same(const std::string& path, const T& a, const T& b) {
        if constexpr (HasFields<T>) {
            bool same = true;
            ForEachField<T>([&](const auto& field) {
                // The && short-circuits: after a field differs, the remaining fields are still
                // visited but no longer compared, so difference_ keeps the first mismatch.
                same = same && Same(Join(path, field.name), a.*field.member, b.*field.member);
            });
            return same;
        } else {
            // Fail runs only when Equal is false, and its false result propagates upward.
            return Equal(a, b) || Fail(path, Show(a) + " != " + Show(b));
        }
    }

    template <class T>
    bool Same(const std::string& path, const std::optional<T>& a, const std::optional<T>& b) {
        if (a.has_value() != b.has_value())
            return Fail(path, a ? "present != absent" : "absent != present");
        // Both absent counts as equal; both present compares the contents under the same path.
        return !a || Same(path, *a, *b);
    }

    template <class T>
    bool Same(const std::string& path, const std::vector<T>& a, const std::vector<T>& b) {
        if (a.size() != b.size())
            return Fail(path,
                        std::to_string(a.size()) + " elements != " + std::to_string(b.size()));
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!Same(path + "[" + std::to_string(i) + "]", a[i], b[i])) return false;
        return true;
    }

    template <class D>
    bool SameDetector(const std::string& path, const Detector& a, const Detector& b) {
        // Compares the base fields first and then the fields D adds. The caller's typeid check
        // makes both static_casts valid.
        if (!Same(path, a, b)) return false;
        if constexpr (!std::is_same_v<D, Detector>)
            return Same<D>(path, static_cast<const D&>(a), static_cast<const D&>(b));
        return true;
    }

    bool Same(const std::string& path, const DetectorList& a, const DetectorList& b) {
        if (a.size() != b.size())
            return Fail(path,
                        std::to_string(a.size()) + " detectors != " + std::to_string(b.size()));
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::string element = path + "[" + std::to_string(i) + "]";
            const Detector& x = *a[i];
            const Detector& y = *b[i];
            // Differing dynamic types fail before any field is read. typeid names are
            // implementation-defined text.
            if (typeid(x) != typeid(y))
                return Fail(element,
                            std::string("kind ") + typeid(x).name() + " != " + typeid(y).name());
            // Picks the first of the three kinds that x is; y has the same dynamic type because of
            // the check above.
            const bool same = dynamic_cast<const ScanningDetector*>(&x)
                                  ? SameDetector<ScanningDetector>(element, x, y)
                              : dynamic_cast<const AnalyticalDetector*>(&x)
                                  ? SameDetector<AnalyticalDetector>(element, x, y)
                              : dynamic_cast<const ImagingDetector*>(&x)
                                  ? SameDetector<ImagingDetector>(element, x, y)
                                  : SameDetector<Detector>(element, x, y);
            if (!same) return false;
        }
        return true;
    }

    bool Same(const std::string& path, const CustomPropertyValue& a, const CustomPropertyValue& b) {
        // Different alternatives fail with both indexes, e.g. "alternative 0 != 7".
        if (a.index() != b.index())
            return Fail(path, "alternative " + std::to_string(a.index()) +
                                  " != " + std::to_string(b.index()));
        // Equal indexes mean both sides are valueless or both hold the same alternative, so a
        // valueless a counts as equal.
        if (a.valueless_by_exception()) return true;
        return std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                // Both sides hold the same alternative, so std::get cannot throw here.
                return Same(path, x, std::get<T>(b));
            },
            a);
    }

    bool Same(const std::string& path, const CustomPropertyMap& a, const CustomPropertyMap& b) {
        auto x = a.begin();
        auto y = b.begin();
        // Walks both maps in lockstep in their iteration order. A key present in only one map
        // shows up as a key mismatch where the orders first diverge, or as a missing or unexpected
        // key at the end.
        for (; x != a.end() && y != b.end(); ++x, ++y) {
            if (x->first != y->first)
                return Fail(path, "key " + Show(x->first) + " != " + Show(y->first));
            if (!Same(path + "[" + Show(x->first) + "]", x->second, y->second)) return false;
        }
        if (x != a.end()) return Fail(path, "key " + Show(x->first) + " missing");
        if (y != b.end()) return Fail(path, "unexpected key " + Show(y->first));
        return true;
    }

    std::optional<std::string> difference_;
};

}  // namespace

// Each call uses a fresh Filler, so the result is the same on every call.
Metadata MakeDistinctMetadata() {
    Metadata record;
    Filler().Fill(record);
    return record;
}

Metadata Clone(const Metadata& record) {
    Metadata copy;
    // Copies field by field; the DetectorList overload of CopyMember deep-copies the detectors.
    ForEachField<Metadata>(
        [&](const auto& field) { CopyMember(copy.*field.member, record.*field.member); });
    return copy;
}

std::optional<std::string> FirstDifference(const Metadata& expected, const Metadata& actual) {
    // A fresh Comparer per call, so no difference from an earlier call carries over.
    return Comparer().Compare(expected, actual);
}

}  // namespace Norwel::MetadataLib::Testing
