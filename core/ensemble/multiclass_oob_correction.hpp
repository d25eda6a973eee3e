// Out-of-bag cell correction of a bagged softmax model: per class, a ridge
// correction of coarse table cells fitted to the multinomial working
// residuals of the out-of-bag scores; one step shared by all classes, chosen
// on held-out guard rows by the multinomial deviance, scales them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"

namespace quorvel {

// Per bag: K columns of raw scores over the fit rows, meaningful at the rows
// the bag left out.
using ClassColumns = std::vector<std::vector<float>>;

struct MulticlassCorrection {
    std::vector<Model> classes;
    CellRefitReport report;
};

struct MulticlassOobInputs {
    const BinnedMatrix* binned = nullptr;  // the full fit design
    double base = 0.0;
    double gamma = 2.0;
    std::span<const std::uint32_t> labels;  // class id per fit row
    std::optional<std::span<const float>> weights;
    std::optional<std::span<const std::uint32_t>> bag_groups;
    std::size_t n_classes = 0;
    std::span<const std::vector<bool>> in_bag;  // per bag, per fit row
    std::span<const ClassColumns> oob_columns;  // per bag
};

// Corrects the K class soups (or leaves them without corrections when the
// guard rows prefer none, or nothing is correctable) and validates them.
Result<MulticlassCorrection> attach_multiclass_cell_correction(std::vector<Model> classes,
                                                               const MulticlassOobInputs& in);

}  // namespace quorvel
