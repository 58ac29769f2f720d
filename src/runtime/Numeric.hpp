#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

/// Checked arithmetic for numbers that come from outside (files, peers, clocks) or add up for years:
/// a floating value becomes an integer only when that integer can hold it, and totals stop at the
/// largest value instead of overflowing. Plain functions; any thread.
namespace zavrino::runtime {

/// `value`, whose fraction the caller has already rounded away as it needs, as a T; none when it is
/// not a number or lies outside what T holds (a cast would be undefined then).
template <std::integral T>
std::optional<T> exactWhole(double value) {
    // Both limits are powers of two, so they are exact as doubles; the upper one is excluded.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lower = std::numeric_limits<T>::is_signed ? -upper : 0.0;
    if (!(value >= lower && value < upper))
        return std::nullopt;
    return static_cast<T>(value);
}

/// `value` rounded toward zero as a T, held to T's range: beyond it the nearest limit, not a number 0.
template <std::integral T>
T clampedWhole(double value) {
    if (std::isnan(value))
        return 0;
    if (auto whole = exactWhole<T>(std::trunc(value)))
        return *whole;
    return value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

/// a + b, stopping at T's limits instead of overflowing.
template <std::integral T>
constexpr T saturatingAdd(T a, T b) {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

/// a + b for totals of finite values: a sum too large for a double is the largest finite one (of its
/// sign), never an infinity that could no longer be written down.
inline double saturatingAdd(double a, double b) {
    const double sum = a + b;
    if (std::isinf(sum) && std::isfinite(a) && std::isfinite(b))
        return sum > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return sum;
}

}  // namespace zavrino::runtime
