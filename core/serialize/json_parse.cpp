/*
 * Builds a JsonValue tree from text in one pass by recursive descent. read_value picks a reader
 * from the first byte, and arrays and objects call it again for each child, which is why it is
 * declared ahead of them. A false return means the reader already holds the error, so callers pass
 * it up unchanged; the output may then be partly filled.
 */
#include "json_parse.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

namespace {

bool read_value(JsonReader& r, JsonValue& out);

bool read_array(JsonReader& r, JsonValue& out) {
    if (!r.enter_array()) return false;
    out = JsonValue::array();
    // Kept outside the loop because array_step needs to tell the first element from later ones,
    // which follow a comma.
    bool first = true;
    for (;;) {
        const JsonReader::Step step = r.array_step(first);
        if (step == JsonReader::Step::End) return true;
        if (step == JsonReader::Step::Error) return false;
        JsonValue element;
        if (!read_value(r, element)) return false;
        out.push(std::move(element));
    }
}

bool read_object(JsonReader& r, JsonValue& out) {
    if (!r.enter_object()) return false;
    out = JsonValue::object();
    bool first = true;
    for (;;) {
        std::string_view key;
        const JsonReader::Step step = r.object_step(first, key);
        if (step == JsonReader::Step::End) return true;
        if (step == JsonReader::Step::Error) return false;
        std::string owned(key);  // the view dies with the next string read
        JsonValue member;
        if (!read_value(r, member)) return false;
        out.set(std::move(owned), std::move(member));
    }
}

bool read_number_value(JsonReader& r, JsonValue& out) {
    JsonNumber n;
    if (!r.read_number(n, "a JSON value")) return false;
    switch (n.kind) {
        case JsonNumber::Kind::UInt: out = JsonValue::uint(n.u); break;
        // Magnitudes above 2^53 may round: -9007199254740993 becomes -9007199254740992.
        // Non-negative integers keep all 64 bits.
        case JsonNumber::Kind::NegInt: out = JsonValue::number(static_cast<double>(n.i)); break;
        case JsonNumber::Kind::Float: out = JsonValue::number(n.f); break;
    }
    return true;
}

bool read_value(JsonReader& r, JsonValue& out) {
    switch (r.peek()) {
        case '{': return read_object(r, out);
        case '[': return read_array(r, out);
        case '"': {
            std::string s;
            if (!r.read_string(s)) return false;
            out = JsonValue::string(std::move(s));
            return true;
        }
        case 't':
        case 'f': {
            bool b = false;
            if (!r.read_bool(b)) return false;
            out = JsonValue::boolean(b);
            return true;
        }
        case 'n':
            // A false take_null may or may not have recorded an error; a type error is raised only
            // when none is held.
            if (!r.take_null()) return r.failed() ? false : r.invalid_type("a JSON value");
            out = JsonValue();
            return true;
        // Stray bytes and the end of the text also land here, and the number reader rejects them.
        default: return read_number_value(r, out);
    }
}

}  // namespace

Result<JsonValue> parse_json_value(std::string_view text) {
    return read_json_text<JsonValue>(text, [](JsonReader& r, JsonValue& out) { return read_value(r, out); });
}

}  // namespace quorvel
