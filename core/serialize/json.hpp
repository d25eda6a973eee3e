// JSON text: a single-buffer writer (pretty or compact), a pull reader over a
// byte cursor, and a small in-memory value for callers that hand JSON around
// as data.
//
// The texts reach files and users, so every form is fixed here once:
// - floats are written with the shortest digits that read back to the same
//   value at the field's own width (32-bit fields as 32-bit numbers), plain
//   when the decimal exponent e lies in -5..15 (64-bit) or -6..12 (32-bit),
//   scientific otherwise; an integral value keeps ".0"; non-finite is null;
// - pretty output indents by two spaces, one member per line, "{}" and "[]"
//   for empty containers, and no line break after the last bracket;
// - reader errors are the fixed texts below, each followed by
//   " at line L column C": L counts from 1, C is the number of bytes of that
//   line the reader had consumed when it stopped (the offending byte
//   included; 0 when it stopped right after a line break).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// Float text of a JSON number at the value's own width ("null" when not finite).
void append_json_float(std::string& out, float v);
void append_json_float(std::string& out, double v);

class JsonValue;
class JsonValueBuilder;

// Writes JSON text, or (Layout::Value) builds an in-memory JsonValue from the
// same calls, so one emitter per record gives both forms.
class JsonWriter {
public:
    enum class Layout : std::uint8_t { Pretty, Compact, Value };

    explicit JsonWriter(Layout layout = Layout::Pretty, std::size_t reserve = 128);
    ~JsonWriter();
    JsonWriter(JsonWriter&&) noexcept;
    JsonWriter& operator=(JsonWriter&&) noexcept;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member key inside an object; the member's value follows.
    void key(std::string_view k);

    void null();
    void boolean(bool v);
    void uint(std::uint64_t v);
    // A signed integer (a negative one enters an in-memory value as a float,
    // as a parsed one does).
    void integer(std::int64_t v);
    void number(float v);
    void number(double v);
    void string(std::string_view s);
    // A list of numbers: the text of begin_array, number(x) for each, and
    // end_array, written in one growth of the text.
    void numbers(std::span<const float> v);
    void numbers(std::span<const double> v);

    // A writer whose text continues this one's where it stands, inside an
    // open container and not after a key: what it writes next is the next
    // element of that container (`first`: no element precedes it), with the
    // same comma, line break and indentation this writer would give it. Text
    // layouts only. It writes into `buffer`, emptied first, whose capacity
    // take() hands back with the text.
    JsonWriter continuation(bool first, std::string buffer = {}) const;
    // Appends, in order, texts that continuations of this writer wrote as
    // elements of its innermost open container.
    void append_elements(std::span<const std::string> parts);
    bool writes_text() const noexcept { return !value_; }
    // Room for about `bytes` of text before the text grows: a long text is
    // then written without being copied as it grows (pages past its end are
    // never touched). Text layouts only; the text is the same without it.
    void reserve_text(std::size_t bytes);

    const std::string& text() const noexcept { return out_; }
    std::string take() { return std::move(out_); }
    // Layout::Value: the value the calls built (null before any call).
    JsonValue take_value();

private:
    void separate();     // comma, line break and indentation before a member or element
    void before_value();
    void indent(std::size_t depth);
    template <class F>
    void numbers_of(std::span<const F> v);

    struct NumberTexts;

    std::string out_;
    std::vector<std::uint8_t> has_members_;  // one flag per open container
    bool after_key_ = false;
    Layout layout_;
    std::unique_ptr<JsonValueBuilder> value_;  // Layout::Value only
    std::unique_ptr<NumberTexts> number_texts_;  // recent number texts, made on first use
};

// Appends `s` as a JSON string (quotes and escapes included).
void append_json_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Reader.

// A lexed JSON number: an integer when its text has no fraction or exponent
// and fits 64 bits (unsigned, or signed when negative), else a float.
struct JsonNumber {
    enum class Kind : std::uint8_t { UInt, NegInt, Float };
    Kind kind = Kind::UInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string_view text;
};

class JsonReader {
public:
    static constexpr std::size_t kMaxDepth = 127;

    explicit JsonReader(std::string_view text) noexcept : text_(text) {}

    // --- positioning --------------------------------------------------------
    // Skips whitespace (space, tab, line feed, carriage return) and returns the
    // next byte without consuming it, or -1 at the end of the text.
    int peek();
    // After the top-level value: only whitespace may follow.
    bool finish();

    // --- errors -------------------------------------------------------------
    // Every failing call records the first error and returns false.
    bool fail(std::string message);
    // Fails at the byte under the cursor (consumed), or with the EOF text.
    bool fail_here(std::string message, const char* eof_message);
    bool failed() const noexcept { return failed_; }
    const std::string& message() const noexcept { return message_; }
    std::size_t error_line() const noexcept;
    std::size_t error_column() const noexcept;
    // "message at line L column C".
    std::string error_text() const;
    QmError error() const { return QmError::serialization(error_text()); }

    // "invalid type: <found>, expected <expected>", describing (and consuming)
    // the value under the cursor.
    bool invalid_type(std::string_view expected);
    // "invalid value: <found>, expected <expected>" for a lexed number.
    bool invalid_number_value(const JsonNumber& n, std::string_view expected);
    bool invalid_number_type(const JsonNumber& n, std::string_view expected);

    // --- containers ---------------------------------------------------------
    // Consume the "[" or "{" under the cursor and count one nesting level.
    bool enter_array();
    bool enter_object();
    enum class Step : std::uint8_t { Value, End, Error };
    // Inside an array: Value when an element follows (cursor at it), End once
    // "]" is consumed. `first` is true before the first element.
    Step array_step(bool& first);
    // Inside an object: Value with the decoded key when a member follows
    // (cursor at its value, ":" consumed), End once "}" is consumed.
    Step object_step(bool& first, std::string_view& key);
    // The end of a fixed-length array form after its last element.
    bool close_fixed_array();
    std::size_t depth() const noexcept { return depth_; }

    // --- scalars ------------------------------------------------------------
    // null where a variant without data is given its content.
    bool read_unit();
    // The literal null, when the next value is one (consumed); false otherwise
    // (check failed() to tell a syntax error from another value).
    bool take_null();
    bool read_bool(bool& v);
    // Fails with an invalid-type error naming `expected` on a non-number.
    bool read_number(JsonNumber& n, std::string_view expected);
    bool read_u64(std::uint64_t& v, std::uint64_t max, std::string_view type_name);
    bool read_f64(double& v);
    bool read_f32(float& v);
    bool read_string(std::string& out);
    // The string's content: a view of the text when it has no escapes, else
    // of a scratch buffer valid until the next string is read.
    bool read_string_view(std::string_view& out);
    // Reads and drops any value.
    bool skip_value();

    std::size_t offset() const noexcept { return pos_; }

private:
    bool lex_number(JsonNumber& n);
    bool lex_literal(std::string_view word);
    bool lex_string(std::string_view& out);
    bool lex_escape();
    bool lex_hex4(std::uint32_t& cp);
    bool check_utf8();
    bool enter();
    bool key_error(int c);
    // Lexes the value under the cursor and describes it for a type error.
    bool describe_value(std::string& found);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::string scratch_;
    bool failed_ = false;
    std::string message_;
    std::size_t error_offset_ = 0;
};

// Reads one value with `read` and requires only whitespace after it.
template <class T, class F>
Result<T> read_json_text(std::string_view text, F&& read) {
    JsonReader r(text);
    T out{};
    bool ok = false;
    try {
        ok = read(r, out);
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed("json reader"));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed("json reader"));
    }
    if (ok) ok = r.finish();
    if (!ok) return fail(r.error());
    return out;
}

// ---------------------------------------------------------------------------
// In-memory values: objects keep their members sorted by key (byte-wise) and
// an inserted key replaces an earlier one; numbers are unsigned integers or
// 64-bit floats (a non-finite float becomes null).
class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, UInt, Float, String, Array, Object };

    JsonValue() = default;
    static JsonValue boolean(bool v);
    static JsonValue uint(std::uint64_t v);
    static JsonValue number(double v);
    static JsonValue string(std::string v);
    static JsonValue array();
    static JsonValue object();

    Kind kind() const noexcept { return kind_; }
    // Array: appends. Object: inserts or replaces by key.
    void push(JsonValue v);
    void set(std::string key, JsonValue v);
    const std::vector<JsonValue>& elements() const noexcept { return elements_; }
    const std::vector<std::pair<std::string, JsonValue>>& members() const noexcept { return members_; }

    void write(JsonWriter& w) const;
    std::string pretty() const;
    std::string compact() const;

    bool operator==(const JsonValue&) const = default;

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::uint64_t u_ = 0;
    double f_ = 0.0;
    std::string s_;
    std::vector<JsonValue> elements_;
    std::vector<std::pair<std::string, JsonValue>> members_;
};

// Builds a JsonValue through the calls a JsonWriter takes; a 32-bit float
// enters widened to 64 bits.
class JsonValueBuilder {
public:
    void begin_object() { open(JsonValue::object()); }
    void begin_array() { open(JsonValue::array()); }
    void end_object() { close(); }
    void end_array() { close(); }
    void key(std::string_view k) { key_ = std::string(k); }
    void null() { put(JsonValue()); }
    void boolean(bool v) { put(JsonValue::boolean(v)); }
    void uint(std::uint64_t v) { put(JsonValue::uint(v)); }
    void number(float v) { put(JsonValue::number(static_cast<double>(v))); }
    void number(double v) { put(JsonValue::number(v)); }
    void string(std::string_view s) { put(JsonValue::string(std::string(s))); }
    JsonValue take() { return std::move(root_); }

private:
    struct Open {
        JsonValue value;
        std::string key;  // the member key this container goes under
    };
    void open(JsonValue v);
    void close();
    void put(JsonValue v);

    std::vector<Open> stack_;
    std::string key_;
    JsonValue root_;
};

}  // namespace quorvel
