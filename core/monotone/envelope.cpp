/*
 * Finds the worst signed step of a constrained family by combining the main effect's steps with
 * the least its interaction tables can add at each step. Tables are first labelled into components
 * that share partners, and each component adds its own minimum to one array, since separate
 * components choose their cells independently. Inside a component the joint partner cells are
 * walked and the members' deltas summed when every member is exact and the work affordable;
 * otherwise the members' floors are added and the result is marked inexact.
 */
#include "envelope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool share_partner(const Steps& a, const Steps& b) {
    for (std::uint32_t p : a.partners)
        if (std::find(b.partners.begin(), b.partners.end(), p) != b.partners.end()) return true;
    return false;
}

// Component label of every entry: the smallest position linked to it
// through shared partners.
std::vector<std::size_t> component_labels(std::span<const Steps> steps) {
    std::vector<std::size_t> label(steps.size());
    for (std::size_t k = 0; k < label.size(); ++k) label[k] = k;
    // With partners {3}, {5} and {3, 5} the labels start as 0, 1, 2. The third entry meets the
    // first through 3, giving 0, 1, 0, then the second through 5, giving 0, 0, 0.
    for (std::size_t j = 1; j < steps.size(); ++j) {
        for (std::size_t k = 0; k < j; ++k) {
            if (!share_partner(steps[j], steps[k])) continue;
            const std::size_t lo = std::min(label[j], label[k]), hi = std::max(label[j], label[k]);
            // Every holder of the larger label is rewritten, not just j and k; otherwise entries
            // merged earlier would be left behind in a split component.
            for (std::size_t& l : label)
                if (l == hi) l = lo;
        }
    }
    return label;
}

void add_floor(std::vector<double>& env, const Steps& s) {
    const std::size_t n = std::min(env.size(), s.floor.size());
    for (std::size_t i = 0; i < n; ++i) env[i] += s.floor[i];
}

// Members point into the caller's steps, so a component must not outlive that span. The cells stay
// empty until fill_partner_cells runs.
struct Component {
    std::vector<const Steps*> members;
    std::vector<std::uint32_t> partners;  // union, ascending
    std::vector<std::uint64_t> cells;     // merged cells per union partner
};

Result<Component> gather_component(std::span<const Steps> steps, std::span<const std::size_t> label,
                                   std::size_t id) {
    Component c;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (label[k] != id) continue;
        c.members.push_back(&steps[k]);
        c.partners.insert(c.partners.end(), steps[k].partners.begin(), steps[k].partners.end());
    }
    // Ascending order lets member_addressing use a binary search, and removing duplicates gives a
    // shared feature one odometer digit, so all its members move to the same cell together.
    std::sort(c.partners.begin(), c.partners.end());
    c.partners.erase(std::unique(c.partners.begin(), c.partners.end()), c.partners.end());
    return c;
}

// The cell count of each union partner: the map length of the first member
// that holds it.
Status fill_partner_cells(Component& c) {
    for (std::uint32_t p : c.partners) {
        std::optional<std::uint64_t> cells;
        for (const Steps* s : c.members) {
            const std::size_t n = std::min(s->partners.size(), s->partner_maps.size());
            for (std::size_t k = 0; k < n && !cells; ++k)
                if (s->partners[k] == p) cells = s->partner_maps[k].size();
            if (cells) break;
        }
        if (!cells) return repair_bug("component partner");
        c.cells.push_back(*cells);
    }
    return {};
}

// Whether the joint cells of the component are affordable and every member exact.
bool enumerable(const Component& c, std::uint64_t n_steps) {
    // Work is the sum of terms times the joint cells times the steps. Two dense tables over
    // partners of 100 and 200 cells with 250 steps cost 2 * 20,000 * 250 = 10,000,000 and are
    // enumerated; 2,000 steps would cost 80,000,000 and are not. An overflow empties the value and
    // counts as too much.
    std::optional<std::uint64_t> work = 0;
    for (const Steps* s : c.members) {
        if (!s->exact()) return false;
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(*work, s->terms, &sum)) return false;
        work = sum;
    }
    for (std::uint64_t n : c.cells)
        if (work) work = checked_mul(*work, n);
    if (work) work = checked_mul(*work, n_steps);
    return work && *work <= kEnvelopeExactWork;
}

struct Address {
    const std::vector<std::uint64_t>* map = nullptr;
    std::size_t union_pos = 0;
    std::uint64_t stride = 1;
};

struct Member {
    const Steps* steps = nullptr;
    std::vector<Address> address;
    std::uint64_t lines = 1;  // product of partner_dims
};

Result<std::vector<Member>> member_addressing(const Component& c) {
    std::vector<Member> out;
    for (const Steps* s : c.members) {
        Member m;
        m.steps = s;
        const std::vector<std::uint64_t> strides = row_major_strides(s->partner_dims);
        for (std::uint64_t d : s->partner_dims) m.lines = saturating_mul(m.lines, d);
        const std::size_t n = std::min(s->partners.size(), s->partner_maps.size());
        for (std::size_t k = 0; k < n; ++k) {
            const auto it = std::lower_bound(c.partners.begin(), c.partners.end(), s->partners[k]);
            if (it == c.partners.end() || *it != s->partners[k]) return repair_bug("cfg");
            const std::uint64_t stride = k < strides.size() ? strides[k] : 1;
            m.address.push_back({&s->partner_maps[k], static_cast<std::size_t>(it - c.partners.begin()), stride});
        }
        out.push_back(std::move(m));
    }
    return out;
}

Result<std::uint64_t> line_of(const Member& m, std::span<const std::uint64_t> cfg) {
    std::uint64_t line = 0;
    for (const Address& a : m.address) {
        if (a.union_pos >= cfg.size()) return repair_bug("cfg cell");
        const std::uint64_t cell = cfg[a.union_pos];
        if (cell >= a.map->size()) return repair_bug("cfg coord");
        line += a.stride * (*a.map)[cell];
    }
    return line;
}

// Advances the odometer over the union partners, the first fastest; false
// once every configuration has been visited.
bool next_cfg(std::vector<std::uint64_t>& cfg, std::span<const std::uint64_t> cells) {
    for (std::size_t k = 0; k < cfg.size(); ++k) {
        // With cells {2, 3}, {1, 0} carries over to {0, 1}. Without partners the first call
        // returns false, so the caller's loop body runs exactly once.
        if (++cfg[k] < cells[k]) return true;
        cfg[k] = 0;
    }
    return false;
}

// Per step, the true minimum over every joint cell of the summed member steps.
Status enumerate_component(const Component& c, std::uint64_t n_steps, std::vector<double>& env) {
    QM_TRY_ASSIGN(const std::vector<Member> members, member_addressing(c));
    QM_TRY_ASSIGN(std::vector<double> best, try_alloc<double>(static_cast<std::size_t>(n_steps), "envelope", kInf));
    std::vector<std::uint64_t> cfg(c.partners.size(), 0);
    std::vector<std::uint64_t> lines(members.size(), 0);
    do {
        for (std::size_t k = 0; k < members.size(); ++k) {
            QM_TRY_ASSIGN(lines[k], line_of(members[k], cfg));
        }
        for (std::uint64_t i = 0; i < n_steps; ++i) {
            double sum = 0.0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const auto& deltas = members[k].steps->deltas;
                if (!deltas) return repair_bug("known steps");
                const std::uint64_t idx = lines[k] + i * members[k].lines;
                if (idx >= deltas->size()) return repair_bug("enum step");
                sum += (*deltas)[idx];
            }
            // A NaN sum fails this comparison and is skipped. A step with nothing but NaN sums
            // keeps +inf, which the finite check below leaves out of the envelope.
            if (sum < best[i]) best[i] = sum;
        }
    } while (next_cfg(cfg, c.cells));
    for (std::size_t i = 0; i < best.size() && i < env.size(); ++i)
        if (std::isfinite(best[i])) env[i] += best[i];
    return {};
}

}  // namespace

Result<Envelope> envelope(std::uint64_t n_steps, std::span<const Steps> steps) {
    Envelope out;
    QM_TRY_ASSIGN(out.env, try_alloc<double>(static_cast<std::size_t>(n_steps), "envelope", 0.0));
    const std::vector<std::size_t> label = component_labels(steps);
    std::vector<std::size_t> ids = label;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t id : ids) {
        QM_TRY_ASSIGN(Component c, gather_component(steps, label, id));
        // A lone exact table needs no walk, because its floor already holds the minimum over its
        // own lines.
        if (c.members.size() == 1 && c.members[0]->exact()) {
            add_floor(out.env, *c.members[0]);
            continue;
        }
        QM_TRY(fill_partner_cells(c));
        if (enumerable(c, n_steps)) {
            QM_TRY(enumerate_component(c, n_steps, out.env));
        } else {
            // Each member takes its own worst cell here, so the sum can lie below the true
            // minimum. Steps of (1, -1) and (-1, 1) over two shared cells have floors adding to
            // -2, while every joint sum is 0.
            for (const Steps* s : c.members) add_floor(out.env, *s);
            out.exact = false;
        }
    }
    return out;
}

Result<FamilyWorst> family_worst(const Family& family, const TableBank& bank) {
    QM_TRY_ASSIGN(const std::vector<Steps> steps, family_steps(family, bank));
    return family_worst(family, bank, steps);
}

Result<FamilyWorst> family_worst(const Family& family, const TableBank& bank, std::span<const Steps> steps) {
    QM_TRY_ASSIGN(const Envelope env, envelope(family.n_steps, steps));
    if (family.main >= bank.tables.size()) return repair_bug("main table");
    QM_TRY_ASSIGN(const std::vector<double> ms, main_steps(bank.tables[family.main], family));
    FamilyWorst out;
    out.exact = env.exact;
    // Stays +inf when there are no steps or every sum is NaN, since NaN never compares smaller.
    out.worst = kInf;
    const std::size_t n = std::min(ms.size(), env.env.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double v = ms[i] + env.env[i];
        if (v < out.worst) out.worst = v;
    }
    return out;
}

}  // namespace quorvel
