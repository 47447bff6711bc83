#pragma once
// Helpers for tests that build, copy and compare metadata records.

#include "metadata/metadata.h"
#include "metadata/metadata_fields.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Norwel::MetadataLib::Testing {

// A record in which every field and every optional holds a value that no
// other field holds: texts with non-ASCII UTF-8 (4-byte characters too),
// times with a sub-second part, enumerations away from 0, two elements in
// every list, one detector of each kind, gas injection systems with items
// and all ten custom-property alternatives.
Metadata MakeDistinctMetadata();

// A deep copy (the record itself is move-only).
Metadata Clone(const Metadata& record);

// The path of the first field in which the records differ, with both values,
// e.g. "Optics.OpticsItems[1].Property07.y: 3.25 != 4.25"; empty when equal.
std::optional<std::string> FirstDifference(const Metadata& expected, const Metadata& actual);

namespace Detail {
template <class T>
inline constexpr bool IsOptional = false;
template <class T>
inline constexpr bool IsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool IsList = false;
template <class T>
inline constexpr bool IsList<std::vector<T>> = true;

template <class T, class F>
void Walk(T& value, F& visit);

template <class D, class Base, class F>
bool WalkKind(Base& detector, F& visit) {
    using Kind = std::conditional_t<std::is_const_v<Base>, const D, D>;
    auto* kind = dynamic_cast<Kind*>(&detector);
    if (kind != nullptr)
        ForEachField<D>([&](const auto& field) { Walk((*kind).*field.member, visit); });
    return kind != nullptr;
}

template <class T, class F>
void Walk(T& value, F& visit) {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, DetectorList>) {
        for (auto& detector : value) {
            Walk(*detector, visit);  // the base fields
            WalkKind<ScanningDetector>(*detector, visit) ||
                WalkKind<AnalyticalDetector>(*detector, visit) ||
                WalkKind<ImagingDetector>(*detector, visit);
        }
    } else if constexpr (std::is_same_v<U, CustomPropertyMap>) {
        // not walked: its values are no record fields
    } else if constexpr (HasFields<U>) {
        ForEachField<U>([&](const auto& field) { Walk(value.*field.member, visit); });
    } else if constexpr (IsOptional<U>) {
        if (value) Walk(*value, visit);
    } else if constexpr (IsList<U>) {
        for (auto& element : value) Walk(element, visit);
    } else {
        visit(value);
    }
}
}  // namespace Detail

// Calls visit(value) for every present field value of the record, list
// elements and detector fields included, down to texts, numbers, bools,
// GUIDs, times and enumerations (value types by their components).  The
// custom-property map is left out.
template <class Record, class F>
requires std::is_same_v<std::remove_const_t<Record>, Metadata>
void ForEachValue(Record& record, F&& visit) { Detail::Walk(record, visit); }

}  // namespace Norwel::MetadataLib::Testing
