/*
 * Quotes and joins the allowed names for error messages; a single name comes out quoted without a
 * lead-in, and an empty list gives an empty string.
 */
#include "json_record.hpp"

namespace quorvel {

namespace json_detail {

std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 2) return std::string("`").append(names[0]).append("` or `").append(names[1]).append("`");
    out = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

}  // namespace json_detail

}  // namespace quorvel
