/*
 * Trains softmax bags in parallel and averages them class by class. The run_bag tasks read one
 * shared McBagPlan, and each hands back its model, its row mask and, when a cell refit is asked
 * for, its out-of-bag scores. fit_multiclass_bagged builds the plan, waits for the bags and merges
 * them through class_soup. The correction comes last because it works on the finished soups, and
 * it takes masks and score columns in the same bag order.
 */
#include "multiclass_bagged.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "../engine/boost/multiclass.hpp"
#include "../engine/boost/seeded.hpp"
#include "../loss/softmax.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "multiclass_oob_correction.hpp"
#include "outer_bag.hpp"
#include "soup.hpp"

namespace quorvel {

namespace {

// What every bag task reads.
struct McBagPlan {
    BagDrawPlan draw;
    const Config* work_config = nullptr;  // the caller's, strategy Off
    const BinnedMatrix* binned = nullptr;
    std::span<const float> y;
    std::size_t n_classes = 0;
    std::span<const std::string> class_labels;
    const FitRequest* fit_request = nullptr;
    const CatEncoderStore* encoders = nullptr;
    bool score_oob = false;
};

struct McBag {
    MultiClassModel model;
    std::vector<bool> in_bag;
    std::optional<ClassColumns> oob;
};

// The bag model's class scores at the rows it did not see (0 elsewhere).
Result<ClassColumns> score_out_of_bag(const McBagPlan& p, const MultiClassModel& model,
                                      const std::vector<bool>& in_bag) {
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> outside, out_of_bag_rows(in_bag));
    ClassColumns cols;
    QM_TRY(try_reserve(cols, p.n_classes, "out-of-bag columns"));
    for (std::size_t k = 0; k < p.n_classes; ++k) {
        if (k >= model.classes.size()) return err_oob("multiclass bag member missing a class model for OOB scoring");
        // The column spans all n_rows rather than just the outside rows, so later code can index
        // it by the original row number; the zeros at in-bag rows are placeholders that the mask
        // keeps out of the mean.
        QM_TRY_ASSIGN(std::vector<float> col, try_alloc<float>(p.binned->n_rows, "out-of-bag raw", 0.0f));
        QM_TRY(model.classes[k].score_trees_rows(*p.binned, outside, col));
        cols.push_back(std::move(col));
    }
    return cols;
}

Result<McBag> run_bag(const McBagPlan& p, std::size_t index) {
    // The seed key takes a 32-bit bag number, so a larger index must fail here: narrowed,
    // 4294967296 would become 0 and repeat bag 0's seed.
    if (index > std::numeric_limits<std::uint32_t>::max()) return err_oob("multiclass bag index exceeded u32");
    const auto b = static_cast<std::uint32_t>(index);
    const std::uint64_t seed = multiclass_bag_seed(p.fit_request->seed, b);
    QM_TRY_ASSIGN(const BagFit bag, prepare_bag_fit(p.draw, *p.binned, p.y, b, seed, false));
    McBag out;
    QM_TRY_ASSIGN(out.model, fit_multiclass_single(*p.work_config, bag.data.matrix, bag.data.y, p.n_classes,
                                                   p.class_labels, bag.inputs.fit_request, *p.encoders));
    // The fit above used the bag's own matrix; the mask is built over the full matrix's rows, so
    // that masks of different bags line up row by row.
    QM_TRY_ASSIGN(out.in_bag, in_bag_mask(p.binned->n_rows, bag.draw.rows));
    if (p.score_oob) {
        QM_TRY_ASSIGN(out.oob, score_out_of_bag(p, out.model, out.in_bag));
    }
    return out;
}

// Class k's soup of every bag's class-k model, with all bags' masks.
Result<Model> class_soup(const std::vector<McBag>& bags, std::size_t k, double weight,
                         const std::vector<std::vector<bool>>& masks) {
    std::vector<WeightedModel> members;
    QM_TRY(try_reserve(members, bags.size(), "multiclass soup members"));
    for (const McBag& bag : bags) {
        if (k >= bag.model.classes.size()) return err_oob("multiclass bag member missing a class model");
        QM_TRY(catch_allocation("multiclass soup member", [&]() -> Status {
            members.push_back(WeightedModel{bag.model.classes[k], weight});
            return {};
        }));
    }
    QM_TRY_ASSIGN(Model merged, soup_models(members));
    merged.bag_membership = masks;
    return merged;
}

// The cell correction of the class soups from the bags' out-of-bag scores.
Result<MulticlassCorrection> correct_classes(std::vector<Model> classes, std::vector<McBag>& bags,
                                             const McBagPlan& plan, std::span<const std::uint32_t> labels,
                                             const std::vector<std::vector<bool>>& masks, const CellRefit& refit) {
    std::vector<ClassColumns> columns;
    QM_TRY(try_reserve(columns, bags.size(), "out-of-bag column sets"));
    for (McBag& bag : bags) {
        if (!bag.oob) return err_oob("multiclass cell refit asked for out-of-bag columns that were not collected");
        // Moves the scores out to avoid holding them twice, so the bags' `oob` must not be read
        // after this loop.
        columns.push_back(std::move(*bag.oob));
    }
    MulticlassOobInputs in;
    in.binned = plan.binned;
    in.base = refit.base;
    in.gamma = refit.gamma;
    in.labels = labels;
    in.weights = plan.fit_request->weight;
    in.bag_groups = plan.fit_request->bag_groups;
    in.n_classes = plan.n_classes;
    // Entry b of the masks and entry b of the columns must describe the same bag; both were filled
    // by walking `bags` in order.
    in.in_bag = masks;
    in.oob_columns = columns;
    return attach_multiclass_cell_correction(std::move(classes), in);
}

}  // namespace

// The result depends on nothing but the two arguments, so a bag gets the same seed whichever
// thread runs it and in whatever order.
std::uint64_t multiclass_bag_seed(std::uint64_t seed, std::uint32_t bag) noexcept {
    return seeded::key(seed, seeded::kMulticlassBagSeed, bag, 0);
}

Result<MultiClassModel> fit_multiclass_bagged(const Config& config, const BinnedMatrix& binned,
                                              std::span<const float> y, std::size_t n_classes,
                                              std::span<const std::string> class_labels, const FitRequest& fit_request,
                                              const CatEncoderStore& cat_encoders,
                                              const EnsembleSpec::OuterBag& outer_bag) {
    QM_TRY(check_group_subagging(fit_request, outer_bag.bag_subsample));
    Config work_config = config;
    // Clears the ensemble settings on a copy, so the fit inside a bag is not asked to ensemble
    // again and the caller's config stays as it was.
    work_config.booster.ensemble = EnsembleSpec{};
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> labels, multiclass_labels(y, n_classes));

    McBagPlan plan;
    plan.draw = bag_draw_plan(fit_request, config.validation_fraction, binned.n_rows, outer_bag.bag_subsample, labels);
    // The plan keeps addresses of locals and arguments, so it must not outlive this call.
    plan.work_config = &work_config;
    plan.binned = &binned;
    plan.y = y;
    plan.n_classes = n_classes;
    plan.class_labels = class_labels;
    plan.fit_request = &fit_request;
    plan.encoders = &cat_encoders;
    // Scoring costs n_rows x n_classes floats per bag, so it is skipped when no refit will use it:
    // 10 bags, 5 classes and a million rows take 200 MB.
    plan.score_oob = outer_bag.cell_refit.has_value();
    QM_TRY_ASSIGN(std::vector<McBag> bags, run_every_bag(outer_bag.n_bags, "multiclass bags",
                                                         [&](std::size_t b) { return run_bag(plan, b); }));

    std::vector<std::vector<bool>> masks;
    QM_TRY(try_reserve(masks, bags.size(), "in-bag masks"));
    for (const McBag& bag : bags) masks.push_back(bag.in_bag);
    // Equal shares summing to 1: with 4 bags, every bag's class model enters its soup at 0.25.
    const double weight = 1.0 / static_cast<double>(outer_bag.n_bags);
    std::vector<Model> classes;
    QM_TRY(try_reserve(classes, n_classes, "multiclass class soups"));
    for (std::size_t k = 0; k < n_classes; ++k) {
        QM_TRY_ASSIGN(Model soup, class_soup(bags, k, weight, masks));
        classes.push_back(std::move(soup));
    }

    MultiClassModel out;
    if (outer_bag.cell_refit) {
        QM_TRY_ASSIGN(MulticlassCorrection corrected,
                      correct_classes(std::move(classes), bags, plan, labels, masks, *outer_bag.cell_refit));
        classes = std::move(corrected.classes);
        out.cell_refit_report = corrected.report;
    }
    out.classes = std::move(classes);
    out.class_labels.assign(class_labels.begin(), class_labels.end());
    // Asked of the assembled model, so it must follow the class assignment; a correction attached
    // above is then already in place.
    out.schema_version = out.required_schema_version();
    QM_TRY(out.validate());
    return out;
}

}  // namespace quorvel
