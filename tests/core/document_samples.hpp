// Valid models of the four document kinds, built by hand from the model and
// table fixtures: the document tests, the fuzz seeds and the benchmark use them.
#pragma once

#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "tables_fixture.hpp"
#include "core/tables/multiclass_table_model.hpp"

namespace quorvel::testing {

// Class k scales the fixture model's leaves by (k + 1), so the classes
// differ while sharing grids and provenance.
inline MultiClassModel sample_multiclass(std::size_t n_classes = 3) {
    MultiClassModel mc;
    for (std::size_t k = 0; k < n_classes; ++k) {
        Model m = make_model(Link::Identity);
        m.schema.objective.loss = LossId::Softmax;
        for (auto& wt : m.trees)
            for (float& leaf : wt.tree.leaves) leaf *= static_cast<float>(k + 1);
        mc.classes.push_back(std::move(m));
        mc.class_labels.push_back(format("class{}", k));
    }
    mc.schema_version = mc.required_schema_version();
    return mc;
}

inline MultiClassTableModel sample_multiclass_tables(std::size_t n_classes = 3) {
    MultiClassTableModel mc;
    for (std::size_t k = 0; k < n_classes; ++k) {
        mc.classes.push_back(make_table_model(Link::Identity, 40 + k));
        mc.class_labels.push_back(format("class{}", k));
    }
    return mc;
}

}  // namespace quorvel::testing
