// `_MultiClassModel.tables` and `to_tables`: every class model purified into
// its exact bank of rating tables, as one JSON export keyed by class label,
// or deployed whole as a tables-only multiclass model.
#include "multiclass_model.hpp"

namespace qpy {

const ModelMember kMcToTablesMember = QPY_PLACEHOLDER_MEMBER(
    "to_tables",
    "to_tables($self, x, weight, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)\n--\n\n");

const ModelMember kMcTablesMember = QPY_PLACEHOLDER_MEMBER(
    "tables",
    "tables($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None)\n--\n\n");

}  // namespace qpy
