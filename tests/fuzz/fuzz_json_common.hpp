// Shared body of the JSON document-reader fuzz targets: any text must decode
// or fail cleanly; a document that decodes must survive a save and reload,
// and saving the reloaded model must give the same text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace quorvel::fuzz {

template <class Decode, class Encode>
int check_json_document(const std::uint8_t* data, std::size_t size, Decode&& decode, Encode&& encode) {
    auto model = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!model) return 0;
    auto text = encode(*model);
    if (!text) std::abort();
    auto again = decode(std::string_view(*text));
    if (!again) std::abort();
    auto text_again = encode(*again);
    if (!text_again || *text_again != *text) std::abort();
    return 0;
}

}  // namespace quorvel::fuzz
