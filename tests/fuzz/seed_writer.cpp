// Writes valid documents of the four kinds as the fuzzers' starting corpus:
// seed_writer DIR fills DIR/model_doc, DIR/multiclass_doc, DIR/tables_doc
// and DIR/multiclass_tables_doc.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/serialize/binary_documents.hpp"
#include "tests/core/document_samples.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Takes the encoder's result as is, so each call in main can wrap an encode directly. On an
// encoding error it prints the seed's name and the rendered error, then returns false before
// creating the directory or file.
bool save(const std::filesystem::path& dir, const std::string& name, const Result<Bytes>& bytes) {
    if (!bytes) {
        std::fprintf(stderr, "seed %s: %s\n", name.c_str(), bytes.error().render().c_str());
        return false;
    }
    // Creates missing parents too, and an existing directory is no error, so repeated calls for
    // one kind are fine.
    std::filesystem::create_directories(dir);
    // Binary mode keeps newline translation from altering the encoded bytes; an existing file of
    // the same name is replaced.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_writer DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    bool ok = true;

    Model deep = make_model(Link::Log);
    deep.trees.emplace_back(0.25f, make_tree({{0, 1, true}, {1, 2, false}, {2, 3, true}, {3, 1, false},
                                              {4, 2, true}, {5, 1, false}, {6, 2, true}}));
    deep.correction = CorrectionBank{{CorrectionTable{{0}, {2}, {{0, 0, 1, 1, 1}}, {0.25, -0.25}}}};
    // Has to come after the added tree and correction bank, so that the version is computed from
    // the finished model.
    deep.schema_version = deep.required_schema_version();
    Model empty = make_model(Link::Logit);
    empty.trees.clear();
    empty.schema_version = 2;
    // The &= does not short-circuit: after one failed seed the later ones are still attempted, and
    // ok stays false.
    ok &= save(root / "model_doc", "fixture", encode_model(make_model(Link::Identity)));
    ok &= save(root / "model_doc", "deep", encode_model(deep));
    ok &= save(root / "model_doc", "no_trees", encode_model(empty));

    ok &= save(root / "multiclass_doc", "three", encode_multiclass(sample_multiclass(3)));
    ok &= save(root / "multiclass_doc", "two", encode_multiclass(sample_multiclass(2)));

    TableModel exposure = make_table_model(Link::Log, 9);
    exposure.bank.w = RefMeasure::exposure_marginals(0.5f);
    ok &= save(root / "tables_doc", "fixture", encode_tables(make_table_model(Link::Identity)));
    ok &= save(root / "tables_doc", "exposure", encode_tables(exposure));
    ok &= save(root / "tables_doc", "joint", encode_tables(make_joint_model()));

    ok &= save(root / "multiclass_tables_doc", "three", encode_multiclass_tables(sample_multiclass_tables(3)));
    ok &= save(root / "multiclass_tables_doc", "two", encode_multiclass_tables(sample_multiclass_tables(2)));
    MultiClassTableModel small;
    // Labels and classes are pushed in step, so index 0 is "yes" and index 1 is "no".
    for (int k = 0; k < 2; ++k) {
        small.classes.push_back(make_joint_model());
        small.class_labels.push_back(k == 0 ? "yes" : "no");
    }
    // Changes only the "no" class; "yes" keeps the value from make_joint_model.
    small.classes[1].bank.f0 = -0.5;
    ok &= save(root / "multiclass_tables_doc", "joint", encode_multiclass_tables(small));
    // One failed encoding is enough for exit status 1; a wrong argument count gives 2.
    return ok ? 0 : 1;
}
