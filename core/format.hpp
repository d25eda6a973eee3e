// Text formatting for engine messages and reports.
//
// Numbers follow one set of rules everywhere: integers in plain decimal;
// floats in the shortest plain-decimal form (never an exponent) that reads
// back to the same value at the value's own width, with "NaN", "inf", "-inf";
// "{:.N}" renders N fixed decimals. "{:?}" quotes and escapes a text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

struct FormatSpec {
    int precision = -1;  // fixed decimals for floats; -1 = shortest
    bool debug = false;  // "{:?}": quoted text
};

// The shortest round-trip digits of a finite value at its own width:
// value = (neg ? -1 : 1) * 0.d1d2...dn * 10^(exp + 1), i.e. d1 is the digit
// of 10^exp. Zero gives the single digit 0 with exp 0.
struct ShortestDigits {
    char digits[24];
    int n = 0;
    int exp = 0;
    bool neg = false;
};
ShortestDigits shortest_digits(float v) noexcept;
ShortestDigits shortest_digits(double v) noexcept;

// Shortest round-trip plain decimal of a value at its own width.
std::string format_float(float v);
std::string format_float(double v);
// Exactly `decimals` fixed decimals.
std::string format_fixed(double v, int decimals);
// Shortest round-trip digits in scientific form: "-1.5e-3", "2e0".
std::string format_scientific(double v);
// A text in double quotes with escapes.
std::string format_debug(std::string_view s);

void format_value(std::string& out, const FormatSpec& fmt_spec, std::string_view s);
inline void format_value(std::string& out, const FormatSpec& fmt_spec, const std::string& s) {
    format_value(out, fmt_spec, std::string_view(s));
}
inline void format_value(std::string& out, const FormatSpec& fmt_spec, const char* s) {
    format_value(out, fmt_spec, std::string_view(s));
}
void format_value(std::string& out, const FormatSpec& fmt_spec, bool v);
void format_value(std::string& out, const FormatSpec& fmt_spec, float v);
void format_value(std::string& out, const FormatSpec& fmt_spec, double v);
void format_value(std::string& out, const FormatSpec& fmt_spec, unsigned long long v);
void format_value(std::string& out, const FormatSpec& fmt_spec, long long v);

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void format_value(std::string& out, const FormatSpec& fmt_spec, T v) {
    if constexpr (std::is_signed_v<T>)
        format_value(out, fmt_spec, static_cast<long long>(v));
    else
        format_value(out, fmt_spec, static_cast<unsigned long long>(v));
}

namespace detail {
using FormatThunk = void (*)(std::string&, const FormatSpec&, const void*);
template <class T>
void format_thunk(std::string& out, const FormatSpec& fmt_spec, const void* p) {
    if constexpr (std::is_array_v<T>)
        format_value(out, fmt_spec, static_cast<const char*>(*static_cast<const T*>(p)));
    else
        format_value(out, fmt_spec, *static_cast<const T*>(p));
}
void format_impl(std::string& out, std::string_view pattern, const void* const* args,
                 const FormatThunk* thunks, std::size_t n);
}  // namespace detail

// format("grid {} n_bins must be in 1..=255, got {}", i, n)
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
    std::string out;
    if constexpr (sizeof...(A) == 0) {
        detail::format_impl(out, pattern, nullptr, nullptr, 0);
    } else {
        const void* ptrs[] = {static_cast<const void*>(&args)...};
        detail::FormatThunk thunks[] = {&detail::format_thunk<A>...};
        detail::format_impl(out, pattern, ptrs, thunks, sizeof...(A));
    }
    return out;
}

}  // namespace quorvel
