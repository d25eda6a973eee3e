// JSON text read back into an in-memory value, for callers that receive a
// report as text and embed it in a larger document.
#pragma once

#include <string_view>

#include "../error.hpp"
#include "json.hpp"

namespace quorvel {

// One JSON value, with only whitespace (blank, tab, carriage return, line
// feed) around it. Object keys come out sorted (a repeated key keeps its
// last value); a negative integer becomes a 64-bit float. A malformed text
// is a Serialization error carrying the reader's text.
Result<JsonValue> parse_json_value(std::string_view text);

}  // namespace quorvel
