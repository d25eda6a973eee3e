// Shared body of the document-reader fuzz targets: any input must decode or
// fail cleanly; a document that decodes must survive a save and reload, and
// saving the reloaded model must give the same bytes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace quorvel::fuzz {

template <class Decode, class Encode>
int check_document(const std::uint8_t* data, std::size_t size, Decode&& decode, Encode&& encode) {
    auto model = decode(std::span<const std::uint8_t>(data, size));
    if (!model) return 0;
    auto bytes = encode(*model);
    if (!bytes) std::abort();
    auto again = decode(std::span<const std::uint8_t>(*bytes));
    if (!again) std::abort();
    auto bytes_again = encode(*again);
    if (!bytes_again || *bytes_again != *bytes) std::abort();
    return 0;
}

}  // namespace quorvel::fuzz
