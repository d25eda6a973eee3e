/*
 * Prunes a softmax tree model by the backward walk and deploys the supports the walk chooses. The
 * class banks are explained once, then each held-out fold is scored into one contribution column
 * per class entry, and the walk works on these columns alone. The column numbers given out while
 * collecting supports must match the order in which the folds are filled, class after class. The
 * banks themselves stay unchanged during the walk, so the final model is cut from the full banks
 * with the reported list.
 */
#include "multiclass_path.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>

#include "../engine/retention.hpp"
#include "../loss/softmax.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "drop_walk.hpp"
#include "multiclass_banks.hpp"
#include "path.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// "[mc-walk] {stage} {s:.2}s" under QUORVEL_PROFILE; the clock restarts
// after every stage.
struct StageClock {
    // Read once when the clock is built, so one run reports either all its stages or none.
    bool on = prof::present_now();
    Clock::time_point t0 = Clock::now();
    // The end time is taken before the line is emitted and becomes the next start, so the time
    // spent emitting counts towards the next stage.
    void mark(std::string_view stage) {
        const Clock::time_point t1 = Clock::now();
        if (on) prof::emit(format("[mc-walk] {} {:.2}s\n", stage, std::chrono::duration<double>(prof::elapsed(t0, t1)).count()));
        t0 = t1;
    }
};

// The supports of every class bank, ascending, with their variances and
// box counts summed over the classes; one column per class entry, class-major
// and in bank order within a class, with its class as its output.
WalkSupports collect_supports(std::span<const TableBank> banks) {
    // The list has to be complete and ascending before columns are handed out, because add_column
    // finds supports in it by binary search.
    WalkSupports s;
    s.n_outputs = banks.size();
    for (const auto& [u, v] : summed_support_variances(banks)) {
        s.list.push_back(u);
        s.variance.push_back(v);
    }
    s.boxes.assign(s.list.size(), 0);
    s.columns.assign(s.list.size(), {});
    auto add_column = [&](const FeatureSet& u, std::size_t cls) {
        // The search lands on the support itself and not just on its neighbour, since the list was
        // built from these same banks.
        const auto i = static_cast<std::size_t>(std::lower_bound(s.list.begin(), s.list.end(), u) - s.list.begin());
        // The next free column number is the current length of column_output, so numbers run
        // without gaps. If class 0 holds A and B and class 1 holds A, the columns are 0, 1 and 2;
        // A gets columns 0 and 2, and column_output reads 0, 0, 1.
        s.columns[i].push_back(static_cast<std::uint32_t>(s.column_output.size()));
        s.column_output.push_back(static_cast<std::uint32_t>(cls));
        return i;
    };
    // Tables come before factored effects within a class, and classes follow each other;
    // build_fold cuts its column ranges by the same class order and counts, so a change here needs
    // one there.
    for (std::size_t c = 0; c < banks.size(); ++c) {
        for (const EffectTable& t : banks[c].tables) add_column(t.u, c);
        for (const FactoredEffect& f : banks[c].factored) {
            const std::size_t i = add_column(f.u, c);
            // Just factored effects add boxes, so a support held only as plain tables keeps a
            // count of 0. The sum saturates instead of wrapping.
            s.boxes[i] = sat_add_u32(s.boxes[i], f.boxes.size());
        }
    }
    return s;
}

// One fold's labels and weights; the walk's fold holds its scores.
struct FoldTargets {
    // Both lists follow the fold's row order, so entry i of each belongs to row i of the fold's
    // subset matrix.
    std::vector<std::uint32_t> labels;
    std::vector<float> weights;
};

// Appends to the target, so it must start empty. Each selection row is checked against both
// lengths before it is used as an index, and a class count of 0 turns the label check off.
Status gather_fold_targets(FoldTargets& t, std::span<const std::uint64_t> rows, std::span<const std::uint32_t> labels,
                           std::span<const float> weights, std::size_t n_classes) {
    for (std::uint64_t r : rows) {
        if (r >= labels.size()) return err_invalid_input("selection row {} out of labels range", r);
        if (r >= weights.size()) return err_invalid_input("selection row {} out of w range", r);
        if (n_classes > 0 && labels[r] >= n_classes)
            return err_invalid_input("selection row {} label {} >= n_classes {}", r, labels[r], n_classes);
        t.labels.push_back(labels[r]);
        t.weights.push_back(weights[r]);
    }
    return {};
}

// The softmax deviance of a fold over all its rows.
class SoftmaxDeviance final : public FoldDeviance {
public:
    // Indexed by fold like the walk's own fold list; build_folds adds to these lists and that one
    // together.
    std::vector<FoldTargets> targets;
    // Positions within the fold, not rows of the design: the shared deviance function takes a row
    // list, and here that list names the whole fold.
    std::vector<std::vector<std::size_t>> rows;  // per fold: 0 .. rows - 1

    Result<double> operator()(std::size_t f, std::span<const std::vector<float>> raw,
                              std::vector<double>& scratch) const override {
        return multiclass_deviance_for_rows_with_scratch(raw, targets[f].labels, targets[f].weights, rows[f], scratch);
    }
};

// Scores one fold's rows into its columns and into one score list per class. The column count must
// be the total over all banks, as collect_supports numbered them.
Result<WalkFold> build_fold(std::span<const TableBank> banks, std::span<const BankColumnPlan> plans,
                            const MultiClassModel& model, const BinnedMatrix& design,
                            std::span<const std::uint64_t> rows, std::size_t n_columns) {
    WalkFold fd;
    fd.rows = rows.size();
    // The subset keeps just this fold's rows, so columns and scores are indexed by position in the
    // fold, as the targets are.
    QM_TRY_ASSIGN(const BinnedMatrix m, subset_binned(design, rows));
    fd.columns.resize(n_columns);
    fd.score.resize(banks.size());
    // Start of the current class's range in the shared column list: banks with 3 and 2 effects
    // fill columns 0 to 2 and 3 to 4.
    std::size_t first = 0;
    for (std::size_t k = 0; k < banks.size(); ++k) {
        // Checked before the class model's encoders are indexed below.
        if (k >= model.classes.size()) return err_internal("prune_multiclass_to_tables: class {} escaped mc.classes", k);
        const std::size_t n = banks[k].tables.size() + banks[k].factored.size();
        QM_TRY(score_bank_columns(banks[k], plans[k], model.classes[k].schema.cat_encoders, m,
                                  std::span<ContribColumn>(fd.columns).subspan(first, n), fd.score[k]));
        first += n;
    }
    return fd;
}

// The folds' evidence; coded columns point into `plans`, one per class bank.
Status build_folds(std::vector<WalkFold>& folds, std::vector<BankColumnPlan>& plans, SoftmaxDeviance& deviance,
                   std::span<const TableBank> banks,
                   const MultiClassModel& model, const BinnedMatrix& design, std::span<const std::uint32_t> labels,
                   std::span<const float> weights, std::span<const std::uint64_t> selection, std::uint64_t n_folds,
                   std::size_t n_columns) {
    // Sized once before any fold is built, because coded columns keep pointing into these plans;
    // resizing them later would leave those pointers dangling.
    plans.resize(banks.size());
    QM_TRY(parallel_chunks(banks.size(), [&](std::size_t k) -> Status {
        // Each plan is built for the row count of the whole selection and then shared by the
        // folds, rather than built again per fold.
        QM_TRY_ASSIGN(plans[k], BankColumnPlan::build(banks[k], selection.size()));
        return {};
    }));
    for (const auto& rows : split_selection(selection, n_folds)) {
        FoldTargets t;
        // Bad rows or labels are refused here, before the fold's columns are scored.
        QM_TRY(gather_fold_targets(t, rows, labels, weights, model.classes.size()));
        QM_TRY_ASSIGN(WalkFold fd, build_fold(banks, plans, model, design, rows, n_columns));
        std::vector<std::size_t> all(rows.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        // The three lists grow by one entry each per fold, which keeps fold f the same in the
        // deviance and in the walk.
        deviance.targets.push_back(std::move(t));
        deviance.rows.push_back(std::move(all));
        folds.push_back(std::move(fd));
    }
    return {};
}

// Cuts copies from the full banks with one list for all classes, then assembles them. No intercept
// shift is added here, unlike in the keep-set path.
Result<MultiClassTableModel> deploy(const MultiClassModel& model, std::span<const TableBank> banks,
                                    std::span<const FeatureSet> kept) {
    std::vector<TableBank> retained(banks.size());
    parallel_each(banks.size(), [&](std::size_t k) { retained[k] = retain_tables(banks[k], kept); });
    return assemble_multiclass_tables(model, std::move(retained));
}

}  // namespace

Result<MulticlassPruneResult> prune_multiclass_to_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                         std::span<const std::uint32_t> labels,
                                                         std::span<const float> weights, RefMeasure measure,
                                                         std::span<const std::uint64_t> selection,
                                                         std::uint64_t n_folds, const PruneConfig& config) {
    // The walk ranks candidates by held-out deviance, so without selection rows it would have
    // nothing to compare; this is refused before the costly explaining starts.
    if (selection.empty())
        return err_invalid_input("prune_multiclass_to_tables requires a non-empty held-out selection set");
    return catch_allocation("multiclass prune", [&]() -> Result<MulticlassPruneResult> {
        StageClock clock;
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        std::optional<std::span<const float>> mass_view;
        if (mass) mass_view = std::span<const float>(*mass);
        // Used twice, to fill the folds and to cut the deployed model, so the banks stay const and
        // alive to the end.
        QM_TRY_ASSIGN(const std::vector<TableBank> banks, explain_class_banks(model, design, measure, mass_view));
        clock.mark("banks");
        const WalkSupports sup = collect_supports(banks);
        std::vector<WalkFold> folds;
        std::vector<BankColumnPlan> plans;
        SoftmaxDeviance deviance;
        QM_TRY(build_folds(folds, plans, deviance, banks, model, design, labels, weights, selection, n_folds,
                           sup.column_output.size()));
        clock.mark("fold_contribs");
        // The walk keeps references to the supports, folds, deviance and configuration, so these
        // must outlive it; the folds in turn point into the plans.
        DropWalk walk(sup, folds, deviance, config);
        // Has to run before the removals, because it sets the keys by which a lazy walk orders its
        // candidates.
        QM_TRY(walk_initial_scores(walk));
        clock.mark("initial_scores");
        QM_TRY(walk_removals(walk));
        clock.mark("walk");
        QM_TRY_ASSIGN(PruneReport rep, walk_report(walk, "multiclass prune path unexpectedly empty"));
        // Deploys the supports of the point the report chose, which need not be the last one the
        // walk reached.
        QM_TRY_ASSIGN(MultiClassTableModel tm, deploy(model, banks, rep.kept));
        clock.mark("retain");
        return MulticlassPruneResult{std::move(tm), std::move(rep)};
    });
}

}  // namespace quorvel
