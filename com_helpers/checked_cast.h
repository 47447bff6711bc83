#pragma once
// Integer narrowing that refuses values the target cannot hold.

#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Norwel {

// std::range_error "Value too small" / "Value too large" outside To's range.
template <class To, class From>
To checked_cast(From value) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (std::cmp_less(value, std::numeric_limits<To>::min()))
        throw std::range_error("Value too small");
    if (std::cmp_greater(value, std::numeric_limits<To>::max()))
        throw std::range_error("Value too large");
    return static_cast<To>(value);
}

}  // namespace Norwel
