#include "cut_merge.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "../util/cpu.hpp"
#include "cut_groups.hpp"
#include "cut_kernels.hpp"

namespace quorvel::banding::cut_detail {

namespace {

// A group as the merge keeps it: the key in the narrowest form every key of
// the filter allows (64 bits or whole; a slot is kept by the maps, below,
// rather than beside the sums), and its own term s * s / w
// stored beside its sums (read only when w > 0), so that a shared key's
// cost takes one division instead of three. The stored term is the value
// the division gives when made in place, so every cost keeps its bits.
template <class K>
struct MergeGroup {
    K key;
    double w, s, q;
    // Left uninitialised, so that sizing a list to be written costs nothing.
    MergeGroup() {}
    MergeGroup(K k, double w_, double s_, double q_) : key(k), w(w_), s(s_), q(q_) {}
};

double own_term(const Group& g) { return g.s * g.s / g.w; }
template <class K>
double own_term(const MergeGroup<K>& g) {
    return g.q;
}
double own_term(const SlotGroup& g) { return g.q; }
double own_term(const DenseCell& g) { return g.q; }

// The cost of pooling two groups, computed whatever their weights; it
// counts only when both weights are positive.
template <class A, class B>
double pool_term(const A& a, const B& b) {
    return own_term(a) + own_term(b) - (a.s + b.s) * (a.s + b.s) / (a.w + b.w);
}

template <class A, class B>
double pair_cost(const A& a, const B& b) {
    if (!(a.w > 0.0) || !(b.w > 0.0)) return 0.0;
    return pool_term(a, b);
}

// v when keep, else +0.0 by its bits. The costs are summed from +0.0, which
// no addition in round-to-nearest turns into -0.0, so adding this +0.0
// leaves the sum's bits as skipping the term would.
double kept(bool keep, double v) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & (std::uint64_t{0} - std::uint64_t{keep}));
}

// The sum of pair_cost over the keys a and b share, in key order.
template <class G>
double shared_cost(std::span<const G> a, std::span<const G> b) {
    if (a.size() > b.size()) std::swap(a, b);  // a is the shorter
    double cost = 0.0;
    if (a.empty()) return cost;
    if (b.size() <= 16 * a.size()) {
        // About as many keys are shared as not, so a branch on the match
        // would guess wrong half the time: every step computes the pooled
        // term and adds it only where the keys match.
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            const G& x = a[i];
            const G& y = b[j];
            const bool keep = x.key == y.key && x.w > 0.0 && y.w > 0.0;
            cost += kept(keep, pool_term(x, y));
            i += x.key <= y.key;
            j += y.key <= x.key;
        }
        return cost;
    }
    using K = decltype(a[0].key);
    for (const G& g : a) {
        auto it = std::lower_bound(b.begin(), b.end(), g.key, [](const G& x, K k) { return x.key < k; });
        if (it != b.end() && it->key == g.key) cost += pair_cost(g, *it);
    }
    return cost;
}

template <class K>
using MergeList = std::vector<MergeGroup<K>>;
template <class K>
using MergeSpan = std::span<const MergeGroup<K>>;

// One filter's position lists laid end to end in position order. Two
// neighbours pooled never hold more groups than the two did, and the room
// up to the next alive list is theirs, so a merged list is written back
// where its left part began: the lists are allocated once.
template <class G>
struct PositionLists {
    std::vector<G> all;
    std::vector<std::size_t> begin, size;  // per position

    std::span<const G> operator[](std::size_t p) const { return {all.data() + begin[p], size[p]}; }
    // Sizes the lists from their lengths (positions in order).
    void lay_out(std::span<const std::size_t> lengths) {
        begin.assign(lengths.size(), 0);
        size.assign(lengths.begin(), lengths.end());
        std::size_t n = 0;
        for (std::size_t p = 0; p < lengths.size(); ++p) {
            begin[p] = n;
            n += lengths[p];
        }
        all.resize(n);
    }
};

// a and b pooled into out (its old contents dropped), keys ascending.
template <class K>
void merge_into(MergeSpan<K> a, MergeSpan<K> b, MergeList<K>& out) {
    out.resize(a.size() + b.size());
    std::size_t i = 0, j = 0, n = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].key < b[j].key) {
            out[n++] = a[i++];
        } else if (b[j].key < a[i].key) {
            out[n++] = b[j++];
        } else {
            const double w = a[i].w + b[j].w, s = a[i].s + b[j].s;
            out[n++] = MergeGroup<K>(a[i].key, w, s, s * s / w);
            ++i;
            ++j;
        }
    }
    for (; i < a.size(); ++i) out[n++] = a[i];
    for (; j < b.size(); ++j) out[n++] = b[j];
    out.resize(n);
}

// Each position's keys as a bitmap over the key slots beside its list:
// two lists' shared keys are the set bits of their maps' AND, met in key
// order, and a key's place in its list is the count of set bits below it.
struct SlotMaps {
    std::size_t words = 0;
    std::vector<std::vector<std::uint64_t>> bits;  // per position
};

// f(slot, i) for each set bit of a map in slot order, i counting from 0:
// the slot of the i-th group of the map's list.
template <class F>
void for_each_slot(const std::uint64_t* bits, std::size_t words, F&& f) {
    std::size_t i = 0;
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t u = bits[w]; u != 0; u &= u - 1)
            f(static_cast<std::uint32_t>(64 * w + static_cast<unsigned>(std::countr_zero(u))), i++);
}

using SlotSpan = std::span<const SlotGroup>;
using SlotList = std::vector<SlotGroup>;

// One side of a cost read off two maps: a position's list, where a key's
// group is found by its rank among the map's set bits, or its dense array,
// where it is found by its slot.
struct ListSide {
    const SlotGroup* groups;
    const SlotGroup& operator()(std::size_t rank, std::uint32_t) const { return groups[rank]; }
};
struct DenseSide {
    const DenseCell* cells;
    const DenseCell& operator()(std::size_t, std::uint32_t slot) const { return cells[slot]; }
};

// The cost of pooling two positions, read off their maps: the terms of the
// shared keys in key order, as shared_cost takes them, whichever form each
// side is in (a dense side never reads the ranks, so their counts drop
// out). Written once and compiled twice, plain and with the bit count as
// one instruction (every CPU with AVX2 has it); both give the same sums.
template <class A, class B>
[[gnu::always_inline]] inline double mapped_cost_of(A a, B b, const std::uint64_t* x, const std::uint64_t* y,
                                                    std::size_t words) {
    double cost = 0.0;
    std::size_t ra = 0, rb = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t both = x[i] & y[i];
        while (both != 0) {
            const std::uint64_t below = (both & (0 - both)) - 1;
            const auto slot = static_cast<std::uint32_t>(64 * i + static_cast<unsigned>(std::countr_zero(both)));
            cost += pair_cost(a(ra + std::popcount(x[i] & below), slot), b(rb + std::popcount(y[i] & below), slot));
            both &= both - 1;
        }
        ra += std::popcount(x[i]);
        rb += std::popcount(y[i]);
    }
    return cost;
}

template <class A, class B>
[[gnu::target("popcnt")]] double mapped_cost_popcnt(A a, B b, const std::uint64_t* x, const std::uint64_t* y,
                                                    std::size_t words) {
    return mapped_cost_of(a, b, x, y, words);
}

template <class A, class B>
double mapped_cost(A a, B b, const std::uint64_t* x, const std::uint64_t* y, std::size_t words) {
    if (cpu_has_avx2()) return mapped_cost_popcnt(a, b, x, y, words);
    return mapped_cost_of(a, b, x, y, words);
}

// merge_into for two slot lists, read off their maps: a word's keys come
// from a, from b or from both, which the maps tell without comparing keys,
// so the walk takes no branch on the data. A key both hold is pooled with
// the sums and division of merge_into; a key one holds is copied whole.
// The pooled list is written from `out` on and its length returned. `out`
// may lie in b's array, at least a's length below b's first group: each
// group is then written below the next of b's groups still to be read, or
// over the one just read.
[[gnu::always_inline]] inline std::size_t merge_mapped_of(SlotSpan a, SlotSpan b, const std::uint64_t* x,
                                                          const std::uint64_t* y, std::size_t words, SlotGroup* out) {
    using G = SlotGroup;
    const G* pa = a.data();
    const G* pb = b.data();
    G* o = out;
    // Read in place of a list's group the word lacks: x + -0.0 is x for every
    // x (no sum is a signalling NaN), so a group one side holds alone comes
    // out with its own w and s, and with s * s / w, which is how every q
    // stored beside its sums is made, so with its own q.
    const G none(-0.0, -0.0, -0.0);
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint64_t xi = x[i], yi = y[i];
        if (yi == 0 || xi == 0) {
            const G*& from = yi == 0 ? pa : pb;
            const auto n = static_cast<std::size_t>(std::popcount(xi | yi));
            std::copy(from, from + n, o);
            from += n;
            o += n;
            continue;
        }
        for (std::uint64_t u = xi | yi; u != 0; u &= u - 1) {
            const std::uint64_t bit = u & (0 - u);
            const bool ia = (xi & bit) != 0, ib = (yi & bit) != 0;
            const G* ga = either(ia, pa, &none);
            const G* gb = either(ib, pb, &none);
            const double w = ga->w + gb->w, s = ga->s + gb->s;
            *o++ = G(w, s, s * s / w);
            pa += ia;
            pb += ib;
        }
    }
    return static_cast<std::size_t>(o - out);
}

[[gnu::target("popcnt")]] std::size_t merge_mapped_popcnt(SlotSpan a, SlotSpan b, const std::uint64_t* x,
                                                          const std::uint64_t* y, std::size_t words, SlotGroup* out) {
    return merge_mapped_of(a, b, x, y, words, out);
}

std::size_t merge_mapped(SlotSpan a, SlotSpan b, const std::uint64_t* x, const std::uint64_t* y, std::size_t words,
                         SlotGroup* out) {
    if (cpu_has_avx2()) return merge_mapped_popcnt(a, b, x, y, words, out);
    return merge_mapped_of(a, b, x, y, words, out);
}

// The agglomerative merge over positions 1 .. c - 1: at each step the
// alive neighbours of least cost (the lowest index among equal costs) are
// pooled, the right into the left, and the costs beside the pooled list
// priced again. The boundaries in the order they are merged away, reversed
// (strongest first). The last pair is merged away whatever it costs, so it
// is never priced, and the pools that only it would read are not made.
template <class Cost, class Pool>
Result<std::vector<std::uint32_t>> agglomerate(std::size_t c, Cost&& cost_of, Pool&& pool) {
    std::vector<std::uint32_t> alive(c - 1);
    for (std::size_t i = 0; i < alive.size(); ++i) alive[i] = static_cast<std::uint32_t>(i + 1);
    std::vector<double> costs(c - 2);
    if (alive.size() > 2)
        for (std::size_t i = 0; i + 1 < alive.size(); ++i) costs[i] = cost_of(alive[i], alive[i + 1]);
    std::vector<std::uint32_t> removal;
    removal.reserve(c - 2);
    for (std::size_t step = 0; step + 2 < c; ++step) {
        std::size_t i = 0;
        for (std::size_t j = 1; j < costs.size(); ++j)
            if (costs[j] < costs[i]) i = j;
        QM_TRY_ASSIGN(const std::uint32_t right, ix(alive, i + 1, "alive group"));
        removal.push_back(right);
        if (alive.size() > 3) pool(alive[i], right);
        alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        costs.erase(costs.begin() + static_cast<std::ptrdiff_t>(i));
        if (alive.size() < 3) continue;
        if (i > 0) costs[i - 1] = cost_of(alive[i - 1], alive[i]);
        if (i + 1 < alive.size()) {
            if (i >= costs.size()) return err_index("merge cost");
            costs[i] = cost_of(alive[i], alive[i + 1]);
        }
    }
    std::reverse(removal.begin(), removal.end());
    return removal;
}

// The merge of position lists whose keys have no slots: each pooled list
// written where its left part began.
template <class K>
Result<std::vector<std::uint32_t>> merge_lists(PositionLists<MergeGroup<K>>& groups, std::size_t c) {
    if (groups.size.size() < c) return err_index("merge group");
    MergeList<K> scratch;
    return agglomerate(
        c, [&](std::uint32_t l, std::uint32_t r) { return shared_cost<MergeGroup<K>>(groups[l], groups[r]); },
        [&](std::uint32_t l, std::uint32_t r) {
            merge_into(groups[l], groups[r], scratch);
            std::copy(scratch.begin(), scratch.end(), groups.all.begin() + static_cast<std::ptrdiff_t>(groups.begin[l]));
            groups.size[l] = scratch.size();
            groups.size[r] = 0;
        });
}

// One filter's slot lists while they merge. A position's groups sit in its
// list until pooling would take it past half the slots; from then on they
// sit in a dense array indexed by slot, where each later pool adds the
// other side in place instead of writing the whole list again. A slot whose
// bit is clear is zero there and never counts as a group. Every cost takes
// the same terms in key order whichever form its two sides are in, and a
// pooled group gets the sums and division of merge_into.
struct SlotMerge {
    PositionLists<SlotGroup>& lists;
    SlotMaps& maps;
    std::uint64_t slots;
    std::vector<std::vector<DenseCell>> dense;  // per position; empty while its groups form a list
    std::vector<DenseCell> spare;               // a released dense array, zeroed, for the next to take
    SlotList scratch;
    Reuse& reuse;

    SlotMerge(PositionLists<SlotGroup>& l, SlotMaps& m, std::uint64_t n, Reuse& u)
        : lists(l), maps(m), slots(n), reuse(u) {
        dense.resize(lists.size.size());
    }
    // The dense arrays, zeroed, handed back for reuse. Only the slots of a
    // position's map can be other than zero in its array, so only those are
    // cleared.
    ~SlotMerge() {
        for (std::size_t p = 0; p < dense.size(); ++p) {
            if (dense[p].empty()) continue;
            for_each_slot(maps.bits[p].data(), maps.words,
                          [&](std::uint32_t slot, std::size_t) { dense[p][slot] = DenseCell{}; });
            reuse.give_zeroed(std::move(dense[p]));
        }
        reuse.give_zeroed(std::move(spare));
    }
    SlotMerge(const SlotMerge&) = delete;
    SlotMerge& operator=(const SlotMerge&) = delete;

    bool has(std::uint32_t p, std::uint32_t slot) const { return (maps.bits[p][slot >> 6] >> (slot & 63) & 1u) != 0; }
    // f(slot, group) over position p's list in slot order.
    template <class F>
    void each(std::uint32_t p, F&& f) const {
        const SlotGroup* g = lists[p].data();
        for_each_slot(maps.bits[p].data(), maps.words, [&](std::uint32_t slot, std::size_t i) { f(slot, g[i]); });
    }

    double cost(std::uint32_t l, std::uint32_t r) const {
        const std::uint64_t* x = maps.bits[l].data();
        const std::uint64_t* y = maps.bits[r].data();
        const bool dl = !dense[l].empty(), dr = !dense[r].empty();
        if (dl && dr) return mapped_cost(DenseSide{dense[l].data()}, DenseSide{dense[r].data()}, x, y, maps.words);
        if (dl) return mapped_cost(DenseSide{dense[l].data()}, ListSide{lists[r].data()}, x, y, maps.words);
        if (dr) return mapped_cost(ListSide{lists[l].data()}, DenseSide{dense[r].data()}, x, y, maps.words);
        return mapped_cost(ListSide{lists[l].data()}, ListSide{lists[r].data()}, x, y, maps.words);
    }

    // Group g added to the dense side d at its slot: pooled where d holds
    // the slot (present), copied whole where it does not.
    template <class G>
    static void add(DenseCell& d, const G& g, bool present) {
        const double w = d.w + g.w, s = d.s + g.s, q = s * s / w;
        d = present ? DenseCell{w, s, q} : DenseCell{g.w, g.s, g.q};
    }

    // A dense array of zeros: the spare one when there is one, so that the
    // pages of a released array are written again rather than new ones
    // faulted in.
    std::vector<DenseCell> zeroed() {
        if (spare.empty()) return reuse.dense(slots);
        return std::exchange(spare, std::vector<DenseCell>());
    }

    // Right into left; the pooled groups take the left position.
    void pool(std::uint32_t l, std::uint32_t r) {
        const bool dl = !dense[l].empty(), dr = !dense[r].empty();
        if (!dl && !dr && 2 * (lists.size[l] + lists.size[r]) < slots) {
            // The left groups step aside and the pool is written where they
            // began: the right groups lie past them, so none is overwritten
            // before it is read.
            scratch.assign(lists[l].begin(), lists[l].end());
            lists.size[l] = merge_mapped(scratch, lists[r], maps.bits[l].data(), maps.bits[r].data(), maps.words,
                                         lists.all.data() + lists.begin[l]);
        } else if (dl && dr) {
            const std::uint64_t* y = maps.bits[r].data();
            for (std::size_t i = 0; i < maps.words; ++i)
                for (std::uint64_t bits = y[i]; bits != 0; bits &= bits - 1) {
                    const auto slot = static_cast<std::uint32_t>(64 * i + static_cast<unsigned>(std::countr_zero(bits)));
                    add(dense[l][slot], dense[r][slot], has(l, slot));
                    dense[r][slot] = DenseCell{};
                }
            std::swap(spare, dense[r]);
        } else if (dl) {
            each(r, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(l, slot)); });
        } else if (dr) {
            // The right side's array becomes the left's, the left list added
            // to it (a pool's sums do not depend on which side is added to which).
            std::swap(dense[l], dense[r]);
            each(l, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(r, slot)); });
            lists.size[l] = 0;
        } else {
            dense[l] = zeroed();
            each(l, [&](std::uint32_t slot, const SlotGroup& g) { dense[l][slot] = DenseCell{g.w, g.s, g.q}; });
            each(r, [&](std::uint32_t slot, const SlotGroup& g) { add(dense[l][slot], g, has(l, slot)); });
            lists.size[l] = 0;
        }
        lists.size[r] = 0;
        reuse.give_zeroed(std::exchange(dense[r], std::vector<DenseCell>()));
        for (std::size_t w = 0; w < maps.words; ++w) maps.bits[l][w] |= maps.bits[r][w];
        maps.bits[r] = std::vector<std::uint64_t>();
    }
};

// The merge of slot lists with their maps.
Result<std::vector<std::uint32_t>> merge_slots(PositionLists<SlotGroup>& groups, std::size_t c, SlotMaps& maps,
                                               std::uint64_t slots, Reuse& reuse) {
    if (groups.size.size() < c || maps.bits.size() < c) return err_index("merge group");
    SlotMerge m(groups, maps, slots, reuse);
    return agglomerate(
        c, [&](std::uint32_t l, std::uint32_t r) { return m.cost(l, r); },
        [&](std::uint32_t l, std::uint32_t r) { m.pool(l, r); });
}

// The position lists in the merge's form; the runs are released.
template <class K, class Pack>
Result<PositionLists<MergeGroup<K>>> merge_form(const FilterParts& parts, std::size_t c, Pack pack) {
    std::vector<std::size_t> size(c, 0);
    for (const GroupRuns* part : parts)
        for (const auto& r : part->runs) {
            if (r.position >= c) return err_index("master bucket");
            size[r.position] += r.end - r.begin;
        }
    PositionLists<MergeGroup<K>> out;
    out.lay_out(size);
    std::vector<std::size_t> fill = out.begin;
    for (GroupRuns* part : parts) {
        for (const auto& r : part->runs) {
            const unsigned __int128 hi = static_cast<unsigned __int128>(r.table) << 64;
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const RunGroup& g = (*part)[i];
                out.all[fill[r.position]++] = MergeGroup<K>(pack(hi | g.code), g.w, g.s, g.s * g.s / g.w);
            }
        }
        part->release();
    }
    return out;
}

}  // namespace

KeySlots key_slots(const CutInputs& in, std::span<const std::size_t> tables, std::size_t raw) {
    KeySlots k;
    k.offset.assign(in.inters->size(), 0);
    k.product.assign(in.inters->size(), 0);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::size_t t = tables[i];
        // Slots keep the key order only over tables in ascending order.
        if (t >= in.inters->size() || (i > 0 && t <= tables[i - 1])) {
            k.total = UINT64_MAX;
            return k;
        }
        const std::uint64_t product = other_axes((*in.inters)[t], raw).product;
        k.offset[t] = k.total;
        k.product[t] = product;
        k.total = product > UINT64_MAX - k.total ? UINT64_MAX : k.total + product;
    }
    return k;
}

namespace {

// The position lists in slot form with their maps, every key having its
// slot; the runs are released.
Result<std::pair<PositionLists<SlotGroup>, SlotMaps>> slot_form(const FilterParts& parts, std::size_t c,
                                                               const KeySlots& slots, Reuse& reuse) {
    std::vector<std::size_t> size(c, 0);
    for (const GroupRuns* part : parts)
        for (const auto& r : part->runs) {
            if (r.position >= c) return err_index("master bucket");
            size[r.position] += r.end - r.begin;
        }
    std::pair<PositionLists<SlotGroup>, SlotMaps> out;
    auto& [lists, maps] = out;
    lists.all = reuse.list(0);
    lists.lay_out(size);
    maps.words = static_cast<std::size_t>((slots.total + 63) / 64);
    maps.bits.assign(c, std::vector<std::uint64_t>(maps.words, 0));
    std::vector<std::size_t> fill = lists.begin;
    for (GroupRuns* part : parts) {
        for (const auto& r : part->runs) {
            std::uint64_t* bits = maps.bits[r.position].data();
            const std::uint64_t offset = slots.offset[r.table];
            for (std::size_t i = r.begin; i < r.end; ++i) {
                const RunGroup& g = (*part)[i];
                const std::uint64_t slot = offset + g.code;
                lists.all[fill[r.position]++] = SlotGroup(g.w, g.s, g.s * g.s / g.w);
                bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
            }
        }
        part->release();
    }
    return out;
}

// Past this many bits over all positions (8 MB) the maps are not built.
constexpr std::uint64_t kMapBits = std::uint64_t{1} << 26;

}  // namespace

Result<std::vector<std::uint32_t>> merge_order(const FilterParts& groups, std::size_t c, const KeySlots& slots,
                                               bool in_range, Reuse& reuse) {
    bool packs = true, slotted = slots.total <= UINT32_MAX && slots.total <= kMapBits / c;
    if (!(slotted && in_range))
        for (const GroupRuns* part : groups)
            for (const auto& r : part->runs) {
                const std::uint64_t table = r.table;
                for (std::size_t i = r.begin; i < r.end; ++i) {
                    const std::uint64_t code = (*part)[i].code;
                    packs = packs && table <= UINT32_MAX && code <= UINT32_MAX;
                    slotted = slotted && table < slots.product.size() && code < slots.product[table];
                }
            }
    if (slotted) {
        QM_TRY_ASSIGN(auto form, slot_form(groups, c, slots, reuse));
        auto cuts = merge_slots(form.first, c, form.second, slots.total, reuse);
        reuse.give(std::move(form.first.all));
        return cuts;
    }
    if (packs) {
        QM_TRY_ASSIGN(auto lists, merge_form<std::uint64_t>(groups, c, [](unsigned __int128 k) {
                          return static_cast<std::uint64_t>(k >> 64) << 32 | static_cast<std::uint64_t>(k);
                      }));
        return merge_lists(lists, c);
    }
    QM_TRY_ASSIGN(auto lists, merge_form<unsigned __int128>(groups, c, [](unsigned __int128 k) { return k; }));
    return merge_lists(lists, c);
}

}  // namespace quorvel::banding::cut_detail

namespace quorvel::banding {

double merge_cost(std::span<const Group> a, std::span<const Group> b) { return cut_detail::shared_cost<Group>(a, b); }

}  // namespace quorvel::banding
