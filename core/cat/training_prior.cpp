#include "training_prior.hpp"

#include <bit>
#include <cmath>
#include <stdexcept>

#include "../util/alloc.hpp"
#include "smoothing.hpp"

namespace quorvel {

namespace {

// Signed integer whose order is the IEEE-754 total order of the double.
inline std::int64_t total_order_key(double x) noexcept {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

constexpr std::size_t kMaxPathDepth = 128;

}  // namespace

TrainingPriorIndex::Summary TrainingPriorIndex::Summary::of(const TrainingMoment& m) noexcept {
    if (!(m.weight > 0.0)) return {};
    return {m.weight, m.mean, 0.0, m.m2, 1, m.mean, m.mean, m.weight, m.weight};
}

TrainingPriorIndex::Summary TrainingPriorIndex::Summary::merge(const Summary& a, const Summary& b) noexcept {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    Summary s;
    const double total = a.weight + b.weight;
    if (total > 0.0) {
        const double d = b.mean - a.mean;
        s.weight = total;
        s.mean = a.mean + d * b.weight / total;
        s.between_m2 = a.between_m2 + b.between_m2 + a.weight * (d * d) * b.weight / total;
    }
    s.within_m2 = a.within_m2 + b.within_m2;
    s.count = a.count + b.count;
    // A NaN in b leaves a's bound.
    s.min_mean = b.min_mean < a.min_mean ? b.min_mean : a.min_mean;
    s.max_mean = b.max_mean > a.max_mean ? b.max_mean : a.max_mean;
    s.min_weight = b.min_weight < a.min_weight ? b.min_weight : a.min_weight;
    s.max_weight = b.max_weight > a.max_weight ? b.max_weight : a.max_weight;
    return s;
}

Result<TrainingPriorIndex> TrainingPriorIndex::create(std::size_t n_levels) {
    if (n_levels > (std::size_t{1} << 32)) return err_invalid_input("too many categorical levels");
    TrainingPriorIndex idx;
    QM_TRY_ASSIGN(idx.nodes, try_alloc<Node>(n_levels, "categorical prior index"));
    for (std::size_t i = 0; i < n_levels; ++i)
        idx.nodes[i].priority = mix64((static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL) ^ 0xbcb9652190787c9dULL);
    return idx;
}

bool TrainingPriorIndex::key_less(std::size_t a, std::size_t b) const noexcept {
    const std::int64_t ka = total_order_key(nodes[a].moment.mean);
    const std::int64_t kb = total_order_key(nodes[b].moment.mean);
    return ka < kb || (ka == kb && a < b);
}

void TrainingPriorIndex::refresh(std::size_t i) noexcept {
    Node& n = nodes[i];
    Summary s = Summary::of(n.moment);
    if (n.left != kNone) s = Summary::merge(nodes[n.left].summary, s);
    if (n.right != kNone) s = Summary::merge(s, nodes[n.right].summary);
    n.summary = s;
}

std::pair<std::size_t, std::size_t> TrainingPriorIndex::split(std::size_t subtree, std::size_t target) noexcept {
    if (subtree == kNone) return {kNone, kNone};
    if (key_less(subtree, target)) {
        auto [lo, hi] = split(nodes[subtree].right, target);
        nodes[subtree].right = lo;
        refresh(subtree);
        return {subtree, hi};
    }
    auto [lo, hi] = split(nodes[subtree].left, target);
    nodes[subtree].left = hi;
    refresh(subtree);
    return {lo, subtree};
}

std::size_t TrainingPriorIndex::merge(std::size_t a, std::size_t b) noexcept {
    if (a == kNone) return b;
    if (b == kNone) return a;
    const bool a_on_top = nodes[a].priority < nodes[b].priority || (nodes[a].priority == nodes[b].priority && a < b);
    if (a_on_top) {
        nodes[a].right = merge(nodes[a].right, b);
        refresh(a);
        return a;
    }
    nodes[b].left = merge(a, nodes[b].left);
    refresh(b);
    return b;
}

std::size_t TrainingPriorIndex::remove(std::size_t subtree, std::size_t target) noexcept {
    if (subtree == kNone) return kNone;
    if (subtree == target) return merge(nodes[subtree].left, nodes[subtree].right);
    if (key_less(target, subtree))
        nodes[subtree].left = remove(nodes[subtree].left, target);
    else
        nodes[subtree].right = remove(nodes[subtree].right, target);
    refresh(subtree);
    return subtree;
}

// A linked level whose new key keeps its place between its in-order
// neighbours leaves the tree's shape unchanged: only the summaries on its
// root path change. Returns false (nothing touched) when that does not hold.
bool TrainingPriorIndex::update_in_place(std::size_t level, const TrainingMoment& moment) noexcept {
    std::size_t path[kMaxPathDepth];
    std::size_t depth = 0;
    std::size_t pred = kNone, succ = kNone;
    std::size_t cur = root;
    while (cur != level) {
        if (cur == kNone || depth == kMaxPathDepth) return false;
        path[depth++] = cur;
        if (key_less(level, cur)) {
            succ = cur;
            cur = nodes[cur].left;
        } else {
            pred = cur;
            cur = nodes[cur].right;
        }
    }
    if (std::size_t l = nodes[level].left; l != kNone) {
        while (nodes[l].right != kNone) l = nodes[l].right;
        pred = l;
    }
    if (std::size_t r = nodes[level].right; r != kNone) {
        while (nodes[r].left != kNone) r = nodes[r].left;
        succ = r;
    }
    const TrainingMoment old = nodes[level].moment;
    nodes[level].moment = moment;
    if ((pred != kNone && !key_less(pred, level)) || (succ != kNone && !key_less(level, succ))) {
        nodes[level].moment = old;
        return false;
    }
    refresh(level);
    while (depth > 0) refresh(path[--depth]);
    return true;
}

Status TrainingPriorIndex::set(std::size_t level, const TrainingMoment& moment) {
    if (level >= nodes.size()) return err_internal("prior index escaped");
    const bool linked = nodes[level].moment.weight > 0.0;
    if (linked && moment.weight > 0.0 && update_in_place(level, moment)) return {};
    if (linked) root = remove(root, level);
    Node& n = nodes[level];
    n.moment = moment;
    n.left = kNone;
    n.right = kNone;
    n.summary = Summary::of(moment);
    if (moment.weight > 0.0) {
        auto [lo, hi] = split(root, level);
        root = merge(merge(lo, level), hi);
    }
    return {};
}

TrainingPriorIndex::Summary TrainingPriorIndex::credible(std::size_t subtree, double p, double x) const noexcept {
    if (subtree == kNone) return {};
    const Node& n = nodes[subtree];
    const Summary& s = n.summary;
    const double lo_dev = std::fabs(s.min_mean - p);
    const double hi_dev = std::fabs(s.max_mean - p);
    const double far = hi_dev > lo_dev ? hi_dev : lo_dev;
    if (x >= s.max_weight * (far * far)) return {};
    double near = 0.0;
    if (s.min_mean - p > near) near = s.min_mean - p;
    if (p - s.max_mean > near) near = p - s.max_mean;
    if (x < s.min_weight * (near * near)) return s;
    Summary out = credible(n.left, p, x);
    const double w = n.moment.weight;
    const double d = n.moment.mean - p;
    if (w > 0.0 && w * (d * d) > x) out = Summary::merge(out, Summary::of(n.moment));
    return Summary::merge(out, credible(n.right, p, x));
}

Result<std::pair<float, Smooth>> TrainingPriorIndex::prior(bool auto_smooth, float m) const {
    if (root == kNone) return std::pair{0.0f, Smooth::fixed(0.0f)};
    if (root >= nodes.size()) return err_internal("prior index escaped");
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
            const Summary c = credible(root, p, kAutoCredibleZ2 * s2);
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
