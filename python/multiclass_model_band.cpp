// `_MultiClassModel.band_tables`: banding the tables-only form of the model.
#include "multiclass_model.hpp"

namespace qpy {

const ModelMember kMcBandTablesMember = QPY_PLACEHOLDER_MEMBER(
    "band_tables",
    "band_tables($self, tables, x, y, weight, tolerance, deviance_cap, cat_x=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001)\n--\n\n");

}  // namespace qpy
