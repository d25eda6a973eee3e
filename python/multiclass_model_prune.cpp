// `_MultiClassModel.prune_to_tables`: pruning the class models into one
// tables-only model with a shared keep-set.
#include "multiclass_model.hpp"

namespace qpy {

const ModelMember kMcPruneToTablesMember = QPY_PLACEHOLDER_MEMBER(
    "prune_to_tables",
    "prune_to_tables($self, x, labels, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, "
    "se_rule=0.0, lambda_boxes=0.0, n_folds=5, cat_x=None, n_jobs=None)\n--\n\n");

}  // namespace qpy
