// `_MultiClassModel.mc_supports` and `mc_apply_keepset`: the supports the
// class models realize, and the tables-only model that keeps one shared set
// of them.
#include "multiclass_model.hpp"

namespace qpy {

const ModelMember kMcSupportsMember = QPY_PLACEHOLDER_MEMBER(
    "mc_supports",
    "mc_supports($self, x, weight=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)\n--\n\n");

const ModelMember kMcApplyKeepsetMember = QPY_PLACEHOLDER_MEMBER(
    "mc_apply_keepset",
    "mc_apply_keepset($self, x, y, weight, keep, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001)\n--\n\n");

}  // namespace qpy
