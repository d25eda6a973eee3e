// libFuzzer target: the binary tree-model document (no magic) reader.
#include <utility>

#include "core/serialize/binary_documents.hpp"
#include "fuzz_common.hpp"

// Only the model is kept from the decoded document, so anything else the document carries plays no
// part in the byte comparison after the reload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quorvel::fuzz::check_document(
        data, size,
        [](std::span<const std::uint8_t> b) -> quorvel::Result<quorvel::Model> {
            auto doc = quorvel::decode_doc(b);
            if (!doc) return quorvel::fail(doc.error());
            return std::move(doc->model);
        },
        [](const auto& m) { return quorvel::encode_model(m); });
}
