#include "split.hpp"

#include <algorithm>
#include <cmath>

#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/parallel.hpp"
#include "../util/rng.hpp"
#include "leaf.hpp"

namespace quorvel {

namespace {

// Leaf x threshold cells of a level from which its scoring runs in parallel,
// and about the cells of one parallel piece. A fork-join costs about as much
// as scoring a few thousand cells, and an axis cut into pieces is summed in
// full by each of them, so smaller levels run on the calling thread and
// pieces stay large. Scoring on the calling thread leaves every other core
// idle, so a level goes parallel as soon as it holds a few pieces.
constexpr std::size_t kParallelScoreWork = 8192;
constexpr std::size_t kPieceCells = 4096;

// Leaves of the deepest level that can still be split.
constexpr std::size_t kMaxLevelLeaves = 128;

// Leaf x threshold prefix sums held at once, and the most thresholds of one
// block: a block is scored leaf by leaf, each leaf's thresholds in one loop.
constexpr std::size_t kBlockCells = 2048;
constexpr std::size_t kMaxBlockThresholds = 256;

// Leaves whose running sums advance together.
constexpr std::size_t kLeafGroup = 4;

constexpr std::uint64_t kNoiseSalt = 0x7c11ac8ead5d6256ULL;

struct ScoreFn {
    double lambda;
    double l1;
    bool has_cap;
    double cap;

    // How the step is capped: not at all, by clamping to [-cap, cap] as a
    // max then a min (the same result whenever the cap is not negative), or
    // as the literal two-sided test, kept for a negative cap.
    enum class Cap { none, clamp, nested };

    Cap cap_form() const {
        if (!has_cap) return Cap::none;
        return cap < 0.0 ? Cap::nested : Cap::clamp;
    }

    // The score with the L1 and cap settings fixed at compile time and every
    // branch a select, so that a loop of them vectorises. Each lane does the
    // same IEEE operations as a scalar call, hence gives the same bits; a
    // NaN gradient passes the shrinkage unchanged, a NaN step the cap.
    template <bool L1, Cap C>
    double at(double g, double h) const {
        const double d = h + lambda;
        double t = g;
        if constexpr (L1) {
            const double shrunk = std::fabs(g) - l1;
            const double st = std::copysign(shrunk > 0.0 ? shrunk : 0.0, g);
            t = g != g ? g : st;
        }
        double w = -t / d;
        if constexpr (C == Cap::clamp) {
            const double lo = -cap > w ? -cap : w;
            w = cap < lo ? cap : lo;
        } else if constexpr (C == Cap::nested) {
            w = w < -cap ? -cap : (w > cap ? cap : w);
        }
        const double s = -2.0 * t * w - d * (w * w);
        const double pos = s > 0.0 ? s : 0.0;
        return d <= 0.0 ? 0.0 : pos;
    }

    double operator()(double g, double h) const {
        const bool shrink = l1 > 0.0;
        switch (cap_form()) {
            case Cap::none: return shrink ? at<true, Cap::none>(g, h) : at<false, Cap::none>(g, h);
            case Cap::clamp: return shrink ? at<true, Cap::clamp>(g, h) : at<false, Cap::clamp>(g, h);
            case Cap::nested: break;
        }
        return shrink ? at<true, Cap::nested>(g, h) : at<false, Cap::nested>(g, h);
    }
};

// Adds one leaf's two side scores of n thresholds to their candidates' child
// sums, the low side first: per candidate the sum runs over the leaves in
// order, as it always has, while the thresholds share no dependency.
// Inlined into a plain and a 256-bit-vector copy; the lanes of either do
// the same operations, so both give the same sums.
template <bool L1, ScoreFn::Cap C>
[[gnu::always_inline]] inline void leaf_scores_body(const ScoreFn& f, const double* __restrict lg,
                                                    const double* __restrict lh, std::size_t n, double tg, double th,
                                                    double* __restrict child) {
    for (std::size_t j = 0; j < n; ++j) {
        const double gl = lg[j];
        const double hl = lh[j];
        child[j] += f.at<L1, C>(gl, hl);
        child[j] += f.at<L1, C>(tg - gl, th - hl);
    }
}

template <bool L1, ScoreFn::Cap C>
void add_leaf_scores(const ScoreFn& f, const double* __restrict lg, const double* __restrict lh, std::size_t n,
                     double tg, double th, double* __restrict child) {
    leaf_scores_body<L1, C>(f, lg, lh, n, tg, th, child);
}

template <bool L1, ScoreFn::Cap C>
[[gnu::target("avx2")]] void add_leaf_scores_wide(const ScoreFn& f, const double* __restrict lg,
                                                  const double* __restrict lh, std::size_t n, double tg, double th,
                                                  double* __restrict child) {
    leaf_scores_body<L1, C>(f, lg, lh, n, tg, th, child);
}

using AddLeafScores = void (*)(const ScoreFn&, const double*, const double*, std::size_t, double, double, double*);

template <bool L1, ScoreFn::Cap C>
AddLeafScores leaf_scores_on() {
    return cpu_has_avx2() ? add_leaf_scores_wide<L1, C> : add_leaf_scores<L1, C>;
}

template <bool L1>
AddLeafScores leaf_scores_with(ScoreFn::Cap c) {
    switch (c) {
        case ScoreFn::Cap::none: return leaf_scores_on<L1, ScoreFn::Cap::none>();
        case ScoreFn::Cap::clamp: return leaf_scores_on<L1, ScoreFn::Cap::clamp>();
        case ScoreFn::Cap::nested: break;
    }
    return leaf_scores_on<L1, ScoreFn::Cap::nested>();
}

AddLeafScores leaf_scores_for(const ScoreFn& f) {
    return f.l1 > 0.0 ? leaf_scores_with<true>(f.cap_form()) : leaf_scores_with<false>(f.cap_form());
}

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

// Every axis' present-bin count fits the histogram and a byte threshold.
Status check_axis_bins(const LevelScoreInputs& in) {
    for (const std::size_t nb : in.n_data_bins) {
        if (nb == 0) continue;
        if (nb + 1 > in.hist.n_bins) return err_oob("n_data_bins index");
        if (nb - 1 > 255) return err_oob("bin_le exceeded u8");
    }
    return {};
}

// A run of one axis' thresholds [t_lo, t_hi), scored as one task.
struct Piece {
    std::size_t axis_pos = 0;
    std::size_t t_lo = 0;
    std::size_t t_hi = 0;
};

// The outcome of a run of candidates in enumeration order: the first one
// accepted, and the first maximum among those whose score is a number.
// Together they continue any earlier run exactly as one enumeration would,
// where the first candidate is kept against every later one and a NaN score
// never wins a comparison.
struct RunBest {
    std::optional<ScoredCandidate> first;
    std::optional<ScoredCandidate> top;

    void offer(const ScoredCandidate& c) {
        if (!first) first = c;
        if (!std::isnan(c.score) && (!top || c.score > top->score)) top = c;
    }

    void continue_into(std::optional<ScoredCandidate>& best) const {
        if (!best) best = first;
        if (best && top && top->score > best->score) best = top;
    }
};

// What every piece of an axis needs: the per-leaf totals, the missing bin,
// the parent score, and the low-side prefix just before the piece.
struct AxisState {
    LeafSums tot;
    LeafSums miss;
    LeafSums start;
    double parent = -0.0;
    bool no_missing = false;
};

// One block of a piece: per leaf the low-side prefix sums of the block's
// thresholds (leaf l's threshold j at l * len + j), and per candidate the
// child score sums and the credibility verdicts.
struct Block {
    std::size_t t0 = 0;
    std::size_t n = 0;
    std::size_t len = 0;
    std::array<double, kBlockCells> g;
    std::array<double, kBlockCells> h;
    std::array<double, kMaxBlockThresholds> child_right;  // missing bin goes right
    std::array<double, kMaxBlockThresholds> child_left;   // missing bin goes left
    std::array<bool, kMaxBlockThresholds> cred_right;
    std::array<bool, kMaxBlockThresholds> cred_left;
};

// Scores the candidates of one level, a piece at a time.
struct LevelScorer {
    const LevelScoreInputs& in;
    const SplitRules& rules;
    ScoreFn score;
    AddLeafScores add_scores;
    bool floors;             // some leaf floor is set
    bool empty_side_passes;  // deep trees let a side without rows pass the floors
    SplitNoise noise;
    bool noisy;
    LevelMonotone mono;

    LevelScorer(const LevelScoreInputs& in_, const SplitRules& rules_, const LevelMonotone& mono_)
        : in(in_),
          rules(rules_),
          score{rules_.leaf.lambda, rules_.leaf.l1_leaf, rules_.leaf.max_delta_step.has_value(),
                rules_.leaf.max_delta_step.value_or(0.0)},
          add_scores(leaf_scores_for(score)),
          floors(rules_.credibility.min_data_in_leaf > 0 || rules_.credibility.min_sum_hessian_in_leaf > 0.0 ||
                 rules_.credibility.min_weight_sum_in_leaf > 0.0),
          empty_side_passes(rules_.max_depth >= 4),
          noise{rules_.seed, in_.level, rules_.random_strength, rules_.round},
          noisy(rules_.random_strength > 0.0),
          mono(mono_) {}

    // Calls f.template operator()<K>(l) over the leaves in groups of K
    // consecutive leaves: a group's sums are independent chains that overlap.
    template <class F>
    void for_leaf_groups(F&& f) const {
        const std::size_t n_leaves = in.hist.n_leaves;
        std::size_t l = 0;
        for (; l + kLeafGroup <= n_leaves; l += kLeafGroup) f.template operator()<kLeafGroup>(l);
        for (; l < n_leaves; ++l) f.template operator()<1>(l);
    }

    // The sums of bins 1..nb of K leaves from l0, and of bins 1..t_lo-1 as
    // the prefix just before the piece. Weights and counts only feed floors.
    template <std::size_t K, bool Floors>
    void sum_rows(const Piece& p, std::size_t l0, AxisState& st) const {
        const Hist& hist = in.hist;
        const std::size_t stride = hist.n_axes * hist.n_bins;
        const std::size_t base = hist.cell(l0, p.axis_pos, 0);
        const double* hg = hist.g.data() + base;
        const double* hh = hist.h.data() + base;
        const double* hw = hist.wsum.data() + base;
        const std::uint32_t* hc = hist.count.data() + base;
        std::array<double, K> sg{}, sh{}, sw{};
        std::array<std::uint64_t, K> sc{};
        auto add = [&](std::size_t b_lo, std::size_t b_hi) {
            for (std::size_t b = b_lo; b < b_hi; ++b) {
                for (std::size_t k = 0; k < K; ++k) {
                    sg[k] += hg[k * stride + b];
                    sh[k] += hh[k * stride + b];
                    if constexpr (Floors) {
                        sw[k] += hw[k * stride + b];
                        sc[k] += hc[k * stride + b];
                    }
                }
            }
        };
        auto store = [&](LeafSums& out) {
            for (std::size_t k = 0; k < K; ++k) {
                out.g[l0 + k] = sg[k];
                out.h[l0 + k] = sh[k];
                out.w[l0 + k] = sw[k];
                out.c[l0 + k] = sc[k];
            }
        };
        const std::size_t first = p.t_lo < 1 ? 1 : p.t_lo;
        add(1, first);
        store(st.start);
        add(first, in.n_data_bins[p.axis_pos] + 1);
        store(st.tot);
    }

    // Totals over all of the axis' bins, summed like the low side's prefix
    // (present bins ascending, then the missing bin), so that a side without
    // rows comes out exactly zero and a split that moves no row has a gain
    // of exactly zero.
    void axis_state(const Piece& p, AxisState& st) const {
        const Hist& hist = in.hist;
        const std::size_t n_leaves = hist.n_leaves;
        for_leaf_groups([&]<std::size_t K>(std::size_t l) {
            if (floors) {
                sum_rows<K, true>(p, l, st);
            } else {
                sum_rows<K, false>(p, l, st);
            }
        });
        st.parent = -0.0;
        for (std::size_t l = 0; l < n_leaves; ++l) {
            const std::size_t c = hist.cell(l, p.axis_pos, 0);
            st.miss.g[l] = hist.g[c];
            st.miss.h[l] = hist.h[c];
            st.miss.w[l] = hist.wsum[c];
            st.miss.c[l] = hist.count[c];
            st.tot.g[l] += hist.g[c];
            st.tot.h[l] += hist.h[c];
            st.tot.w[l] += hist.wsum[c];
            st.tot.c[l] += hist.count[c];
            st.parent += score(st.tot.g[l], st.tot.h[l]);
        }
        // Without missing rows in any leaf, sending the missing bin left
        // scores exactly as sending it right (its cells hold exact zeros),
        // and the right-going candidate comes first and wins ties; only the
        // noise and the monotone check can tell the two apart.
        st.no_missing = !noisy && !in.monotone;
        for (std::size_t l = 0; l < n_leaves && st.no_missing; ++l) {
            st.no_missing = st.miss.c[l] == 0 && st.miss.g[l] == 0.0 && st.miss.h[l] == 0.0 && st.miss.w[l] == 0.0;
        }
    }

    bool side_ok(std::uint64_t c, double h, double w) const {
        if (empty_side_passes && c == 0) return true;
        const CredibilityFloor& f = rules.credibility;
        return !(c < f.min_data_in_leaf || h < f.min_sum_hessian_in_leaf || w < f.min_weight_sum_in_leaf);
    }

    // Whether both sides of one leaf pass the floors, with the given low side.
    bool sides_ok(std::size_t l, const AxisState& st, std::uint64_t cl, double hl, double wl) const {
        const std::uint64_t cr = st.tot.c[l] >= cl ? st.tot.c[l] - cl : 0;
        return side_ok(cl, hl, wl) && side_ok(cr, st.tot.h[l] - hl, st.tot.w[l] - wl);
    }

    // Advances the running low-side prefix `run` of K leaves from l0 through
    // the block's thresholds, recording the sums and, under floors, whether
    // both sides of every leaf stay credible.
    template <std::size_t K, bool Floors>
    void prefix_rows(std::size_t a, std::size_t l0, const AxisState& st, LeafSums& run, Block& blk) const {
        const Hist& hist = in.hist;
        const std::size_t stride = hist.n_axes * hist.n_bins;
        const std::size_t base = hist.cell(l0, a, 0);
        const double* hg = hist.g.data() + base;
        const double* hh = hist.h.data() + base;
        const double* hw = hist.wsum.data() + base;
        const std::uint32_t* hc = hist.count.data() + base;
        double* bg = blk.g.data() + l0 * blk.len;
        double* bh = blk.h.data() + l0 * blk.len;
        const std::size_t len = blk.len;
        std::array<double, K> rg, rh, rw;
        std::array<std::uint64_t, K> rc;
        for (std::size_t k = 0; k < K; ++k) {
            rg[k] = run.g[l0 + k];
            rh[k] = run.h[l0 + k];
            rw[k] = run.w[l0 + k];
            rc[k] = run.c[l0 + k];
        }
        // Threshold 0 sends no present bin low: its prefix is the start.
        const std::size_t j0 = blk.t0 == 0 ? 1 : 0;
        for (std::size_t j = 0; j < blk.n; ++j) {
            const std::size_t t = blk.t0 + j;
            for (std::size_t k = 0; k < K; ++k) {
                if (j >= j0) {
                    rg[k] += hg[k * stride + t];
                    rh[k] += hh[k * stride + t];
                    if constexpr (Floors) {
                        rw[k] += hw[k * stride + t];
                        rc[k] += hc[k * stride + t];
                    }
                }
                bg[k * len + j] = rg[k];
                bh[k * len + j] = rh[k];
                if constexpr (Floors) {
                    const std::size_t l = l0 + k;
                    blk.cred_right[j] = blk.cred_right[j] && sides_ok(l, st, rc[k], rh[k], rw[k]);
                    blk.cred_left[j] = blk.cred_left[j] && sides_ok(l, st, rc[k] + st.miss.c[l], rh[k] + st.miss.h[l],
                                                                    rw[k] + st.miss.w[l]);
                }
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            run.g[l0 + k] = rg[k];
            run.h[l0 + k] = rh[k];
            run.w[l0 + k] = rw[k];
            run.c[l0 + k] = rc[k];
        }
    }

    // The block's prefix sums of every leaf.
    void block_prefix(std::size_t a, const AxisState& st, LeafSums& run, Block& blk) const {
        if (floors) {
            std::fill_n(blk.cred_right.begin(), blk.n, true);
            std::fill_n(blk.cred_left.begin(), blk.n, true);
        }
        for_leaf_groups([&]<std::size_t K>(std::size_t l) {
            if (floors) {
                prefix_rows<K, true>(a, l, st, run, blk);
            } else {
                prefix_rows<K, false>(a, l, st, run, blk);
            }
        });
    }

    // The child score sums of the block's candidates. The missing-left sums
    // are needed only where those candidates are scored at all.
    void block_scores(const AxisState& st, Block& blk) const {
        const std::size_t n_left = st.no_missing ? (blk.t0 == 0 ? 1 : 0) : blk.n;
        std::array<double, kMaxBlockThresholds> lg;
        std::array<double, kMaxBlockThresholds> lh;
        std::fill_n(blk.child_right.begin(), blk.n, -0.0);
        std::fill_n(blk.child_left.begin(), n_left, -0.0);
        for (std::size_t l = 0; l < in.hist.n_leaves; ++l) {
            const double* bg = blk.g.data() + l * blk.len;
            const double* bh = blk.h.data() + l * blk.len;
            add_scores(score, bg, bh, blk.n, st.tot.g[l], st.tot.h[l], blk.child_right.data());
            if (n_left == 0) continue;
            for (std::size_t j = 0; j < n_left; ++j) {
                lg[j] = bg[j] + st.miss.g[l];
                lh[j] = bh[j] + st.miss.h[l];
            }
            add_scores(score, lg.data(), lh.data(), n_left, st.tot.g[l], st.tot.h[l], blk.child_left.data());
        }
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
        const LeafStep& s = rules.leaf;
        for (std::size_t l = 0; l < in.hist.n_leaves; ++l) {
            values[l + half] =
                newton_leaf(s.max_delta_step, low.g[l], low.h[l], s.lambda, s.l1_leaf, s.leaf_scale).value;
            values[l] = newton_leaf(s.max_delta_step, tot.g[l] - low.g[l], tot.h[l] - low.h[l], s.lambda, s.l1_leaf,
                                    s.leaf_scale)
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

    // The monotone check of the block's candidate j, its low sides rebuilt
    // from the block's prefix sums.
    Result<bool> block_monotone_ok(std::size_t a, const Split& cand, const AxisState& st, const Block& blk,
                                   std::size_t j) const {
        LeafSums low;
        for (std::size_t l = 0; l < in.hist.n_leaves; ++l) {
            const double pg = blk.g[l * blk.len + j];
            const double ph = blk.h[l * blk.len + j];
            low.g[l] = cand.missing_left ? pg + st.miss.g[l] : pg;
            low.h[l] = cand.missing_left ? ph + st.miss.h[l] : ph;
        }
        return monotone_ok(a, cand, st.tot, low);
    }

    // Applies the acceptance rules and the ranking to the block's candidates
    // in enumeration order: thresholds ascending, missing right then left.
    Status block_candidates(std::size_t a, const AxisState& st, const Block& blk, RunBest& out) const {
        const std::uint32_t axis = in.axes[a];
        const MultiplierPair mult = in.multipliers ? (*in.multipliers)[a] : MultiplierPair{};
        const ThresholdSet* realized = in.realized ? &(*in.realized)[a] : nullptr;
        // Without multipliers and noise a score is max(gain, 0), never NaN:
        // a candidate whose gain does not exceed the run's top cannot
        // displace it. A candidate is looked at only when its gain exceeds
        // `bar`: the split-gain floor, then under plain ranking the top's.
        const bool by_gain = !in.multipliers && !noisy;
        double bar = by_gain && out.top ? out.top->gain : rules.min_split_gain;
        auto consider = [&](std::size_t j, bool ml) -> Status {
            const double child = ml ? blk.child_left[j] : blk.child_right[j];
            const double gain = 0.5 * (child - st.parent);
            if (!(gain > bar) || !std::isfinite(gain)) return {};
            if (in.hurdle && !(gain >= *in.hurdle)) return {};
            if (floors && !(ml ? blk.cred_left[j] : blk.cred_right[j])) return {};
            const auto bin_le = static_cast<std::uint8_t>(blk.t0 + j);
            if (in.monotone) {
                QM_TRY_ASSIGN(const bool ok, block_monotone_ok(a, Split{axis, bin_le, ml}, st, blk, j));
                if (!ok) return {};
            }
            double m = 1.0;
            if (in.multipliers) {
                m = mult.existing;
                if (realized != nullptr && !realized->contains(bin_le)) m = mult.fresh;
            }
            const double adj = noisy ? noise.adjustment(axis, bin_le, ml) : 0.0;
            const double s = (gain > 0.0 ? gain : 0.0) * m + adj;
            out.offer(ScoredCandidate{s, gain, axis, bin_le, ml});
            if (by_gain) bar = out.top->gain;
            return {};
        };
        // Threshold 0 has only its missing-left candidate; without missing
        // rows the missing-left ones of later thresholds never win.
        for (std::size_t j = 0; j < blk.n; ++j) {
            const std::size_t t = blk.t0 + j;
            if (t >= 1) QM_TRY(consider(j, false));
            if (t == 0 || !st.no_missing) QM_TRY(consider(j, true));
        }
        return {};
    }

    // The piece's candidates, block by block.
    Result<RunBest> score_piece(const Piece& p) const {
        RunBest out;
        const std::size_t n_leaves = in.hist.n_leaves;
        AxisState st;
        axis_state(p, st);
        LeafSums& run = st.start;
        Block blk;
        blk.len = n_leaves == 0 ? kMaxBlockThresholds : kBlockCells / n_leaves;
        if (blk.len > kMaxBlockThresholds) blk.len = kMaxBlockThresholds;
        for (blk.t0 = p.t_lo; blk.t0 < p.t_hi; blk.t0 += blk.len) {
            blk.n = p.t_hi - blk.t0 < blk.len ? p.t_hi - blk.t0 : blk.len;
            block_prefix(p.axis_pos, st, run, blk);
            block_scores(st, blk);
            QM_TRY(block_candidates(p.axis_pos, st, blk, out));
        }
        return out;
    }
};

// The pieces of a level in enumeration order: whole axes when scored on one
// thread, otherwise axes cut into threshold runs of about kPieceCells cells.
Result<std::vector<Piece>> plan_pieces(const LevelScoreInputs& in, bool whole_axes) {
    const std::size_t n_leaves = in.hist.n_leaves == 0 ? 1 : in.hist.n_leaves;
    std::vector<Piece> pieces;
    std::size_t n_pieces = 0;
    auto cuts = [&](std::size_t nb) {
        if (whole_axes) return std::size_t{1};
        return chunk_count(nb * n_leaves, kPieceCells);
    };
    for (const std::size_t nb : in.n_data_bins) n_pieces += nb == 0 ? 0 : cuts(nb);
    QM_TRY(try_reserve(pieces, n_pieces, "split pieces"));
    for (std::size_t a = 0; a < in.n_data_bins.size(); ++a) {
        const std::size_t nb = in.n_data_bins[a];
        if (nb == 0) continue;
        const std::size_t k = cuts(nb);
        for (std::size_t i = 0; i < k; ++i) pieces.push_back(Piece{a, nb * i / k, nb * (i + 1) / k});
    }
    return pieces;
}

}  // namespace

Result<std::optional<ScoredCandidate>> best_level_split_scored(const LevelScoreInputs& in, const SplitRules& rules) {
    QM_TRY(check_level_inputs(in));
    QM_TRY_ASSIGN(const LevelMonotone mono, level_monotone(in));
    QM_TRY(check_axis_bins(in));
    const LevelScorer scorer(in, rules, mono);

    // Each piece's run of candidates, continued piece after piece within an
    // axis: the axis' best is exactly that of one enumeration of its
    // candidates, however the axis was cut, so the thread count may choose
    // the cut. Then the first maximum over the axes in list order.
    std::size_t work = 0;
    for (const std::size_t nb : in.n_data_bins) work += nb;
    const bool serial = work * in.hist.n_leaves < kParallelScoreWork || current_threads() == 1;
    QM_TRY_ASSIGN(const std::vector<Piece> pieces, plan_pieces(in, serial));
    QM_TRY_ASSIGN(std::vector<RunBest> runs, try_alloc<RunBest>(pieces.size(), "split candidates"));
    QM_TRY(parallel_chunks(
        pieces.size(),
        [&](std::size_t i) -> Status {
            QM_TRY_ASSIGN(runs[i], scorer.score_piece(pieces[i]));
            return {};
        },
        serial));
    std::optional<ScoredCandidate> best;
    for (std::size_t i = 0; i < pieces.size();) {
        std::optional<ScoredCandidate> axis_best;
        const std::size_t a = pieces[i].axis_pos;
        for (; i < pieces.size() && pieces[i].axis_pos == a; ++i) runs[i].continue_into(axis_best);
        if (axis_best && (!best || axis_best->score > best->score)) best = axis_best;
    }
    return best;
}

}  // namespace quorvel
