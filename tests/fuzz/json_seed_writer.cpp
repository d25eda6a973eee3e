// Writes valid JSON documents of the four kinds as the JSON fuzzers' starting
// corpus: json_seed_writer DIR fills DIR/json_model_doc, DIR/json_multiclass_doc,
// DIR/json_tables_doc and DIR/json_multiclass_tables_doc. Besides documents as
// written, each kind gets an older or hand-shaped one (compact, keys moved,
// versions to migrate) so the fuzzer starts on every reader path.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/serialize/json_documents.hpp"
#include "tests/core/document_samples.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

bool save(const std::filesystem::path& dir, const std::string& name, const Result<std::string>& text) {
    if (!text) {
        std::fprintf(stderr, "seed %s: %s\n", name.c_str(), text.error().render().c_str());
        return false;
    }
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(text->data(), static_cast<std::streamsize>(text->size()));
    return true;
}

// A compact array-form envelope around the model's compact text.
template <class M>
std::string array_doc(std::string_view head, const M& model) {
    return "[" + std::string(head) + to_json_text(model, JsonWriter::Layout::Compact) + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: json_seed_writer DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    bool ok = true;

    Model corrected = make_model(Link::Log);
    corrected.correction = CorrectionBank{{CorrectionTable{{0}, {2}, {{0, 0, 1, 1, 1}}, {0.25, -0.25}}}};
    corrected.mode = ExactnessMode::approximate("merged");
    Model legacy = make_model(Link::Identity);
    legacy.schema_version = 1;
    ok &= save(root / "json_model_doc", "fixture", encode_model_json(make_model(Link::Identity)));
    ok &= save(root / "json_model_doc", "corrected", encode_model_json(corrected));
    ok &= save(root / "json_model_doc", "legacy_array", array_doc("1,1,", legacy));

    ok &= save(root / "json_multiclass_doc", "three", encode_multiclass_json(sample_multiclass(3)));
    MultiClassModel two = sample_multiclass(2);
    ok &= save(root / "json_multiclass_doc", "two_array",
               array_doc("\"quorvel-multiclass\",1," + std::to_string(two.schema_version) + ",", two));

    TableModel exposure = make_table_model(Link::Log, 9);
    exposure.bank.w = RefMeasure::exposure_marginals(0.5f);
    exposure.bank.tables[0].se_band = SeBand{exposure.bank.tables[0].support};
    TableModel older = make_joint_model();
    older.schema_version = 2;
    ok &= save(root / "json_tables_doc", "fixture", encode_tables_json(make_table_model(Link::Identity)));
    ok &= save(root / "json_tables_doc", "exposure", encode_tables_json(exposure));
    ok &= save(root / "json_tables_doc", "joint_v2_array", array_doc("\"quorvel-tables\",1,2,", older));
    // Under the fuzzers' 64 KiB input cap: the fixture in compact text.
    ok &= save(root / "json_tables_doc", "fixture_compact", array_doc("\"quorvel-tables\",1,7,", exposure));

    ok &= save(root / "json_multiclass_tables_doc", "three",
               encode_multiclass_tables_json(sample_multiclass_tables(3)));
    MultiClassTableModel small;
    small.classes = {older, older};
    small.classes[1].bank.f0 = -0.5;
    small.class_labels = {"yes", "no"};
    small.schema_version = 2;
    ok &= save(root / "json_multiclass_tables_doc", "joint_v2_array",
               array_doc("\"quorvel-multiclass-tables\",1,2,", small));
    return ok ? 0 : 1;
}
