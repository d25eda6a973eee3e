// Lists of whole numbers as error messages print them.
#pragma once

#include <concepts>
#include <ranges>
#include <string>

namespace quorvel {

// [3, 5]
template <std::ranges::input_range R>
    requires std::integral<std::ranges::range_value_t<R>>
std::string integer_list_text(const R& v) {
    std::string out = "[";
    for (const auto x : v) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(x);
    }
    return out + "]";
}

}  // namespace quorvel
