/*
 * Writes JSON text, builds JSON values in memory and reads JSON text piece by piece. JsonWriter
 * appends to one string, with a flag per open container and a pending-key flag deciding where
 * commas and indents go; in Value layout it hands its calls to a JsonValueBuilder instead.
 * JsonReader moves one position through the text: callers peek, enter a container, then alternate
 * steps and reads until the step reports the end. Its first failure is kept with its offset, and
 * the later ones are dropped.
 */
#include "json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "../format.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// The longest text float_text writes: a sign, 17 digits, a point and a
// four-character exponent, or a plain number of as many characters.
constexpr std::size_t kMaxFloatText = 32;

// Writes v at p and returns the end: plain notation for decimal exponents
// in [lo, hi], scientific otherwise, null when not finite.
template <class F>
char* float_text(char* p, F v, int lo, int hi) {
    // JSON has no spelling for NaN or the infinities. Reading such a null back as a number fails,
    // since the float readers accept number text and nothing else.
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // Zero's shortest digits are "0" at exponent 0, always plain.
    if (v == 0) {
        // Negative zero compares equal to zero, so the sign bit is asked directly to keep "-0.0"
        // apart from "0.0".
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    // The digits stand for a number with its point after the first digit, times ten to the power
    // e; n is how many there are.
    const ShortestDigits d = shortest_digits(v);
    if (d.neg) *p++ = '-';
    const int e = d.exp;
    const int n = d.n;
    if (e >= lo && e <= hi) {
        if (e < 0) {
            *p++ = '0';
            *p++ = '.';
            // The point lies before all digits: digits 25 with e = -3 give two zeros after the
            // point, "0.0025".
            for (int k = 0; k < -e - 1; ++k) *p++ = '0';
            std::memcpy(p, d.digits, static_cast<std::size_t>(n));
            p += n;
        } else if (n > e + 1) {
            // The point falls among the digits: 12345 with e = 2 splits after e + 1 = 3 digits
            // into "123.45".
            std::memcpy(p, d.digits, static_cast<std::size_t>(e + 1));
            p += e + 1;
            *p++ = '.';
            std::memcpy(p, d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
            p += n - e - 1;
        } else {
            // All digits lie before the point, and zeros fill up to it: 12 with e = 3 gives
            // "1200.0". The closing ".0" keeps the text a float for a reader that tells integers
            // apart.
            std::memcpy(p, d.digits, static_cast<std::size_t>(n));
            p += n;
            for (int k = n; k < e + 1; ++k) *p++ = '0';
            *p++ = '.';
            *p++ = '0';
        }
    } else {
        *p++ = d.digits[0];
        // A single digit takes no point, so 1e20 is written "1e+20"; the exponent carries its sign
        // in either direction.
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, d.digits + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = e < 0 ? '-' : '+';
        p = std::to_chars(p, p + 8, e < 0 ? -e : e).ptr;
    }
    return p;
}

// The exponents each width writes in plain notation.
constexpr int kPlainLow[2] = {-6, -5}, kPlainHigh[2] = {12, 15};

template <class F>
char* json_float_text(char* p, F v) {
    // Index 1 holds the limits for double and index 0 those for float. Ten to the 13th is thus
    // "1e+13" as a float but "10000000000000.0" as a double.
    constexpr int wide = std::is_same_v<F, double> ? 1 : 0;
    return float_text(p, v, kPlainLow[wide], kPlainHigh[wide]);
}

template <class F>
void append_float_text(std::string& out, F v) {
    char buf[kMaxFloatText];
    out.append(buf, json_float_text(buf, v));
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an out-of-range number text is too large (rather than too small):
// its first significant digit stands at a positive power of ten.
bool magnitude_overflows(std::string_view t) {
    // Needed because from_chars reports too large and too small with the same error code. The text
    // must be a number lex_number has accepted, so no syntax is checked again here.
    std::size_t i = t.front() == '-' ? 1 : 0;
    long long lead = 0;  // digits before the point, leading zeros dropped
    bool seen_nonzero = false;
    long long frac_zeros = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
        if (t[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++lead;
    }
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && is_digit(t[i]); ++i) {
            // Once a nonzero digit has been seen, further fraction digits cannot change the
            // magnitude; before that, each zero moves the first significant digit one place down.
            if (seen_nonzero) continue;
            if (t[i] != '0') seen_nonzero = true;
            else ++frac_zeros;
        }
    }
    long long x = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
        // The cap keeps an exponent of any length from overflowing x, and is still far beyond what
        // either float width can hold.
        for (; i < t.size(); ++i) x = std::min<long long>(x * 10 + (t[i] - '0'), 1'000'000'000);
        if (neg) x = -x;
    }
    // For "1e999" the sum is 999 + 1, positive, so too large. For "0.001e-400" it is -400 - 2,
    // negative, so too small.
    return (lead > 0 ? x + lead : x - frac_zeros) > 0;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which lex_escape ensures. The lead
// byte carries the top bits and each following byte six more: 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Integers beyond 64 bits were lexed as floats and are therefore described as floating point, in
// the writer's own notation and not in that of the input.
std::string describe_number(const JsonNumber& n) {
    std::string out;
    switch (n.kind) {
        case JsonNumber::Kind::UInt: out = "integer `" + std::to_string(n.u); break;
        case JsonNumber::Kind::NegInt: out = "integer `" + std::to_string(n.i); break;
        case JsonNumber::Kind::Float:
            out = "floating point `";
            append_json_float(out, n.f);
            break;
    }
    out += '`';
    return out;
}

}  // namespace

// The two widths must stay separate overloads: 0.1f is written "0.1", while the same value widened
// to double would need many more digits.
void append_json_float(std::string& out, float v) { append_float_text(out, v); }
void append_json_float(std::string& out, double v) { append_float_text(out, v); }

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the bytes not copied yet. Plain stretches are appended in one piece, when a byte
    // needing an escape or the end is reached.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up pass through unchanged, and whether they form valid UTF-8 is not
        // checked here.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// Writer.

// The texts of recently written numbers by their bits and width, so that a
// value met again (tables and boxes repeat many) is copied, not formatted.
// A slot holds the last value hashed to it.
struct JsonWriter::NumberTexts {
    struct Slot {
        std::uint64_t bits = 0;
        std::uint8_t len = 0;  // 0: empty
        bool wide = false;
        char text[kMaxFloatText];
    };
    // Tied to the shift by 56 in write(), which leaves the top 8 of 64 bits as the index. Changing
    // one requires changing the other.
    static constexpr std::size_t kSlots = 256;
    Slot slots[kSlots];

    // Writes v at p and returns the end of the text. The caller provides kMaxFloatText bytes of
    // room, whether the text comes from a slot or is formatted.
    template <class F>
    char* write(char* p, F v) {
        constexpr bool wide = std::is_same_v<F, double>;
        std::uint64_t bits;
        // Keyed by bits and not by value, so 0.0 and -0.0 keep separate texts and a NaN can match
        // itself.
        if constexpr (wide) bits = std::bit_cast<std::uint64_t>(v);
        else bits = std::bit_cast<std::uint32_t>(v);
        Slot& s = slots[(bits * 0x9E3779B97F4A7C15ULL) >> 56];
        // The length test matters for zero: an unused slot holds bits 0, which are also those of
        // 0.0f, and would otherwise yield an empty text. The width test separates a float from a
        // double with the same low bits.
        if (s.len != 0 && s.bits == bits && s.wide == wide) {
            std::memcpy(p, s.text, s.len);
            return p + s.len;
        }
        char* const end = json_float_text(p, v);
        s.bits = bits;
        s.wide = wide;
        s.len = static_cast<std::uint8_t>(end - p);
        std::memcpy(s.text, p, s.len);
        return end;
    }
};

JsonWriter::JsonWriter(Layout layout, std::size_t reserve) : layout_(layout) {
    // From here on a non-null value_ is what tells the other methods to build a value instead of
    // text.
    if (layout == Layout::Value) value_ = std::make_unique<JsonValueBuilder>();
    else out_.reserve(reserve);
}
// Defaulted here, where NumberTexts is a complete type, because deleting it through its smart
// pointer needs the full definition. The same holds for the moves below.
JsonWriter::~JsonWriter() = default;
JsonWriter::JsonWriter(JsonWriter&&) noexcept = default;
JsonWriter& JsonWriter::operator=(JsonWriter&&) noexcept = default;

// In the text layouts there is no builder, and the result is a default JsonValue.
JsonValue JsonWriter::take_value() { return value_ ? value_->take() : JsonValue(); }

void JsonWriter::indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

// Runs before each member of the innermost open container, so one must be open. The flag it sets
// is also what makes the closing bracket go on its own line.
void JsonWriter::separate() {
    std::uint8_t& has = has_members_.back();
    if (has) out_.push_back(',');
    has = 1;
    if (layout_ == Layout::Pretty) indent(has_members_.size());
}

void JsonWriter::before_value() {
    // key() has already placed the comma and the indent for this member, so its value follows
    // directly. A value at the root has no container and needs no separator either.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_members_.empty()) separate();
}

void JsonWriter::begin_object() {
    if (value_) return value_->begin_object();
    // Must run before the new flag is pushed, since the comma belongs to the enclosing container.
    before_value();
    out_.push_back('{');
    has_members_.push_back(0);
}

void JsonWriter::end_object() {
    if (value_) return value_->end_object();
    const bool had = has_members_.back() != 0;
    has_members_.pop_back();
    // Indented after the pop, so the bracket lines up with the parent's members. An empty object
    // stays "{}" on one line.
    if (had && layout_ == Layout::Pretty) indent(has_members_.size());
    out_.push_back('}');
}

void JsonWriter::begin_array() {
    if (value_) return value_->begin_array();
    before_value();
    out_.push_back('[');
    has_members_.push_back(0);
}

void JsonWriter::end_array() {
    if (value_) return value_->end_array();
    const bool had = has_members_.back() != 0;
    has_members_.pop_back();
    if (had && layout_ == Layout::Pretty) indent(has_members_.size());
    out_.push_back(']');
}

// Makes a writer for a stretch of elements of the container open here, to be joined later by
// append_elements. A container must be open, and `first` belongs to the stretch that starts it:
// with two stretches, "1,2" and ",3" join to "1,2,3".
JsonWriter JsonWriter::continuation(bool first, std::string buffer) const {
    JsonWriter w(layout_);
    // The old buffer is taken over for its capacity alone, when it has more than the new writer;
    // its text is dropped.
    if (buffer.capacity() > w.out_.capacity()) {
        w.out_ = std::move(buffer);
        w.out_.clear();
    }
    w.has_members_.assign(has_members_.size(), 1);
    w.has_members_.back() = first ? 0 : 1;
    return w;
}

void JsonWriter::append_elements(std::span<const std::string> parts) {
    // Start offset of each part in the final text: with 10 bytes written and parts of 3, 0 and 4,
    // the offsets are 10, 13, 13 and 17.
    std::vector<std::size_t> at(parts.size() + 1, out_.size());
    for (std::size_t i = 0; i < parts.size(); ++i) at[i + 1] = at[i] + parts[i].size();
    // With nothing to add, the member flag must stay as it was, or an empty array would get a
    // comma or an indent it should not have.
    if (at.back() == out_.size()) return;
    // One growth with room for the closing text that usually follows, so the
    // whole text is not copied again at its end; the parts are then copied
    // into place in parallel (each to its own range), which also spreads the
    // first touch of the new pages over the threads.
    out_.reserve(at.back() + 4096);
    // The old text survives the resize, and the new bytes are not zeroed first. The ranges do not
    // overlap, so the copies need no lock.
    out_.resize_and_overwrite(at.back(), [&](char* dst, std::size_t n) {
        parallel_each(parts.size(), [&](std::size_t i) { std::memcpy(dst + at[i], parts[i].data(), parts[i].size()); });
        return n;
    });
    has_members_.back() = 1;
}

void JsonWriter::reserve_text(std::size_t bytes) {
    if (value_ || bytes <= out_.capacity()) return;
    // Only a reservation: room that cannot be had leaves the text to grow
    // as it would have without it.
    try {
        out_.reserve(bytes);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

void JsonWriter::key(std::string_view k) {
    if (value_) return value_->key(k);
    // Called directly and not through before_value(), because the key itself is the member that
    // needs the comma. Exactly one value must follow, which clears after_key_.
    separate();
    append_json_string(out_, k);
    out_.push_back(':');
    if (layout_ == Layout::Pretty) out_.push_back(' ');
    after_key_ = true;
}

void JsonWriter::null() {
    if (value_) return value_->null();
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
    if (value_) return value_->boolean(v);
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::uint(std::uint64_t v) {
    if (value_) return value_->uint(v);
    before_value();
    // 24 characters are enough: the largest unsigned 64-bit value has 20 digits.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::integer(std::int64_t v) {
    // Nonnegative values share the path of unsigned ones, so 5 gives the same result from either
    // call.
    if (v >= 0) return uint(static_cast<std::uint64_t>(v));
    // A JsonValue has no kind for negative integers, so in Value layout -5 is held as a float and
    // later printed "-5.0"; the text layouts print "-5".
    if (value_) return value_->number(static_cast<double>(v));
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::number(float v) {
    if (value_) return value_->number(v);
    before_value();
    append_json_float(out_, v);
}

void JsonWriter::number(double v) {
    if (value_) return value_->number(v);
    before_value();
    append_json_float(out_, v);
}

template <class F>
void JsonWriter::numbers_of(std::span<const F> v) {
    // The general path serves the builder, which has no text, and the empty array, which must not
    // be marked as having members.
    if (value_ || v.empty()) {
        begin_array();
        for (F x : v) number(x);
        end_array();
        return;
    }
    begin_array();
    // Each element as separate() and number() write it, all in one growth.
    const bool pretty = layout_ == Layout::Pretty;
    // Taken after begin_array(), so the depth already counts this array: in a root array each
    // element is indented by 2.
    const std::size_t spaces = pretty ? 2 * has_members_.size() : 0;
    // An upper bound per element: a comma, in pretty layout a newline and the indent, and the
    // longest number text. At depth 1 in pretty layout that is 1 + 1 + 2 + 32 = 36 bytes.
    const std::size_t room = v.size() * (1 + (pretty ? 1 + spaces : 0) + kMaxFloatText);
    const std::size_t at = out_.size();
    // Made at the first array that needs it and kept for later ones, so values repeated across
    // arrays are found as well.
    if (!number_texts_) number_texts_ = std::make_unique<NumberTexts>();
    NumberTexts& texts = *number_texts_;
    out_.resize_and_overwrite(at + room, [&](char* text, std::size_t) {
        char* p = text + at;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) *p++ = ',';
            if (pretty) {
                *p++ = '\n';
                std::memset(p, ' ', spaces);
                p += spaces;
            }
            p = texts.write(p, v[i]);
        }
        // The length actually written, which cuts off the unused part of the room.
        return static_cast<std::size_t>(p - text);
    });
    // Set by hand since separate() was bypassed; end_array() reads it to put the bracket on its
    // own line.
    has_members_.back() = 1;
    end_array();
}

void JsonWriter::numbers(std::span<const float> v) { numbers_of(v); }
void JsonWriter::numbers(std::span<const double> v) { numbers_of(v); }

void JsonWriter::string(std::string_view s) {
    if (value_) return value_->string(s);
    before_value();
    append_json_string(out_, s);
}

// ---------------------------------------------------------------------------
// Reader: positions and errors.

int JsonReader::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // The cast keeps bytes from 0x80 up positive. Without it, byte 0xFF could be taken for the -1
    // that marks the end.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// To be called once the root value has been read. The step past the extra character makes it the
// reported column: in "1 x" the offset is 3, and so is the column.
bool JsonReader::finish() {
    if (peek() < 0) return true;
    ++pos_;
    return fail("trailing characters");
}

// Later calls change nothing, so an outer caller that fails in turn cannot hide the first cause.
// The false result lets callers return the call directly.
bool JsonReader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        error_offset_ = pos_;
    }
    return false;
}

bool JsonReader::fail_here(std::string message, const char* eof_message) {
    if (pos_ >= text_.size()) return fail(eof_message);
    ++pos_;
    return fail(std::move(message));
}

// Counts the newlines before the error offset, so lines start at 1. The text is scanned here, on
// request, and parsing keeps no line counter.
std::size_t JsonReader::error_line() const noexcept {
    return 1 + static_cast<std::size_t>(
                   std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(error_offset_), '\n'));
}

std::size_t JsonReader::error_column() const noexcept {
    const std::size_t nl = text_.substr(0, error_offset_).rfind('\n');
    return nl == std::string_view::npos ? error_offset_ : error_offset_ - nl - 1;
}

std::string JsonReader::error_text() const {
    return format("{} at line {} column {}", message_, error_line(), error_column());
}

// Reads past the value it describes, so the error offset lies behind a scalar. Of an array or
// object just the opening bracket is taken, and depth_ stays unchanged because the parse ends in
// failure.
bool JsonReader::describe_value(std::string& found) {
    const int c = peek();
    if (c < 0) return fail("EOF while parsing a value");
    switch (c) {
        case 'n':
            if (!lex_literal("null")) return false;
            found = "null";
            return true;
        case 't':
        case 'f':
            if (!lex_literal(c == 't' ? "true" : "false")) return false;
            found = c == 't' ? "boolean `true`" : "boolean `false`";
            return true;
        case '"': {
            std::string_view s;
            if (!lex_string(s)) return false;
            found = "string \"";
            found += s;
            found += '"';
            return true;
        }
        case '[':
            ++pos_;
            found = "sequence";
            return true;
        case '{':
            ++pos_;
            found = "map";
            return true;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                JsonNumber n;
                if (!lex_number(n)) return false;
                found = describe_number(n);
                return true;
            }
            ++pos_;
            return fail("expected value");
    }
}

bool JsonReader::invalid_type(std::string_view expected) {
    std::string found;
    // A value that is malformed in itself has already recorded its syntax error, which takes
    // precedence over the type error.
    if (!describe_value(found)) return false;
    return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonReader::invalid_number_value(const JsonNumber& n, std::string_view expected) {
    return fail("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

bool JsonReader::invalid_number_type(const JsonNumber& n, std::string_view expected) {
    return fail("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// Reader: containers.

bool JsonReader::enter() {
    // Bounds the recursion of skip_value() and of callers that recurse per level. The matching
    // decrement is made where a closing bracket is consumed.
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
}

bool JsonReader::enter_array() {
    ++pos_;
    return enter();
}

bool JsonReader::enter_object() {
    ++pos_;
    return enter();
}

// The caller starts with first = true and reads exactly one element after each Value. On Value the
// position is at the element, which is not checked here; on End the bracket is consumed and the
// depth restored.
JsonReader::Step JsonReader::array_step(bool& first) {
    int c = peek();
    if (first) {
        first = false;
        if (c != ']') {
            if (c < 0) return fail("EOF while parsing a list"), Step::Error;
            return Step::Value;
        }
    } else if (c == ',') {
        ++pos_;
        c = peek();
        // Steps past the bracket before failing, so that the error points at it.
        if (c == ']') return ++pos_, fail("trailing comma"), Step::Error;
        if (c < 0) return fail("EOF while parsing a value"), Step::Error;
        return Step::Value;
    } else if (c != ']') {
        if (c < 0) return fail("EOF while parsing a list"), Step::Error;
        return ++pos_, fail("expected `,` or `]`"), Step::Error;
    }
    ++pos_;
    --depth_;
    return Step::End;
}

// A character that could start another value gets the message about key types: "{1:2}" reports
// "key must be a string", while "{x" reports the missing quote.
bool JsonReader::key_error(int c) {
    ++pos_;
    const bool other_value = c == '-' || is_digit(static_cast<char>(c)) || c == '{' || c == '[' || c == 't' ||
                             c == 'f' || c == 'n';
    return fail(other_value ? "key must be a string" : "expected `\"`");
}

// On Value, key is set, the colon is consumed and the value comes next. A key containing escapes
// lives in scratch_, so it must be compared or copied before another escaped string is read.
JsonReader::Step JsonReader::object_step(bool& first, std::string_view& key) {
    int c = peek();
    if (first) {
        first = false;
        if (c == '}') {
            ++pos_;
            --depth_;
            return Step::End;
        }
    } else if (c == ',') {
        ++pos_;
        c = peek();
        if (c == '}') return ++pos_, fail("trailing comma"), Step::Error;
    } else if (c == '}') {
        ++pos_;
        --depth_;
        return Step::End;
    } else {
        if (c < 0) return fail("EOF while parsing an object"), Step::Error;
        return ++pos_, fail("expected `,` or `}`"), Step::Error;
    }
    if (c != '"') {
        if (c < 0) return fail("EOF while parsing an object"), Step::Error;
        return key_error(c), Step::Error;
    }
    if (!lex_string(key)) return Step::Error;
    c = peek();
    if (c == ':') {
        ++pos_;
        return Step::Value;
    }
    if (c < 0) return fail("EOF while parsing an object"), Step::Error;
    return ++pos_, fail("expected `:`"), Step::Error;
}

// For arrays of known length, called after the last expected element in place of array_step(). A
// comma followed by anything but the bracket means there are too many elements.
bool JsonReader::close_fixed_array() {
    const int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return true;
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return ++pos_, fail("trailing comma");
        return fail("trailing characters");
    }
    if (c < 0) return fail("EOF while parsing a list");
    ++pos_;
    return fail("expected `,` or `]`");
}

// ---------------------------------------------------------------------------
// Reader: scalars.

bool JsonReader::lex_literal(std::string_view word) {
    // Compares letter by letter, so the error points at the first wrong one. What follows the word
    // is left to the next step: "nullx" passes here and fails there.
    for (char ch : word) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_++] != ch) return fail("expected ident");
    }
    return true;
}

// The position must be at a minus sign or a digit. One pass checks the grammar and gathers the
// integer value; the text is kept so that a float can be converted from it afterwards.
bool JsonReader::lex_number(JsonNumber& n) {
    const char* s = text_.data();
    const std::size_t end = text_.size();
    const std::size_t start = pos_;
    const bool neg = s[pos_] == '-';
    if (neg) ++pos_;
    if (pos_ >= end) return fail("EOF while parsing a value");
    std::uint64_t mag = 0;
    bool overflow = false;
    bool is_float = false;
    if (s[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" are
        // accepted.
        if (pos_ < end && is_digit(s[pos_])) return ++pos_, fail("invalid number");
    } else if (is_digit(s[pos_])) {
        for (; pos_ < end && is_digit(s[pos_]); ++pos_) {
            const auto d = static_cast<std::uint64_t>(s[pos_] - '0');
            // Tests mag * 10 + d against the maximum without computing it. For the maximum
            // 18446744073709551615, a last digit 5 still fits and 6 overflows. The scan goes on
            // after that, as the whole text is needed for the float.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else mag = mag * 10 + d;
        }
    } else {
        return ++pos_, fail("invalid number");
    }
    // Requires at least one digit after the point and after the exponent mark, so "1." and "1e"
    // fail.
    auto digits = [&]() {
        if (pos_ >= end) return fail("EOF while parsing a value");
        if (!is_digit(s[pos_])) return ++pos_, fail("invalid number");
        while (pos_ < end && is_digit(s[pos_])) ++pos_;
        return true;
    };
    if (pos_ < end && s[pos_] == '.') {
        ++pos_;
        is_float = true;
        if (!digits()) return false;
    }
    if (pos_ < end && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        is_float = true;
        if (pos_ < end && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
        if (!digits()) return false;
    }
    n.text = text_.substr(start, pos_ - start);
    if (!is_float && !overflow) {
        if (!neg) {
            n.kind = JsonNumber::Kind::UInt;
            n.u = mag;
            return true;
        }
        constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
        // "-0" is kept out because an integer cannot hold its sign. The lowest value is set
        // directly, since its magnitude 2^63 does not fit a signed 64-bit integer before negation.
        if (mag != 0 && mag <= kMinMag) {
            n.kind = JsonNumber::Kind::NegInt;
            n.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
            return true;
        }
    }
    // Fractions, exponents, -0 and integers beyond 64 bits read as floats.
    n.kind = JsonNumber::Kind::Float;
    const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
    // Too large is an error, too small becomes a zero with the sign of the text.
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude_overflows(n.text)) return fail("number out of range");
        n.f = neg ? -0.0 : 0.0;
    }
    return true;
}

// Checks one multi-byte sequence and moves behind it. Lead bytes below 0xC2 are stray continuation
// bytes or overlong forms. The narrowed range of the second byte refuses overlong forms after 0xE0
// and 0xF0, and code points above 0x10FFFF after 0xF4.
bool JsonReader::check_utf8() {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t end = text_.size();
    const unsigned char c = s[pos_];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return ++pos_, fail("invalid unicode code point");
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (pos_ + k >= end) return pos_ = end, fail("EOF while parsing a string");
        const unsigned char b = s[pos_ + k];
        const unsigned char blo = k == 1 ? lo : 0x80, bhi = k == 1 ? hi : 0xBF;
        // Moves just past the offending byte, so the reported column, counted in bytes, is that
        // byte's.
        if (b < blo || b > bhi) return pos_ += k + 1, fail("invalid unicode code point");
    }
    pos_ += len;
    return true;
}

bool JsonReader::lex_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        const char c = text_[pos_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail(c == '"' ? "unexpected end of hex escape" : "invalid escape");
        cp = cp * 16 + d;
    }
    return true;
}

// Called with the position just after the backslash; appends the decoded character to scratch_ as
// UTF-8.
bool JsonReader::lex_escape() {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!lex_hex4(cp)) return false;
    // A trailing surrogate may appear only as the second half of a pair.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate needs another escape behind it. This test also covers a lone
        // backslash at the very end, so the next one can read the character after it.
        if (pos_ >= text_.size() || (text_[pos_] == '\\' && pos_ + 1 >= text_.size()))
            return pos_ = text_.size(), fail("EOF while parsing a string");
        if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return pos_ += text_[pos_] == '\\' ? 2 : 1, fail("lone leading surrogate in hex escape");
        pos_ += 2;
        std::uint32_t low = 0;
        if (!lex_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return true;
}

// Without escapes, out points into the input and nothing is copied. With escapes, it points into
// scratch_, which the next escaped string overwrites, so a caller that keeps the string must copy
// it.
bool JsonReader::lex_string(std::string_view& out) {
    const char* s = text_.data();
    const std::size_t end = text_.size();
    ++pos_;  // opening quote
    const std::size_t start = pos_;
    // Start of the stretch not yet moved to scratch_; it matters only once an escape has been
    // seen.
    std::size_t run = pos_;
    bool escaped = false;
    for (;;) {
        while (pos_ < end) {
            const auto c = static_cast<unsigned char>(s[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        if (pos_ >= end) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s[pos_]);
        if (c == '"') {
            if (escaped) {
                scratch_.append(s + run, pos_ - run);
                out = scratch_;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return true;
        }
        // A valid sequence stays part of the current stretch and is copied with it.
        if (c >= 0x80) {
            if (!check_utf8()) return false;
            continue;
        }
        if (c < 0x20) return ++pos_, fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (!escaped) {
            escaped = true;
            scratch_.clear();
        }
        // For a\nb this moves "a" across, lex_escape() adds the newline, and "b" follows at the
        // closing quote.
        scratch_.append(s + run, pos_ - run);
        ++pos_;  // backslash
        if (!lex_escape()) return false;
        run = pos_;
    }
}

bool JsonReader::read_unit() {
    if (peek() == 'n') return lex_literal("null");
    return invalid_type("unit");
}

// False means either that no null is here, with no failure recorded, or that a word starting with
// n was misspelled, with one. The caller has to tell the two apart.
bool JsonReader::take_null() {
    if (peek() != 'n') return false;
    return lex_literal("null");
}

bool JsonReader::read_bool(bool& v) {
    const int c = peek();
    if (c == 't' || c == 'f') {
        v = c == 't';
        return lex_literal(v ? "true" : "false");
    }
    return invalid_type("a boolean");
}

bool JsonReader::read_number(JsonNumber& n, std::string_view expected) {
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return lex_number(n);
    return invalid_type(expected);
}

// With max = 255, 300 and -1 are invalid values, while 1.0 is an invalid type although it is
// whole. An integer beyond 64 bits was lexed as a float and also counts as a wrong type.
bool JsonReader::read_u64(std::uint64_t& v, std::uint64_t max, std::string_view type_name) {
    JsonNumber n;
    if (!read_number(n, type_name)) return false;
    switch (n.kind) {
        case JsonNumber::Kind::UInt:
            if (n.u > max) return invalid_number_value(n, type_name);
            v = n.u;
            return true;
        case JsonNumber::Kind::NegInt: return invalid_number_value(n, type_name);
        case JsonNumber::Kind::Float: return invalid_number_type(n, type_name);
    }
    return false;
}

// Integer text is accepted too; beyond 2^53 the conversion may round.
bool JsonReader::read_f64(double& v) {
    JsonNumber n;
    if (!read_number(n, "f64")) return false;
    switch (n.kind) {
        case JsonNumber::Kind::UInt: v = static_cast<double>(n.u); break;
        case JsonNumber::Kind::NegInt: v = static_cast<double>(n.i); break;
        case JsonNumber::Kind::Float: v = n.f; break;
    }
    return true;
}

bool JsonReader::read_f32(float& v) {
    JsonNumber n;
    if (!read_number(n, "f32")) return false;
    switch (n.kind) {
        // Converted straight from the integer, which also rounds just once.
        case JsonNumber::Kind::UInt: v = static_cast<float>(n.u); return true;
        case JsonNumber::Kind::NegInt: v = static_cast<float>(n.i); return true;
        case JsonNumber::Kind::Float: break;
    }
    // Rounded once, from the text, to the 32-bit width.
    const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Reached by texts that fit a double but not a float: 1e39 fails here, while 1e-60 becomes
        // zero below.
        if (magnitude_overflows(n.text)) return invalid_number_value(n, "f32");
        v = n.text.front() == '-' ? -0.0f : 0.0f;
    }
    return true;
}

bool JsonReader::read_string(std::string& out) {
    std::string_view s;
    if (!read_string_view(s)) return false;
    out.assign(s.data(), s.size());
    return true;
}

bool JsonReader::read_string_view(std::string_view& out) {
    if (peek() == '"') return lex_string(out);
    return invalid_type("a string");
}

// Uses the same lexers and steps as reading does, so a skipped value with broken syntax still
// fails. It recurses once per nesting level, within the limit set by enter().
bool JsonReader::skip_value() {
    const int c = peek();
    switch (c) {
        case -1: return fail("EOF while parsing a value");
        case 'n': return lex_literal("null");
        case 't': return lex_literal("true");
        case 'f': return lex_literal("false");
        case '"': {
            std::string_view s;
            return lex_string(s);
        }
        case '[': {
            if (!enter_array()) return false;
            bool first = true;
            for (;;) {
                const Step st = array_step(first);
                if (st == Step::End) return true;
                if (st == Step::Error || !skip_value()) return false;
            }
        }
        case '{': {
            if (!enter_object()) return false;
            bool first = true;
            std::string_view key;
            for (;;) {
                const Step st = object_step(first, key);
                if (st == Step::End) return true;
                if (st == Step::Error || !skip_value()) return false;
            }
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                JsonNumber n;
                return lex_number(n);
            }
            ++pos_;
            return fail("expected value");
    }
}

// ---------------------------------------------------------------------------
// Values.

JsonValue JsonValue::boolean(bool v) {
    JsonValue j;
    j.kind_ = Kind::Bool;
    j.b_ = v;
    return j;
}

JsonValue JsonValue::uint(std::uint64_t v) {
    JsonValue j;
    j.kind_ = Kind::UInt;
    j.u_ = v;
    return j;
}

JsonValue JsonValue::number(double v) {
    JsonValue j;
    // A non-finite number leaves the value as it was default-constructed, without the Float kind.
    if (!std::isfinite(v)) return j;
    j.kind_ = Kind::Float;
    j.f_ = v;
    return j;
}

JsonValue JsonValue::string(std::string v) {
    JsonValue j;
    j.kind_ = Kind::String;
    j.s_ = std::move(v);
    return j;
}

JsonValue JsonValue::array() {
    JsonValue j;
    j.kind_ = Kind::Array;
    return j;
}

JsonValue JsonValue::object() {
    JsonValue j;
    j.kind_ = Kind::Object;
    return j;
}

void JsonValue::push(JsonValue v) { elements_.push_back(std::move(v)); }

void JsonValue::set(std::string key, JsonValue v) {
    // members_ is kept sorted by key, so an object is written in key order whatever the order of
    // the calls. Setting an existing key replaces its value, so no key appears twice.
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const auto& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) it->second = std::move(v);
    else members_.emplace(it, std::move(key), std::move(v));
}

// Replays the value as calls on the writer, so layout, commas and number texts follow the same
// rules as direct writing. Each nesting level takes one level of recursion.
void JsonValue::write(JsonWriter& w) const {
    switch (kind_) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.boolean(b_); break;
        case Kind::UInt: w.uint(u_); break;
        case Kind::Float: w.number(f_); break;
        case Kind::String: w.string(s_); break;
        case Kind::Array:
            w.begin_array();
            for (const JsonValue& e : elements_) e.write(w);
            w.end_array();
            break;
        case Kind::Object:
            w.begin_object();
            for (const auto& [k, v] : members_) {
                w.key(k);
                v.write(w);
            }
            w.end_object();
            break;
    }
}

void JsonValueBuilder::open(JsonValue v) {
    // The pending key is the one under which this container will go into its parent, so it waits
    // on the stack while the members use key_ for their own.
    stack_.push_back({std::move(v), std::move(key_)});
    key_.clear();
}

void JsonValueBuilder::close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    // Put back so that put() files the finished container under its own key: key "a", an opened
    // array, 1 and a close give {"a": [1]}.
    key_ = std::move(top.key);
    put(std::move(top.value));
}

void JsonValueBuilder::put(JsonValue v) {
    // With no container open the value becomes the root, replacing an earlier one.
    if (stack_.empty()) {
        root_ = std::move(v);
    } else if (stack_.back().value.kind() == JsonValue::Kind::Array) {
        stack_.back().value.push(std::move(v));
    } else {
        stack_.back().value.set(std::move(key_), std::move(v));
    }
    // A moved-from string has no defined content, so it is cleared before the next key.
    key_.clear();
}

std::string JsonValue::pretty() const {
    JsonWriter w(JsonWriter::Layout::Pretty);
    write(w);
    return w.take();
}

std::string JsonValue::compact() const {
    JsonWriter w(JsonWriter::Layout::Compact);
    write(w);
    return w.take();
}

}  // namespace quorvel
