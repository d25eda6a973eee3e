#include "training_prior.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>

#include "../util/alloc.hpp"
#include "smoothing.hpp"

namespace quorvel {

namespace {

// Signed integer whose order is the IEEE-754 total order of the double.
inline std::int64_t total_order_key(double x) noexcept {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

inline bool key_before(double mean_a, std::size_t a, double mean_b, std::size_t b) noexcept {
    const std::int64_t ka = total_order_key(mean_a);
    const std::int64_t kb = total_order_key(mean_b);
    return ka < kb || (ka == kb && a < b);
}

constexpr std::size_t kMaxPathDepth = 128;
// Node saves per trial; a trial touches a few root-to-node paths.
constexpr std::size_t kJournalCapacity = 1024;

}  // namespace

Result<TrainingPriorIndex> TrainingPriorIndex::create(std::size_t n_levels) {
    if (n_levels > (std::size_t{1} << 32)) return err_invalid_input("too many categorical levels");
    TrainingPriorIndex idx;
    QM_TRY_ASSIGN(idx.nodes, try_alloc<Node>(n_levels, "categorical prior index"));
    for (std::size_t i = 0; i < n_levels; ++i)
        idx.nodes[i].priority = splitmix64_mix((static_cast<std::uint64_t>(i) * kSplitMixGolden) ^ kCatHashSalt);
    QM_TRY_ASSIGN(idx.cache_, try_alloc<CredibleCache>(n_levels, "categorical prior index"));
    QM_TRY(try_reserve(idx.journal_, kJournalCapacity, "categorical prior journal"));
    QM_TRY(try_reserve(idx.cache_journal_, kJournalCapacity, "categorical prior journal"));
    return idx;
}

// Every change to a node goes through `node_mut`: the node is saved here for
// rollback during a trial, and its cached credible summary no longer
// describes its subtree.
void TrainingPriorIndex::save(std::size_t i) noexcept {
    Node& n = nodes[i];
    if (journal_.size() == journal_.capacity() || cache_journal_.size() == cache_journal_.capacity()) {
        journal_overflow_ = true;
        return;
    }
    journal_.push_back({n, i});
    if (cache_[i].valid) cache_journal_.emplace_back(i, cache_[i]);
    n.stamp = epoch_;
}

bool TrainingPriorIndex::key_less(std::size_t a, std::size_t b) const noexcept {
    return key_before(nodes[a].moment.mean, a, nodes[b].moment.mean, b);
}

void TrainingPriorIndex::refresh(Node& n) noexcept {
    Summary s = Summary::of(n.moment);
    if (n.left != kNone) s = Summary::merge(nodes[n.left].summary, s);
    if (n.right != kNone) s = Summary::merge(s, nodes[n.right].summary);
    n.summary = s;
    n.stale = false;
}

// Every node whose subtree changed since its summary was computed is stale,
// and so are all its ancestors: recompute along stale paths only.
void TrainingPriorIndex::ensure(std::size_t i) noexcept {
    if (i == kNone || !nodes[i].stale) return;
    ensure(nodes[i].left);
    ensure(nodes[i].right);
    refresh(node_mut(i));
}

void TrainingPriorIndex::flush() noexcept { ensure(root); }

std::pair<std::size_t, std::size_t> TrainingPriorIndex::split(std::size_t subtree, std::size_t target) noexcept {
    if (subtree == kNone) return {kNone, kNone};
    if (key_less(subtree, target)) {
        auto [lo, hi] = split(nodes[subtree].right, target);
        Node& n = node_mut(subtree);
        n.right = lo;
        n.stale = true;
        return {subtree, hi};
    }
    auto [lo, hi] = split(nodes[subtree].left, target);
    Node& n = node_mut(subtree);
    n.left = hi;
    n.stale = true;
    return {lo, subtree};
}

std::size_t TrainingPriorIndex::merge(std::size_t a, std::size_t b) noexcept {
    if (a == kNone) return b;
    if (b == kNone) return a;
    const bool a_on_top = nodes[a].priority < nodes[b].priority || (nodes[a].priority == nodes[b].priority && a < b);
    if (a_on_top) {
        const std::size_t r = merge(nodes[a].right, b);
        Node& n = node_mut(a);
        n.right = r;
        n.stale = true;
        return a;
    }
    const std::size_t l = merge(a, nodes[b].left);
    Node& n = node_mut(b);
    n.left = l;
    n.stale = true;
    return b;
}

std::size_t TrainingPriorIndex::remove(std::size_t subtree, std::size_t target) noexcept {
    if (subtree == kNone) return kNone;
    if (subtree == target) return merge(nodes[subtree].left, nodes[subtree].right);
    if (key_less(target, subtree)) {
        const std::size_t l = remove(nodes[subtree].left, target);
        Node& n = node_mut(subtree);
        n.left = l;
        n.stale = true;
    } else {
        const std::size_t r = remove(nodes[subtree].right, target);
        Node& n = node_mut(subtree);
        n.right = r;
        n.stale = true;
    }
    return subtree;
}

Status TrainingPriorIndex::set(std::size_t level, const TrainingMoment& moment) {
    if (level >= nodes.size()) return err_internal("prior index escaped");
    const bool linked = nodes[level].moment.weight > 0.0;
    const bool link = moment.weight > 0.0;
    if (linked) {
        // The root path of the level and its in-order neighbours.
        std::size_t path[kMaxPathDepth];
        std::size_t depth = 0;
        std::size_t pred = kNone, succ = kNone;
        std::size_t cur = root;
        bool deep = false;
        while (cur != level) {
            if (cur == kNone) return err_internal("prior index escaped");
            if (depth == kMaxPathDepth) {
                deep = true;
                break;
            }
            path[depth++] = cur;
            if (key_less(level, cur)) {
                succ = cur;
                cur = nodes[cur].left;
            } else {
                pred = cur;
                cur = nodes[cur].right;
            }
        }
        if (deep) {
            root = remove(root, level);
        } else {
            if (link) {
                if (std::size_t l = nodes[level].left; l != kNone) {
                    while (nodes[l].right != kNone) l = nodes[l].right;
                    pred = l;
                }
                if (std::size_t r = nodes[level].right; r != kNone) {
                    while (nodes[r].left != kNone) r = nodes[r].left;
                    succ = r;
                }
                // A new key that keeps its place between the neighbours
                // leaves the shape unchanged: only the root path goes stale.
                if ((pred == kNone || key_before(nodes[pred].moment.mean, pred, moment.mean, level)) &&
                    (succ == kNone || key_before(moment.mean, level, nodes[succ].moment.mean, succ))) {
                    Node& n = node_mut(level);
                    n.moment = moment;
                    n.stale = true;
                    for (std::size_t k = 0; k < depth; ++k) node_mut(path[k]).stale = true;
                    return {};
                }
            }
            // Unlink: the merge of the level's children takes its place.
            const std::size_t sub = merge(nodes[level].left, nodes[level].right);
            if (depth == 0) {
                root = sub;
            } else {
                Node& parent = node_mut(path[depth - 1]);
                if (parent.left == level)
                    parent.left = sub;
                else
                    parent.right = sub;
            }
            for (std::size_t k = 0; k < depth; ++k) node_mut(path[k]).stale = true;
        }
    }
    Node& n = node_mut(level);
    n.moment = moment;
    n.left = kNone;
    n.right = kNone;
    n.summary = Summary::of(moment);
    n.stale = false;
    if (link) insert(level);
    return {};
}

// Descends to where the level's priority puts it and splits the subtree
// found there around the level's key.
void TrainingPriorIndex::insert(std::size_t level) noexcept {
    std::size_t parent = kNone;
    bool as_left = false;
    std::size_t cur = root;
    const std::uint64_t prio = nodes[level].priority;
    while (cur != kNone && (nodes[cur].priority < prio || (nodes[cur].priority == prio && cur < level))) {
        node_mut(cur).stale = true;
        parent = cur;
        as_left = key_less(level, cur);
        cur = as_left ? nodes[cur].left : nodes[cur].right;
    }
    auto [lo, hi] = split(cur, level);
    Node& n = node_mut(level);
    n.left = lo;
    n.right = hi;
    n.stale = true;
    if (parent == kNone) {
        root = level;
    } else {
        Node& p = node_mut(parent);
        (as_left ? p.left : p.right) = level;
    }
}

Status TrainingPriorIndex::begin_trial() {
    flush();
    journal_.clear();
    cache_journal_.clear();
    if (++epoch_ == 0) {
        for (Node& n : nodes) n.stamp = 0;
        epoch_ = 1;
    }
    journal_root_ = root;
    journaling_ = true;
    journal_overflow_ = false;
    return {};
}

bool TrainingPriorIndex::rollback() noexcept {
    journaling_ = false;
    if (journal_overflow_) {
        journal_.clear();
        cache_journal_.clear();
        return false;
    }
    for (const Saved& saved : journal_) nodes[saved.index] = saved.node;
    for (const auto& [i, cache] : cache_journal_) cache_[i] = cache;
    cache_journal_.clear();
    journal_.clear();
    root = journal_root_;
    return true;
}

TrainingPriorIndex::Summary TrainingPriorIndex::credible(double p, double x) noexcept {
    flush();
    return credible_in(root, p, x).first;
}

namespace {

// Margins nearer than this share of their magnitudes count as zero, so that
// rounding in the margins and in the drift bound can never hide a change of
// status.
constexpr double kMarginTolerance = 1e-9;
constexpr double kDriftInflation = 1.0 + 1e-7;

inline double abs_diff(double a, double b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

// The levels of a subtree with w*(mean - p)^2 > x, folded along the tree:
// credible(left), then the node itself if it qualifies, then credible(right).
// A subtree none of whose levels qualifies folds to the empty summary and one
// all of whose levels qualify folds to its own summary, so the bounds of the
// subtree may settle either case without visiting it. A cached result is
// reused while no level can have changed status since it was computed; the
// fold is then bit for bit what a visit would give. Returns the fold and the
// slack left at (p, x).
std::pair<TrainingPriorIndex::Summary, double> TrainingPriorIndex::credible_in(std::size_t subtree, double p,
                                                                               double x) noexcept {
    if (subtree == kNone) return {Summary{}, std::numeric_limits<double>::infinity()};
    const Node& n = nodes[subtree];
    const Summary& s = n.summary;
    CredibleCache& cache = cache_[subtree];
    if (cache.valid) {
        // |change of w*(mean - p)^2 - x| <= max_w * d * (2 * far + d) + |dx| for every level.
        const double d = abs_diff(p, cache.p);
        const double far_ref = std::max(abs_diff(s.min_mean, cache.p), abs_diff(s.max_mean, cache.p));
        const double drift = (s.max_weight * d * (2.0 * far_ref + d) + abs_diff(x, cache.x)) * kDriftInflation;
        if (drift < cache.slack) return {cache.result, cache.slack - drift};
    }

    const double lo_dev = std::fabs(s.min_mean - p);
    const double hi_dev = std::fabs(s.max_mean - p);
    const double far = hi_dev > lo_dev ? hi_dev : lo_dev;
    const double top = s.max_weight * (far * far);
    Summary result;
    double slack;
    if (x >= top) {
        slack = (x - top) - kMarginTolerance * (std::fabs(x) + top);
        if (!(slack > 0.0)) slack = 0.0;
    } else {
        double near = 0.0;
        if (s.min_mean - p > near) near = s.min_mean - p;
        if (p - s.max_mean > near) near = p - s.max_mean;
        const double bottom = s.min_weight * (near * near);
        if (x < bottom) {
            result = s;
            slack = (bottom - x) - kMarginTolerance * (std::fabs(x) + bottom);
            if (!(slack > 0.0)) slack = 0.0;
        } else {
            const auto [left, left_slack] = credible_in(n.left, p, x);
            const double w = n.moment.weight;
            const double dev = n.moment.mean - p;
            const double f = w * (dev * dev);
            result = left;
            if (w > 0.0 && f > x) result = Summary::merge(result, Summary::of(n.moment));
            const auto [right, right_slack] = credible_in(n.right, p, x);
            result = Summary::merge(result, right);
            double own = std::fabs(f - x) - kMarginTolerance * (std::fabs(x) + f);
            if (!(own > 0.0)) own = 0.0;  // a level on the threshold (or NaN): never reused
            slack = std::min({left_slack, own, right_slack});
        }
    }
    cache = {p, x, slack, result, true};
    return {result, slack};
}

Result<std::pair<float, Smooth>> TrainingPriorIndex::prior(bool auto_smooth, float m) {
    if (root == kNone) return std::pair{0.0f, Smooth::fixed(0.0f)};
    if (root >= nodes.size()) return err_internal("prior index escaped");
    flush();
    const Summary& s = nodes[root].summary;
    if (s.count == 0) return std::pair{0.0f, Smooth::fixed(0.0f)};
    const float pf = static_cast<float>(s.mean);
    if (!auto_smooth) return std::pair{pf, Smooth::fixed(m)};

    const double p = static_cast<double>(pf);
    const double k = static_cast<double>(s.count);
    double strength = 0.0;
    if (s.count < 3) {
        const double s2 = s.within_m2 / s.weight;
        const double d = s.mean - p;
        const double b = (s.between_m2 + s.weight * (d * d)) / s.weight;
        if (b <= kAutoVarianceFloor)
            strength = s2 > kAutoVarianceFloor ? kAutoMaxStrength : 0.0;
        else
            strength = std::min(s2 / b, kAutoMaxStrength);
    } else {
        const double denom = s.weight - k;
        const double s2 = s.within_m2 / (denom > kAutoVarianceFloor ? denom : kAutoVarianceFloor);
        if (s2 <= kAutoVarianceFloor) {
            strength = 0.0;
        } else {
            const Summary c = credible_in(root, p, kAutoCredibleZ2 * s2).first;
            if (!(c.weight > 0.0)) {
                strength = kAutoMaxStrength;
            } else {
                const double d = c.mean - p;
                const double t = c.between_m2 + c.weight * (d * d) -
                                 (kAutoLevelCorrection * k + static_cast<double>(c.count)) * s2;
                if (t / c.weight <= kAutoVarianceFloor)
                    strength = kAutoMaxStrength;
                else
                    strength = std::min(s2 * c.weight / t, kAutoMaxStrength);
            }
        }
    }
    const float mf = static_cast<float>(strength);
    if (!std::isfinite(mf) || mf < 0.0f) return err_invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
    return std::pair{pf, Smooth::fixed(mf)};
}

}  // namespace quorvel
