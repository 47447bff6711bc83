#pragma once
// Element types of spectrum values, the dispatch from an encoding to its C++
// type, and the one conversion rule between element types that every image
// type uses.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace Norwel::Imaging::Spectrum {

enum class SpectrumEncoding : std::int32_t {
    UInt8 = 0,
    UInt16 = 1,
    UInt32 = 2,
    Float = 3,
    Double = 4,
};

[[noreturn]] void ThrowEncodingNotImplemented();

// Bytes per sample; throws for an unknown encoding.
std::int32_t SpectrumEncodingSize(SpectrumEncoding encoding);

template <typename T>
inline constexpr bool is_spectrum_element_v =
    std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, unsigned int> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <typename T>
constexpr SpectrumEncoding EncodingOf() {
    static_assert(is_spectrum_element_v<T>, "not a spectrum element type");
    if constexpr (std::is_same_v<T, unsigned char>)
        return SpectrumEncoding::UInt8;
    else if constexpr (std::is_same_v<T, unsigned short>)
        return SpectrumEncoding::UInt16;
    else if constexpr (std::is_same_v<T, unsigned int>)
        return SpectrumEncoding::UInt32;
    else if constexpr (std::is_same_v<T, float>)
        return SpectrumEncoding::Float;
    else
        return SpectrumEncoding::Double;
}

template <typename T>
struct type_tag {
    using type = T;
};

// Calls f(type_tag<T>{}) with the element type of the encoding; an unknown
// encoding throws "SWITCH_SPECTRUMENCODING: Encoding not implemented".
template <typename F>
decltype(auto) DispatchEncoding(SpectrumEncoding encoding, F&& f) {
    switch (encoding) {
    case SpectrumEncoding::UInt8:
        return std::forward<F>(f)(type_tag<unsigned char>{});
    case SpectrumEncoding::UInt16:
        return std::forward<F>(f)(type_tag<unsigned short>{});
    case SpectrumEncoding::UInt32:
        return std::forward<F>(f)(type_tag<unsigned int>{});
    case SpectrumEncoding::Float:
        return std::forward<F>(f)(type_tag<float>{});
    case SpectrumEncoding::Double:
        return std::forward<F>(f)(type_tag<double>{});
    }
    ThrowEncodingNotImplemented();
}

// Converts one spectrum value to another element type.
//  - integer to narrower unsigned integer: the low bits;
//  - floating to unsigned 8/16-bit: truncated toward zero to a 32-bit signed
//    integer, then the low bits; to unsigned 32-bit: through a 64-bit signed
//    integer.  A value beyond the intermediate integer's range saturates at
//    its limit, NaN becomes 0;
//  - to float: the nearest float; a finite double beyond float's range gives
//    the infinity of its sign;
//  - to double: exact.
template <typename To, typename From>
inline To ConvertSpectrumValue(From v) noexcept {
    static_assert(is_spectrum_element_v<To> && is_spectrum_element_v<From>);
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (std::is_floating_point_v<To>) {
        if constexpr (std::is_same_v<To, float> && std::is_same_v<From, double>) {
            if (std::fabs(v) > double(std::numeric_limits<float>::max()) && std::isfinite(v))
                return v > 0 ? std::numeric_limits<float>::infinity()
                             : -std::numeric_limits<float>::infinity();
        }
        return static_cast<To>(v);
    } else if constexpr (std::is_integral_v<From>) {
        return static_cast<To>(v);
    } else {
        using Wide = std::conditional_t<(sizeof(To) < 4), std::int32_t, std::int64_t>;
        if (std::isnan(v)) return To(0);
        // Limits as floating values; the upper one is exactly 2^31 or 2^63.
        constexpr From hi = From(2) * From(std::numeric_limits<Wide>::max() / 2 + 1);
        constexpr From lo = From(std::numeric_limits<Wide>::min());
        Wide w;
        if (v >= hi)
            w = std::numeric_limits<Wide>::max();
        else if (v <= lo)
            w = std::numeric_limits<Wide>::min();
        else
            w = static_cast<Wide>(v);
        return static_cast<To>(w);
    }
}

}  // namespace Norwel::Imaging::Spectrum
