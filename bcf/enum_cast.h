/*
 * enum_cast<To>(v) scans the table for the pair (From, To) and returns the target of the first row
 * whose source equals v. When no row matches, it throws an exception that carries v. Casting a
 * pair that has no table fails to compile, because the primary enum_cast_table is declared but
 * never defined. The exception builds its message from the two enum_type_name strings and the
 * value.
 */
#pragma once
// Checked casts between the spectrum model's enumerations and their
// counterparts in the spectrum type library.  Only the values listed for a
// pair pass; any other throws enum_cast_exception<From, To>.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "imaging/spectrum/spectrum_encoding.h"
#include "imaging/spectrum/spectrum_header.h"
#include "platform/norwel_spectrum/spectrum_enums.h"

namespace Norwel {

// Gives callers a single type that catches a failed cast of any pair, and it can also be caught as
// std::bad_cast.
class bad_enum_cast : public std::bad_cast {
public:
    ~bad_enum_cast() override = default;
    const char* what() const noexcept override = 0;
};

// Readable, fully qualified names, as the value's enumeration is called in
// texts.
template <typename E>
struct enum_type_name;

// #E stringises the macro argument as written. The text then reads, for example, "enum
// SpectrumLib::SampleHolder".
#define NORWEL_ENUM_TYPE_NAME(E)                                                                   \
    template <>                                                                                    \
    struct enum_type_name<E> {                                                                     \
        static constexpr std::string_view value = "enum " #E;                                      \
    }
NORWEL_ENUM_TYPE_NAME(SpectrumLib::SpectrumEncoding);
NORWEL_ENUM_TYPE_NAME(SpectrumLib::SpectrumEELSDetectorType);
NORWEL_ENUM_TYPE_NAME(SpectrumLib::SampleHolder);
NORWEL_ENUM_TYPE_NAME(SpectrumLib::SpectrumEdxDetectorPreset);
NORWEL_ENUM_TYPE_NAME(Norwel::Imaging::Spectrum::SpectrumEncoding);
NORWEL_ENUM_TYPE_NAME(Norwel::Imaging::Spectrum::SpectrumEELSDetectorType);
NORWEL_ENUM_TYPE_NAME(Norwel::Imaging::Spectrum::SampleHolder::type);
NORWEL_ENUM_TYPE_NAME(Norwel::Imaging::Spectrum::EdxDetectorPreset::type);
#undef NORWEL_ENUM_TYPE_NAME

template <typename From, typename To>
class enum_cast_exception : public bad_enum_cast {
public:
    explicit enum_cast_exception(std::int32_t v) : value(v) {}
    enum_cast_exception(const enum_cast_exception&) = default;
    ~enum_cast_exception() override = default;

    // The text is rebuilt into the member on every call. If building it throws, the fixed
    // "bad_enum_cast" is returned instead.
    const char* what() const noexcept override {
        try {
            std::ostringstream text;
            text << "bad_enum_cast: enum_cast<" << enum_type_name<To>::value << ">("
                 << enum_type_name<From>::value << "(" << value << "))";
            message = text.str();
        } catch (...) {
            return "bad_enum_cast";
        }
        return message.c_str();
    }

    std::int32_t value;

private:
    // mutable because what() is const and fills this member.
    mutable std::string message;
};

// The table of one pair: rows of (source, target).
template <typename From, typename To>
struct enum_cast_table;

namespace detail {
// This is a linear scan, so duplicate sources resolve to the first row. A throw on a miss means
// only successful lookups can be constant-evaluated.
template <typename From, typename To, std::size_t N>
constexpr To LookUp(const std::pair<std::int32_t, std::int32_t> (&rows)[N], From v) {
    for (const auto& r : rows)
        if (r.first == static_cast<std::int32_t>(v)) return static_cast<To>(r.second);
    throw enum_cast_exception<From, To>(static_cast<std::int32_t>(v));
}
}  // namespace detail

// To comes first so that From can be deduced, as in enum_cast<To>(v).
template <typename To, typename From>
To enum_cast(From v) {
    return detail::LookUp<From, To>(enum_cast_table<From, To>::rows, v);
}

#define NORWEL_ENUM_CAST_TABLE(From, To, ...)                                                      \
    template <>                                                                                    \
    struct enum_cast_table<From, To> {                                                             \
        static constexpr std::pair<std::int32_t, std::int32_t> rows[] = {__VA_ARGS__};             \
    }
NORWEL_ENUM_CAST_TABLE(SpectrumLib::SpectrumEncoding, Norwel::Imaging::Spectrum::SpectrumEncoding,
                       {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4});
NORWEL_ENUM_CAST_TABLE(SpectrumLib::SpectrumEELSDetectorType,
                       Norwel::Imaging::Spectrum::SpectrumEELSDetectorType, {0, 0}, {1, 1}, {2, 2});
NORWEL_ENUM_CAST_TABLE(Norwel::Imaging::Spectrum::SpectrumEELSDetectorType,
                       SpectrumLib::SpectrumEELSDetectorType, {0, 0}, {1, 1}, {2, 2});
NORWEL_ENUM_CAST_TABLE(SpectrumLib::SampleHolder, Norwel::Imaging::Spectrum::SampleHolder::type,
                       {0, 0}, {1, 1}, {2, 2});
NORWEL_ENUM_CAST_TABLE(Norwel::Imaging::Spectrum::SampleHolder::type, SpectrumLib::SampleHolder,
                       {0, 0}, {1, 1}, {2, 2});
// This table is not an identity map: 0 ↔ −1 and 5 ↔ 6. Targets 4 and 5 have no source, so in the
// reverse direction 4 and 5 throw.
NORWEL_ENUM_CAST_TABLE(SpectrumLib::SpectrumEdxDetectorPreset,
                       Norwel::Imaging::Spectrum::EdxDetectorPreset::type, {0, -1}, {1, 0}, {2, 1},
                       {3, 2}, {4, 3}, {5, 6});
NORWEL_ENUM_CAST_TABLE(Norwel::Imaging::Spectrum::EdxDetectorPreset::type,
                       SpectrumLib::SpectrumEdxDetectorPreset, {-1, 0}, {0, 1}, {1, 2}, {2, 3},
                       {3, 4}, {6, 5});
#undef NORWEL_ENUM_CAST_TABLE

}  // namespace Norwel
