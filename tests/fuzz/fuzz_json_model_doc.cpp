// libFuzzer target: the JSON tree-model document reader (with its migration).
#include <utility>

#include "core/serialize/json_documents.hpp"
#include "fuzz_json_common.hpp"

// The reader returns a document that wraps the model, while the writer takes a bare model, so the
// decode step moves the model out and passes a read error on as its own failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quorvel::fuzz::check_json_document(
        data, size,
        [](std::string_view text) -> quorvel::Result<quorvel::Model> {
            auto doc = quorvel::decode_doc_json(text);
            if (!doc) return quorvel::fail(doc.error());
            return std::move(doc->model);
        },
        [](const auto& m) { return quorvel::encode_model_json(m); });
}
