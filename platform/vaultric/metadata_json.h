#pragma once

// The metadata record as JSON text, every field kept: each section an object
// of its fields in declaration order, an unset optional as null, detectors as
// objects with their "Kind", custom properties as {"Name", "Type", "Value"}
// entries whose type names the exact alternative.  Texts that are not valid
// UTF-8 travel as {"bytes": "<hex>"}, wide texts with unpaired surrogates as
// {"utf16": [units]}, non-finite numbers as "NaN", "-NaN", "Infinity" and
// "-Infinity".

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "metadata/metadata.h"

namespace Norwel::EmdFileStorage {

// Longest metadata text the reader accepts.
inline constexpr std::size_t kMaxMetadataJson = std::size_t(4) << 20;

class MetadataJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws MetadataJsonError for a detector of a kind the format does not know.
std::string MetadataToJson(const MetadataLib::Metadata& record);

// Throws MetadataJsonError naming the field (e.g. "Optics.OpticsItems[1].Property07.y")
// for text that does not parse, a missing or unexpected field, a value of the
// wrong type or outside its range.
MetadataLib::Metadata MetadataFromJson(std::string_view text);

// UTF-16 to UTF-8; false when a surrogate is unpaired.
bool Utf16ToUtf8(const std::u16string& text, std::string& out);
// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text);

}  // namespace Norwel::EmdFileStorage
