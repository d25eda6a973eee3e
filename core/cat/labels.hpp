// Label queries on a model's encoder store: every raw label the model knows
// per categorical raw feature, and the labels pooled into the rare level.
// Declared with the store (`CatEncoderStore::known_labels`,
// `CatEncoderStore::rare_members`); defined here.
#pragma once

#include "encoder.hpp"
