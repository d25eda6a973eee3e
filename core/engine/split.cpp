#include "split.hpp"

#include <cmath>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/rng.hpp"
#include "leaf.hpp"

namespace quorvel {

namespace {

// Scoring work (leaves x present bins) from which the axes run in parallel.
constexpr std::size_t kParallelScoreWork = 16384;

// Leaves of the deepest level that can still be split.
constexpr std::size_t kMaxLevelLeaves = 128;

constexpr std::uint64_t kNoiseSalt = 0x7c11ac8ead5d6256ULL;

struct ScoreFn {
    double lambda;
    double l1;
    bool has_cap;
    double cap;

    double operator()(double g, double h) const {
        const double d = h + lambda;
        if (d <= 0.0) return 0.0;
        const double t = l1 > 0.0 ? soft_threshold(g, l1) : g;
        double w = -t / d;
        if (has_cap) w = clamp_step(w, cap);
        const double s = -2.0 * t * w - d * (w * w);
        return s > 0.0 ? s : 0.0;
    }
};

// Per-leaf working arrays of one axis.
struct LeafSums {
    std::array<double, kMaxLevelLeaves> g;
    std::array<double, kMaxLevelLeaves> h;
    std::array<double, kMaxLevelLeaves> w;
    std::array<std::uint64_t, kMaxLevelLeaves> c;
};

}  // namespace

double leaf_score(double g, double h, double lambda, double l1_leaf, std::optional<double> cap) {
    return ScoreFn{lambda, l1_leaf, cap.has_value(), cap.value_or(0.0)}(g, h);
}

double SplitNoise::adjustment(std::uint32_t axis, std::uint8_t bin_le, bool missing_left) const {
    const std::uint64_t a = axis;
    std::uint64_t x = seed ^ (level * kSplitMixMul2) ^ (static_cast<std::uint64_t>(round) * kSplitMixGolden) ^ (a * kSplitMixMul2) ^
                      (a * kSplitMixGolden) ^ (static_cast<std::uint64_t>(bin_le) * kSplitMixMul1) ^
                      static_cast<std::uint64_t>(missing_left) ^ kNoiseSalt;
    x = splitmix64_mix(x);
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    return (2.0 * u - 1.0) * strength / std::sqrt(static_cast<double>(round) + 1.0);
}

Result<bool> candidate_monotone_ok(std::span<const double> values, std::size_t depth,
                                   std::span<const std::uint8_t> level_bytes, std::span<const bool> reachable) {
    if (depth > kMaxTreeDepth) return err_oob("monotone candidate shape mismatch");
    const std::size_t n = std::size_t{1} << depth;
    if (values.size() != n || level_bytes.size() != depth || reachable.size() != n) {
        return err_oob("monotone candidate shape mismatch");
    }
    for (std::size_t q = 0; q < depth; ++q) {
        const std::uint8_t byte = level_bytes[q];
        if (!mono_constrained(byte)) continue;
        const std::size_t step = std::size_t{1} << q;
        for (std::size_t j = 0; j < n; ++j) {
            if ((j & step) != 0) continue;
            const std::size_t k = j + step;
            if (!reachable[j] || !reachable[k]) continue;
            const bool ok = byte == kMonoIncreasing ? values[j] >= values[k] : values[j] <= values[k];
            if (!ok) return false;
        }
    }
    return true;
}

namespace {

Status check_level_inputs(const LevelScoreInputs& in) {
    const Hist& hist = in.hist;
    const std::size_t n_axes = in.axes.size();
    if (hist.n_leaves > kMaxLevelLeaves || in.level >= kMaxTreeDepth) return err_oob("scan leaf count");
    if (hist.n_axes != n_axes) return err_oob("axis index");
    if (in.n_data_bins.size() != n_axes) return err_oob("n_data_bins index");
    if (in.multipliers && in.multipliers->size() < n_axes) return err_oob("ranking penalty index");
    if (in.realized && in.realized->size() < n_axes) return err_oob("realized-bin index");
    const std::size_t cells = hist.n_leaves * hist.n_axes * hist.n_bins;
    if (hist.g.size() < cells || hist.h.size() < cells || hist.wsum.size() < cells || hist.count.size() < cells) {
        return err_oob("scan g");
    }
    return {};
}

// The monotone context of one level: the level bytes of the tree so far and
// its reachable leaves.
struct LevelMonotone {
    std::array<std::uint8_t, kMaxTreeDepth> tree_bytes{};
    std::array<bool, kLeafSlots> current_reach{};
    bool tree_constrained = false;
};

Result<LevelMonotone> level_monotone(const LevelScoreInputs& in) {
    LevelMonotone out;
    if (!in.monotone) return out;
    const std::size_t level = in.level;
    const MonotoneContext& mc = *in.monotone;
    if (mc.splits.size() < level || mc.level_bytes.size() < level || mc.axis_bytes.size() < in.axes.size()) {
        return err_oob("monotone candidate shape mismatch");
    }
    for (std::size_t l = 0; l < level; ++l) {
        out.tree_bytes[l] = mc.level_bytes[l];
        out.tree_constrained = out.tree_constrained || mono_constrained(out.tree_bytes[l]);
    }
    out.current_reach = monotone_reachable(mc.splits.first(level));
    return out;
}

// Scores the candidates of one level, an axis at a time.
struct LevelScorer {
    const LevelScoreInputs& in;
    const SplitRules& rules;
    ScoreFn score;
    bool floors;             // some leaf floor is set
    bool empty_side_passes;  // deep trees let a side without rows pass the floors
    SplitNoise noise;
    bool noisy;
    LevelMonotone mono;

    LevelScorer(const LevelScoreInputs& in_, const SplitRules& rules_, const LevelMonotone& mono_)
        : in(in_),
          rules(rules_),
          score{rules_.lambda, rules_.l1_leaf, rules_.max_delta_step.has_value(), rules_.max_delta_step.value_or(0.0)},
          floors(rules_.min_data_in_leaf > 0 || rules_.min_sum_hessian_in_leaf > 0.0 ||
                 rules_.min_weight_sum_in_leaf > 0.0),
          empty_side_passes(rules_.max_depth >= 4),
          noise{rules_.seed, in_.level, rules_.random_strength, rules_.round},
          noisy(rules_.random_strength > 0.0),
          mono(mono_) {}

    // Totals over all of the axis' bins, summed like the low side's prefix
    // (present bins ascending, then the missing bin), so that a side without
    // rows comes out exactly zero and a split that moves no row has a gain
    // of exactly zero.
    void axis_totals(std::size_t a, std::size_t nb, LeafSums& tot, LeafSums& miss, LeafSums& pre) const {
        const Hist& hist = in.hist;
        for (std::size_t l = 0; l < hist.n_leaves; ++l) {
            const std::size_t base = hist.cell(l, a, 0);
            double g = 0.0, h = 0.0, w = 0.0;
            std::uint64_t c = 0;
            for (std::size_t b = 1; b <= nb; ++b) {
                g += hist.g[base + b];
                h += hist.h[base + b];
                w += hist.wsum[base + b];
                c += hist.count[base + b];
            }
            tot.g[l] = g + hist.g[base];
            tot.h[l] = h + hist.h[base];
            tot.w[l] = w + hist.wsum[base];
            tot.c[l] = c + hist.count[base];
            miss.g[l] = hist.g[base];
            miss.h[l] = hist.h[base];
            miss.w[l] = hist.wsum[base];
            miss.c[l] = hist.count[base];
            pre.g[l] = 0.0;
            pre.h[l] = 0.0;
            pre.w[l] = 0.0;
            pre.c[l] = 0;
        }
    }

    bool side_ok(std::uint64_t c, double h, double w) const {
        if (empty_side_passes && c == 0) return true;
        return !(c < rules.min_data_in_leaf || h < rules.min_sum_hessian_in_leaf || w < rules.min_weight_sum_in_leaf);
    }

    // Whether the candidate's leaf values keep every monotone direction of
    // the tree so far and of the candidate's own axis.
    Result<bool> monotone_ok(std::size_t a, const Split& cand, const LeafSums& tot, const LeafSums& low) const {
        const MonotoneContext& mc = *in.monotone;
        const std::uint8_t cand_byte = mc.axis_bytes[a];
        if (!mono.tree_constrained && !mono_constrained(cand_byte)) return true;
        const std::size_t level = in.level;
        std::array<std::uint8_t, kMaxTreeDepth> bytes = mono.tree_bytes;
        bytes[level] = cand_byte;
        const std::size_t half = std::size_t{1} << level;
        std::array<double, kLeafSlots> values{};
        for (std::size_t l = 0; l < in.hist.n_leaves; ++l) {
            values[l + half] =
                newton_leaf(rules.max_delta_step, low.g[l], low.h[l], rules.lambda, rules.l1_leaf, rules.leaf_scale)
                    .value;
            values[l] = newton_leaf(rules.max_delta_step, tot.g[l] - low.g[l], tot.h[l] - low.h[l], rules.lambda,
                                    rules.l1_leaf, rules.leaf_scale)
                            .value;
        }
        std::array<bool, kLeafSlots> reach{};
        bool repeated = false;
        for (std::size_t l = 0; l < level; ++l) repeated = repeated || mc.splits[l].axis == cand.axis;
        if (repeated) {
            std::array<Split, kMaxTreeDepth> with{};
            for (std::size_t l = 0; l < level; ++l) with[l] = mc.splits[l];
            with[level] = cand;
            reach = monotone_reachable(std::span<const Split>(with.data(), level + 1));
        } else {
            for (std::size_t j = 0; j < 2 * half; ++j) reach[j] = mono.current_reach[j & (half - 1)];
        }
        return candidate_monotone_ok(std::span<const double>(values.data(), 2 * half), level + 1,
                                     std::span<const std::uint8_t>(bytes.data(), level + 1),
                                     std::span<const bool>(reach.data(), 2 * half));
    }

    // The axis' best candidate: the first of its maximal scores.
    Result<std::optional<ScoredCandidate>> score_axis(std::size_t a) const {
        const Hist& hist = in.hist;
        const std::size_t n_leaves = hist.n_leaves;
        std::optional<ScoredCandidate> best;
        const std::size_t nb = in.n_data_bins[a];
        if (nb == 0) return best;
        LeafSums tot{};
        LeafSums miss{};
        LeafSums pre{};
        LeafSums low{};
        if (nb + 1 > hist.n_bins) return err_oob("n_data_bins index");
        if (nb - 1 > 255) return err_oob("bin_le exceeded u8");
        const std::uint32_t axis = in.axes[a];
        axis_totals(a, nb, tot, miss, pre);
        double parent = -0.0;
        for (std::size_t l = 0; l < n_leaves; ++l) parent += score(tot.g[l], tot.h[l]);

        const MultiplierPair mult = in.multipliers ? (*in.multipliers)[a] : MultiplierPair{};
        const ThresholdSet* realized = in.realized ? &(*in.realized)[a] : nullptr;
        // Without missing rows in any leaf, sending the missing bin left
        // scores exactly as sending it right (its cells hold exact zeros),
        // and the right-going candidate comes first and wins ties; only the
        // noise and the monotone check can tell the two apart.
        bool no_missing = !noisy && !in.monotone;
        for (std::size_t l = 0; l < n_leaves && no_missing; ++l) {
            no_missing = miss.c[l] == 0 && miss.g[l] == 0.0 && miss.h[l] == 0.0 && miss.w[l] == 0.0;
        }

        for (std::size_t t = 0; t < nb; ++t) {
            if (t >= 1) {
                for (std::size_t l = 0; l < n_leaves; ++l) {
                    const std::size_t c = hist.cell(l, a, t);
                    pre.g[l] += hist.g[c];
                    pre.h[l] += hist.h[c];
                    pre.w[l] += hist.wsum[c];
                    pre.c[l] += hist.count[c];
                }
            }
            for (const bool ml : {false, true}) {
                if (t == 0 && !ml) continue;
                if (t >= 1 && ml && no_missing) continue;
                double child = -0.0;
                bool credible = true;
                for (std::size_t l = 0; l < n_leaves; ++l) {
                    const double gl = ml ? pre.g[l] + miss.g[l] : pre.g[l];
                    const double hl = ml ? pre.h[l] + miss.h[l] : pre.h[l];
                    low.g[l] = gl;
                    low.h[l] = hl;
                    const double gr = tot.g[l] - gl;
                    const double hr = tot.h[l] - hl;
                    child += score(gl, hl);
                    child += score(gr, hr);
                    if (floors && credible) {
                        const std::uint64_t cl = ml ? pre.c[l] + miss.c[l] : pre.c[l];
                        const double wl = ml ? pre.w[l] + miss.w[l] : pre.w[l];
                        const std::uint64_t cr = tot.c[l] >= cl ? tot.c[l] - cl : 0;
                        const double wr = tot.w[l] - wl;
                        credible = side_ok(cl, hl, wl) && side_ok(cr, hr, wr);
                    }
                }
                const double gain = 0.5 * (child - parent);
                if (!std::isfinite(gain) || !(gain > rules.min_split_gain)) continue;
                if (in.hurdle && !(gain >= *in.hurdle)) continue;
                if (!credible) continue;
                const auto bin_le = static_cast<std::uint8_t>(t);
                if (in.monotone) {
                    QM_TRY_ASSIGN(const bool ok, monotone_ok(a, Split{axis, bin_le, ml}, tot, low));
                    if (!ok) continue;
                }
                double m = 1.0;
                if (in.multipliers) {
                    m = mult.existing;
                    if (realized != nullptr && !realized->contains(bin_le)) m = mult.fresh;
                }
                const double adj = noisy ? noise.adjustment(axis, bin_le, ml) : 0.0;
                const double s = (gain > 0.0 ? gain : 0.0) * m + adj;
                if (!best || s > best->score) best = ScoredCandidate{s, gain, axis, bin_le, ml};
            }
        }
        return best;
    }
};

}  // namespace

Result<std::optional<ScoredCandidate>> best_level_split_scored(const LevelScoreInputs& in, const SplitRules& rules) {
    QM_TRY(check_level_inputs(in));
    QM_TRY_ASSIGN(const LevelMonotone mono, level_monotone(in));
    const LevelScorer scorer(in, rules, mono);

    // Each axis' best candidate, then the first maximum over the axes in
    // list order: the same choice as one enumeration of all candidates, so
    // the axes may be scored in parallel.
    const std::size_t n_axes = in.axes.size();
    QM_TRY_ASSIGN(std::vector<std::optional<ScoredCandidate>> per_axis,
                  try_alloc<std::optional<ScoredCandidate>>(n_axes, "split candidates"));
    std::size_t work = 0;
    for (std::size_t a = 0; a < n_axes; ++a) work += in.n_data_bins[a];
    const bool serial = work * in.hist.n_leaves < kParallelScoreWork;
    QM_TRY(parallel_chunks(
        n_axes,
        [&](std::size_t a) -> Status {
            auto r = scorer.score_axis(a);
            if (!r) return fail(std::move(r).error());
            per_axis[a] = *r;
            return {};
        },
        serial));
    std::optional<ScoredCandidate> best;
    for (const auto& c : per_axis) {
        if (c && (!best || c->score > best->score)) best = c;
    }
    return best;
}

}  // namespace quorvel
