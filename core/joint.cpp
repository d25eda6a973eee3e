/*
 * Refits each order-2 table under its own joint cell weights and moves the part explained by a
 * constant and two main effects out of it. The order-1 supports become marginals first, and these
 * stay fixed while the pairs are projected one by one on a working copy. Each projection adds its
 * coefficients to the two main-effect tables and its constant to the intercept. Main effects are
 * centred after the last pair, because their cells keep changing until then. What a pair loses the
 * other terms gain, so summed predictions hold up to rounding.
 */
#include "joint.hpp"

#include <cmath>
#include <map>

namespace quorvel {

namespace {

struct Marginal {
    std::size_t table = 0;  // index of the main-effect table in the bank
    // Support of each cell divided by the table's total, or uniform when that total is unusable.
    std::vector<double> p;
};
using MarginalMap = std::map<std::uint32_t, Marginal>;

// Guards the divisions by a total: zero, infinite and NaN sums are turned away.
bool usable_total(double t) { return t != 0.0 && std::isfinite(t); }

Status check_options(const JointOptions& o) {
    if (!std::isfinite(o.ridge) || o.ridge < 0.0) return err_config("JointOptions ridge must be finite and >= 0");
    if (!std::isfinite(o.floor) || o.floor < 0.0) return err_config("JointOptions floor must be finite and >= 0");
    return {};
}

bool has_band(const TableBank& bank) {
    for (const EffectTable& t : bank.tables)
        for (const AxisId& a : t.axes)
            if (a.band_of) return true;
    return false;
}

Result<MarginalMap> marginals(const TableBank& bank) {
    MarginalMap out;
    for (std::size_t i = 0; i < bank.tables.size(); ++i) {
        const EffectTable& t = bank.tables[i];
        if (t.u.order() != 1) continue;
        if (t.support.shape.empty()) return err_internal("order-1 table has empty shape");
        const std::uint64_t n = t.support.shape[0];
        Marginal m{i, {}};
        m.p.reserve(n);
        double total = 0.0;
        for (std::uint64_t c = 0; c < n; ++c) {
            // A support that is not one-dimensional yields no value here and ends in the error
            // below instead of a bad index.
            const auto v = t.support.shape.size() == 1 ? t.support.at({c}) : std::nullopt;
            if (!v) return err_internal("missing support at cell {} for feature {}", c, t.u[0]);
            m.p.push_back(*v);
            total += *v;
        }
        // Without a usable total every cell weighs the same, for example 0.25 each over four
        // cells.
        for (double& p : m.p) p = usable_total(total) ? p / total : 1.0 / static_cast<double>(n);
        // If two order-1 tables share a feature, the later one replaces the earlier, and it alone
        // receives the pairs' coefficients.
        out.insert_or_assign(t.u[0].value, std::move(m));
    }
    return out;
}

// Runs before any projection, so a pair lacking a main effect is reported before solving starts.
Status check_pairs(const TableBank& bank, const MarginalMap& marg) {
    for (const EffectTable& t : bank.tables) {
        if (t.u.order() != 2) continue;
        for (FeatureId f : t.u)
            if (!marg.contains(f.value))
                return err_invalid_input("order-2 table {} contains feature {} with no order-1 table in bank", t.u, f);
    }
    return {};
}

// The pair's joint cell measure, normalised to sum 1.
Result<std::vector<double>> joint_measure(const EffectTable& pair, std::span<const double> p, std::span<const double> q,
                                          double floor) {
    const std::size_t ni = p.size(), nj = q.size();
    std::vector<double> m(ni * nj);
    double total = 0.0;
    for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
            const auto v = pair.support.shape.size() == 2 ? pair.support.at({a, b}) : std::nullopt;
            if (!v) return err_internal("pair support cell escaped its tensor");
            m[a * nj + b] = *v;
            total += *v;
        }
    std::vector<double> s(ni * nj);
    // Blends a little of the marginals' product into the observed shares. With floor 1e-6, p 0.5,
    // q 0.2 and a share of 0.1, the weight is 0.1000001 before division by z. An unobserved cell
    // thus keeps some weight where both marginals and the floor are positive. Without a usable
    // total the product alone is used.
    for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b)
            s[a * nj + b] = usable_total(total) ? q[b] * (p[a] * floor) + m[a * nj + b] / total : p[a] * q[b];
    double z = 0.0;
    for (double v : s) z += v;
    if (!usable_total(z)) return err_internal("joint weights sum to zero for table {}", pair.u);
    for (double& v : s) v /= z;
    return s;
}

struct PairSystem {
    // Position x in the system stands for cell rows[x], and position rows.size() + l for cell
    // cols[l]. Cells without marginal mass get no unknown, as their ridge and centring entries
    // would be zero.
    std::vector<std::size_t> rows, cols;  // active cells of i and of j
    std::vector<std::vector<double>> a;
    std::vector<double> rhs;
};

// Stationarity system of the weighted least-squares fit of c + alpha_a + beta_b
// to the pair's values, ridge on the main-effect coefficients, both centred.
PairSystem pair_system(std::span<const double> s, std::span<const double> v, std::span<const double> p,
                       std::span<const double> q, double ridge) {
    PairSystem sys;
    const std::size_t nj = q.size();
    for (std::size_t a = 0; a < p.size(); ++a)
        if (p[a] > 0.0) sys.rows.push_back(a);
    for (std::size_t b = 0; b < nj; ++b)
        if (q[b] > 0.0) sys.cols.push_back(b);
    const std::size_t ni_act = sys.rows.size(), nj_act = sys.cols.size();
    // Unknowns are ordered as row coefficients, column coefficients, constant, then two
    // multipliers. Three active rows and two active columns give k = 8, with the constant at 5 and
    // the multipliers at 6 and 7.
    const std::size_t k = ni_act + nj_act + 3, c = ni_act + nj_act, l1 = c + 1, l2 = c + 2;
    sys.a.assign(k, std::vector<double>(k, 0.0));
    sys.rhs.assign(k, 0.0);
    auto& A = sys.a;
    for (std::size_t x = 0; x < ni_act; ++x) {
        const std::size_t a = sys.rows[x];
        double r = 0.0, y = 0.0;
        for (std::size_t l = 0; l < nj_act; ++l) {
            const std::size_t b = sys.cols[l];
            r += s[a * nj + b];
            y += s[a * nj + b] * v[a * nj + b];
            A[x][ni_act + l] = s[a * nj + b];
        }
        A[x][x] = r + ridge * p[a];
        A[x][c] = A[c][x] = r;
        // The multiplier's row demands that the p-weighted row coefficients sum to zero; its
        // right-hand side stays 0. Without this constraint a shift between the coefficients and
        // the constant would be held down by the ridge alone.
        A[x][l1] = A[l1][x] = p[a];
        sys.rhs[x] = y;
        // The constant's diagonal and right-hand side are summed in this loop only; adding them
        // again in the column loop would count every cell twice.
        A[c][c] += r;
        sys.rhs[c] += y;
    }
    for (std::size_t l = 0; l < nj_act; ++l) {
        const std::size_t b = sys.cols[l], pos = ni_act + l;
        double col = 0.0, y = 0.0;
        for (std::size_t x = 0; x < ni_act; ++x) {
            const std::size_t a = sys.rows[x];
            col += s[a * nj + b];
            y += s[a * nj + b] * v[a * nj + b];
            A[pos][x] = s[a * nj + b];
        }
        A[pos][pos] = col + ridge * q[b];
        A[pos][c] = A[c][pos] = col;
        A[pos][l2] = A[l2][pos] = q[b];
        sys.rhs[pos] = y;
    }
    return sys;
}

struct Working {
    std::vector<EffectTable> tables;
    double f0 = 0.0;
};

// Reads the pair's own values and the fixed marginals, never the current main-effect values, so
// the outcome of one pair's fit does not depend on which pairs came before it.
Status project_pair(std::size_t index, const MarginalMap& marg, const JointOptions& o, Working& w) {
    EffectTable& pair = w.tables[index];
    const auto mi = marg.find(pair.u[0].value), mj = marg.find(pair.u[1].value);
    if (mi == marg.end()) return err_invalid_input("missing main effect for feature {}", pair.u[0]);
    if (mj == marg.end()) return err_invalid_input("missing main effect for feature {}", pair.u[1]);
    const std::vector<double>& p = mi->second.p;
    const std::vector<double>& q = mj->second.p;
    if (pair.values.shape.size() < 2) return err_internal("pair value shape has fewer than two extents");
    const std::size_t ni = pair.values.shape[0], nj = pair.values.shape[1];
    if (p.size() != ni || q.size() != nj)
        return err_shape("table {} shape ({}, {}) does not match marginal extents ({}, {})", pair.u, ni, nj, p.size(),
                         q.size());
    QM_TRY_ASSIGN(std::vector<double> s, joint_measure(pair, p, q, o.floor));
    std::vector<double> v(ni * nj);
    for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
            const auto x = pair.values.at({a, b});
            if (!x) return err_internal("pair value cell escaped its tensor");
            v[a * nj + b] = *x;
        }
    PairSystem sys = pair_system(s, v, p, q, o.ridge);
    QM_TRY_ASSIGN(std::vector<double> x, solve_gaussian_elimination(sys.a, sys.rhs, pair.u));
    std::vector<double> alpha(ni, 0.0), beta(nj, 0.0);
    // Spreads the compact solution back over the full axes; cells left out of the system keep a
    // coefficient of 0.
    for (std::size_t k = 0; k < sys.rows.size(); ++k) alpha[sys.rows[k]] = x[k];
    for (std::size_t l = 0; l < sys.cols.size(); ++l) beta[sys.cols[l]] = x[sys.rows.size() + l];
    const double c = x[sys.rows.size() + sys.cols.size()];

    double variance = 0.0;
    for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
            double& cell = v[a * nj + b];
            // Leaves the residual of the fit: a value of 5 with constant 2, row 1 and column 0.5
            // becomes 1.5. The 3.5 removed is added back through the main effects and the
            // intercept below.
            cell = ((cell - c) - alpha[a]) - beta[b];
            variance += s[a * nj + b] * cell * cell;
        }
    const std::uint64_t shape[] = {ni, nj};
    QM_TRY_ASSIGN(pair.values, Tensor::from_vec(shape, std::move(v)));
    // The band belonged to the old values, so it is dropped along with them.
    pair.se_band.reset();
    pair.variance = variance;
    for (std::uint64_t a = 0; a < ni; ++a) QM_TRY(w.tables[mi->second.table].values.add({a}, alpha[a]));
    for (std::uint64_t b = 0; b < nj; ++b) QM_TRY(w.tables[mj->second.table].values.add({b}, beta[b]));
    w.f0 += c;
    return {};
}

// Centres a main effect under its marginal; the mean moves into the intercept.
Status recentre_main(const Marginal& m, Working& w) {
    EffectTable& t = w.tables[m.table];
    std::vector<double> v(m.p.size());
    double mu = 0.0;
    for (std::uint64_t c = 0; c < v.size(); ++c) {
        const auto x = t.values.shape.size() == 1 ? t.values.at({c}) : std::nullopt;
        if (!x) return err_internal("main effect cell escaped its tensor");
        v[c] = *x;
        mu += m.p[c] * v[c];
    }
    // For p = (0.25, 0.75) and values (4, 0) the mean is 1, the cells become 3 and -1, and the
    // variance is 0.25 * 9 + 0.75 * 1 = 3.
    double variance = 0.0;
    for (std::uint64_t c = 0; c < v.size(); ++c) {
        const double centred = v[c] - mu;
        QM_TRY(t.values.set({c}, centred));
        variance += m.p[c] * centred * centred;
    }
    t.variance = variance;
    t.se_band.reset();
    w.f0 += mu;
    return {};
}

}  // namespace

Result<std::vector<double>> solve_gaussian_elimination(std::vector<std::vector<double>>& a, std::vector<double>& b,
                                                       const FeatureSet& table) {
    const std::size_t k = a.size();
    if (b.size() != k) return err_shape("matrix and rhs dimension mismatch");
    auto singular = [&] { return err_internal("joint projection singular for table {}", table); };
    double h = 0.0;
    for (const auto& row : a) {
        if (row.size() != k) return err_shape("matrix and rhs dimension mismatch");
        for (double x : row)
            if (std::abs(x) > h) h = std::abs(x);
    }
    if (h == 0.0) return singular();
    // The pivot limit scales with the largest entry, so the test does not depend on the units of
    // the system: a largest entry of 100 gives 1e-12.
    const double threshold = h * 1e-14;
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t piv = i;
        // Starting below zero lets a zero entry be chosen, while NaN never compares greater. A
        // column of NaN leaves -1, which the check below rejects.
        double best = -1.0;
        for (std::size_t j = i; j < k; ++j) {
            const double x = std::abs(a[j][i]);
            if (x > best) {
                best = x;
                piv = j;
            }
        }
        if (!(best >= threshold) || !std::isfinite(best)) return singular();
        std::swap(a[i], a[piv]);
        std::swap(b[i], b[piv]);
        // Bound after the swap, so it refers to the pivot row now in place. Its entries right of
        // the diagonal stay intact for the back substitution.
        const std::vector<double>& pr = a[i];
        for (std::size_t j = i + 1; j < k; ++j) {
            const double f = a[j][i] / pr[i];
            a[j][i] = 0.0;
            for (std::size_t c = i + 1; c < k; ++c) a[j][c] -= pr[c] * f;
            b[j] -= f * b[i];
        }
    }
    std::vector<double> x(k, 0.0);
    // Solves from the last unknown upwards, since each one needs those after it. The decrement
    // inside the test lets the unsigned index reach 0 without wrapping.
    for (std::size_t i = k; i-- > 0;) {
        double s = b[i];
        for (std::size_t c = i + 1; c < k; ++c) s -= x[c] * a[i][c];
        x[i] = s / a[i][i];
        if (!std::isfinite(x[i])) return singular();
    }
    return x;
}

Result<TableBank> rejoint(const TableBank& bank, const JointOptions& options) {
    QM_TRY(check_options(options));
    if (has_band(bank))
        return err_invalid_input(
            "the joint-measure ledger does not yet support banded tables; export under a product measure, or fit "
            "with band_tolerance=None");
    QM_TRY_ASSIGN(MarginalMap marg, marginals(bank));
    QM_TRY(check_pairs(bank, marg));
    // The tables are copied, so an error midway leaves the caller's bank untouched.
    Working w{bank.tables, bank.f0};
    for (std::size_t i = 0; i < w.tables.size(); ++i)
        if (w.tables[i].u.order() == 2) QM_TRY(project_pair(i, marg, options, w));
    // Must follow the loop over all pairs: centring earlier would give a variance that later
    // coefficients make stale.
    for (const auto& [raw, m] : marg) QM_TRY(recentre_main(m, w));
    TableBank out;
    out.f0 = w.f0;
    out.tables = std::move(w.tables);
    out.merged_grids = bank.merged_grids;
    out.w = RefMeasure::joint();
    out.factored = bank.factored;
    return out;
}

}  // namespace quorvel
