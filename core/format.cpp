/*
 * Turns numbers, booleans and text into message text and fills brace patterns with them. Shortest
 * floats start from the scientific form of std::to_chars, which is taken apart into digits and an
 * exponent and laid out again as plain or scientific text. The pattern walker gets type-erased
 * argument pointers with one thunk each, and a thunk leads to the format_value overload for its
 * type. The layout functions answer NaN and infinities first, because the digit parser needs a
 * finite number.
 */
#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel {

namespace {

// Needs a finite `v`, since the parse relies on a mantissa, an 'e', a sign and exponent digits.
// For -0.00125 the buffer holds "-1.25e-03", which gives digits 125, n 3, exp -3 and neg set.
template <class F>
ShortestDigits shortest_digits_of(F v) noexcept {
    // Shortest round-trip digits come from the scientific form of to_chars.
    ShortestDigits d;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    // Negative zero carries the minus sign too, so it prints as "-0".
    if (*p == '-') {
        d.neg = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.n++] = *p;
    ++p;  // 'e'
    const bool neg_exp = *p == '-';
    // to_chars writes a sign for positive exponents as well ("1e+00"), so one character is skipped
    // in either case.
    ++p;  // sign
    for (; p < r.ptr; ++p) d.exp = d.exp * 10 + (*p - '0');
    if (neg_exp) d.exp = -d.exp;
    while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
    return d;
}

// "NaN", "inf" or "-inf"; null for a finite value.
template <class F>
const char* non_finite_text(F v) noexcept {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nullptr;
}

template <class F>
std::string shortest_plain(F v) {
    if (const char* t = non_finite_text(v)) return t;
    // The layout is always plain decimal (digits padded with zeros, never an
    // exponent).
    const ShortestDigits sd = shortest_digits_of(v);
    std::string out;
    if (sd.neg) out += '-';
    const std::string digits(sd.digits, static_cast<std::size_t>(sd.n));
    const int exp = sd.exp;
    if (digits == "0") return out + "0";
    const int n = sd.n;
    // The first digit stands at 10^exp, so -exp - 1 zeros follow the point: digits 125 with exp -3
    // give "0.", "00" and "125".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        // An integer, padded to the units place: digits 15 with exp 3 get 3 + 1 - 2 = 2 zeros and
        // read 1500.
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
    } else {
        // The point falls after the first exp + 1 digits: 12345 with exp 2 reads 123.45.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1), std::string::npos);
    }
    return out;
}

}  // namespace

// Floats keep their own overload: 0.1f has the single digit 1 here, while widened to double it
// would print as 0.10000000149011612.
ShortestDigits shortest_digits(float v) noexcept { return shortest_digits_of(v); }
ShortestDigits shortest_digits(double v) noexcept { return shortest_digits_of(v); }

std::string format_float(float v) { return shortest_plain(v); }
std::string format_float(double v) { return shortest_plain(v); }

std::string format_scientific(double v) {
    if (const char* t = non_finite_text(v)) return t;
    const ShortestDigits sd = shortest_digits_of(v);
    std::string out;
    if (sd.neg) out += '-';
    out += sd.digits[0];
    if (sd.n > 1) {
        out += '.';
        out.append(sd.digits + 1, static_cast<std::size_t>(sd.n - 1));
    }
    out += 'e';
    out += std::to_string(sd.exp);
    return out;
}

std::string format_fixed(double v, int decimals) {
    if (const char* t = non_finite_text(v)) return t;
    if (decimals < 0) decimals = 0;
    // The integer part of a double has at most 309 digits, so with a sign, the point and 300
    // decimals the text needs at most 611 characters and fits the buffer.
    if (decimals > 300) decimals = 300;
    char buf[1024];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc{}) return "?";
    return std::string(buf, r.ptr);
}

std::string format_debug(std::string_view s) {
    std::string out = "\"";
    // Unsigned bytes keep values from 0x80 up out of the control-character test, so UTF-8 text
    // passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char b[16];
                    std::snprintf(b, sizeof b, "\\u{%x}", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void format_value(std::string& out, const FormatSpec& fmt_spec, std::string_view s) {
    if (fmt_spec.debug)
        out += format_debug(s);
    else
        out += s;
}
void format_value(std::string& out, const FormatSpec&, bool v) { out += v ? "true" : "false"; }
void format_value(std::string& out, const FormatSpec& fmt_spec, float v) {
    out += fmt_spec.precision >= 0 ? format_fixed(v, fmt_spec.precision) : format_float(v);
}
void format_value(std::string& out, const FormatSpec& fmt_spec, double v) {
    out += fmt_spec.precision >= 0 ? format_fixed(v, fmt_spec.precision) : format_float(v);
}
void format_value(std::string& out, const FormatSpec&, unsigned long long v) { out += std::to_string(v); }
void format_value(std::string& out, const FormatSpec&, long long v) { out += std::to_string(v); }

namespace detail {

void format_impl(std::string& out, std::string_view p, const void* const* args, const FormatThunk* thunks,
                 std::size_t n) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        // Doubled braces are tested before placeholders, so "{{}}" yields "{}" and uses up no
        // argument.
        if (c == '{' && i + 1 < p.size() && p[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (c == '}' && i + 1 < p.size() && p[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        std::size_t close = p.find('}', i);
        // With no closing brace left, the rest of the pattern is copied as it stands.
        if (close == std::string_view::npos) {
            out.append(p.substr(i));
            return;
        }
        std::string_view body = p.substr(i + 1, close - i - 1);
        FormatSpec fmt_spec;
        if (!body.empty() && body.front() == ':') {
            body.remove_prefix(1);
            // The '?' comes off the end first, so ":.3?" sets both debug and precision 3.
            if (!body.empty() && body.back() == '?') {
                fmt_spec.debug = true;
                body.remove_suffix(1);
            }
            if (!body.empty() && body.front() == '.') {
                int d = 0;
                for (char ch : body.substr(1))
                    if (ch >= '0' && ch <= '9') d = d * 10 + (ch - '0');
                fmt_spec.precision = d;
            }
        }
        if (next < n)
            thunks[next](out, fmt_spec, args[next]);
        else
            out.append(p.substr(i, close - i + 1));
        // Placeholders past the last argument are copied literally, and arguments past the last
        // placeholder are ignored.
        ++next;
        i = close;
    }
}

}  // namespace detail
}  // namespace quorvel
