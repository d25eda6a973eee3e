/*
 * Appends the Python spelling of a value to a string, keeping what it already holds. Both float
 * widths share one template, which takes the shortest digits and a decimal exponent and then only
 * places the point; strings are escaped byte by byte.
 */
#include "python/support/literal.hpp"

#include <cmath>
#include <cstdio>

#include "core/format.hpp"

namespace qpy {

void append_literal(std::string& out, bool v) { out += v ? "True" : "False"; }

void append_literal(std::string& out, long long v) { out += std::to_string(v); }

void append_literal(std::string& out, unsigned long long v) { out += std::to_string(v); }

namespace {

template <class F>
void append_float(std::string& out, F v) {
    // NaN and the infinities have no digits to lay out, so they leave first.
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const quorvel::ShortestDigits d = quorvel::shortest_digits(v);
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.n));
    if (d.neg) out += '-';
    // repr switches to an exponent when the leading digit's power of ten is
    // below -4 or above 15.
    if (d.exp < -4 || d.exp > 15) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp[16];  // room for any int exponent, so the text is never cut
        std::snprintf(exp, sizeof exp, "e%c%02d", d.exp < 0 ? '-' : '+', d.exp < 0 ? -d.exp : d.exp);
        out += exp;
        return;
    }
    if (d.exp < 0) {
        out += "0.";
        // Digits 15 with exponent -4 get three zeros after the point: 0.00015.
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += digits;
        return;
    }
    // Digits before the point: 15 with exponent 3 has four, so two zeros and ".0" follow (1500.0);
    // with exponent 0 it splits into 1.5.
    const auto whole = static_cast<std::size_t>(d.exp) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
    }
}

}  // namespace

void append_literal(std::string& out, double v) { append_float(out, v); }
void append_literal(std::string& out, float v) { append_float(out, v); }

void append_literal(std::string& out, std::string_view v) {
    const bool has_single = v.find('\'') != std::string_view::npos;
    const bool has_double = v.find('"') != std::string_view::npos;
    // Text holding both kinds of quote stays single-quoted, and only its single quotes are
    // escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (const char c : v) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be escaped as
        // control characters; unsigned, they pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            // Backslash, x, two hex digits and the terminator fill it exactly.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    out += quote;
}

}  // namespace qpy
