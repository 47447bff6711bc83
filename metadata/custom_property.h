#pragma once
// Custom properties of the metadata record: free-form values under UTF-8 keys.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace Norwel::MetadataLib {

// 32-bit "long" kinds of the COM side, kept apart from int and unsigned int
// (a C++ long is 64 bits on this platform).
enum class Long : std::int32_t {};
enum class UnsignedLong : std::uint32_t {};

// The alternative index is part of the contract: the COM conversions refer to it.
using CustomPropertyValue = std::variant<int,             // 0
                                         unsigned int,    // 1
                                         Long,            // 2
                                         UnsignedLong,    // 3
                                         std::int64_t,    // 4
                                         std::uint64_t,   // 5
                                         float,           // 6
                                         double,          // 7
                                         std::u16string,  // 8
                                         bool>;           // 9

// Keys are UTF-8, the encoding of every text of the record, so a key built
// from a detector name compares equal to the one read back from COM.
using CustomPropertyMap = std::map<std::string, CustomPropertyValue>;

}  // namespace Norwel::MetadataLib
