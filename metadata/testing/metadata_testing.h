#pragma once
// Helpers for tests that build, copy and compare metadata records.

#include "metadata/metadata.h"

#include <optional>
#include <string>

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

} // namespace Norwel::MetadataLib::Testing
