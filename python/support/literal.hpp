// Python literals of default values, as a text signature shows them: what
// `repr` prints for the same value, so that the default a parser starts
// from and the default `inspect` reports are written once. Python-free.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace qpy {

void append_literal(std::string& out, bool v);
void append_literal(std::string& out, long long v);
void append_literal(std::string& out, unsigned long long v);
// The shortest digits that read back to the value at its own width (a
// 32-bit value as 32-bit), laid out as `repr(float)` lays them out: plain
// decimal with at least one fractional digit while the exponent is in
// -4..15, "1e-05" / "1.5e+16" outside it; "nan", "inf", "-inf".
void append_literal(std::string& out, double v);
void append_literal(std::string& out, float v);
// Single-quoted, or double-quoted when only that avoids escaping a quote;
// backslashes and ASCII control characters escaped as `repr(str)` does.
void append_literal(std::string& out, std::string_view v);

template <std::integral T>
    requires(!std::same_as<T, bool>)
void append_literal(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
        append_literal(out, static_cast<long long>(v));
    else
        append_literal(out, static_cast<unsigned long long>(v));
}

inline void append_literal(std::string& out, const std::string& v) { append_literal(out, std::string_view(v)); }

template <class T>
void append_literal(std::string& out, const std::optional<T>& v) {
    if (v)
        append_literal(out, *v);
    else
        out += "None";
}

}  // namespace qpy
