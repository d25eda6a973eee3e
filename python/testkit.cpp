// A route for the module's own tests and benchmarks: a tables-only model with
// a hand-built bank over a fitted tree model's grids, provenance, encoders
// and link. The bank's values are seeded draws, not a purification of the
// trees; it exercises every serving path (dense and banded tables, joint
// categorical axes, factored effects) until tables-only models can be made
// from fits. Not part of the module's public surface (absent from __all__).
#include "python/testkit.hpp"

#include "python/support/serve_tiles.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/cat/joint.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/tables/table_model.hpp"
#include "core/util/rng.hpp"
#include "python/tree_model/model.hpp"
#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/table_model/bank.hpp"
#include "python/table_model/model.hpp"

namespace qpy {

using quorvel::FeatureId;
using quorvel::Result;

namespace {

// All randomness in the bank comes from this one state, which each draw advances, and the helpers
// take it by reference. The bank therefore depends on the seed and on the exact order of draws: an
// added, removed or reordered draw shifts the values that come after it for the same seed.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() { return quorvel::splitmix64_mix(state += 0x9e3779b97f4a7c15ULL); }
    // The result lies in [0, n). n is a divisor, so it must not be 0.
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Multiples of 1/256 in [-1, 1], so sums of a row's effects stay exact.
    double value() { return (static_cast<double>(below(513)) - 256.0) / 256.0; }
};

// The merged grid of one raw feature: every other border of its only axis,
// or the joint cells of a multi-channel categorical feature.
Result<quorvel::AxisId> merged_axis(const quorvel::Model& model, FeatureId raw) {
    quorvel::AxisId a;
    a.raw = raw;
    const auto channels = quorvel::channel_axes_for_raw(model.provenance, raw);
    // A raw feature with fewer than two channels falls through to the border path below. The joint
    // path leaves the borders empty, and its size comes from the joint cell count alone.
    if (channels.size() >= 2) {
        QM_TRY_ASSIGN(auto joint,
                      quorvel::JointCatAxis::build(raw, channels, model.grids, model.schema.cat_encoders.encoders));
        a.cells = joint.cell_count;
        std::vector<std::uint8_t> codes;
        // The axis keeps the channel codes in provenance order, next to the cell count taken from
        // the joint axis built over the same list. The joint axis itself is dropped on return.
        for (const auto& c : channels) codes.push_back(c.channel.value);
        a.joint_channels = codes;
        return a;
    }
    const auto axes = quorvel::axes_for_raw(model.provenance, raw);
    if (axes.empty()) return quorvel::err_shape("raw feature {} has no axis in provenance", raw.value);
    const auto& borders = model.grids[axes[0]].borders;
    // Taking a subset of the fitted borders makes each merged cell a union of fitted bins. Five
    // borders b0..b4 leave b0, b2 and b4.
    for (std::size_t i = 0; i < borders.size(); i += 2) a.borders.push_back(borders[i]);
    // n borders cut the values into n + 1 cells, and cell 0 is added for missing values: three
    // borders give 5 cells. A feature without borders still gets 2.
    a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
    return a;
}

// Must agree with the cell layout of merged_axis, where the missing cell comes first. For a joint
// categorical axis the borders are empty, and n_bins alone carries the size.
quorvel::BorderGrid grid_of(const quorvel::AxisId& a) {
    quorvel::BorderGrid g;
    g.borders = a.borders;
    g.n_bins = static_cast<std::uint16_t>(a.cells);
    g.missing_bin = 0;
    return g;
}

// Draws one value per cell of the product of the axes: axes of 5 and 4 cells take 20 draws. The
// ids in u index axes directly, so the caller must have checked them against the raw feature
// count.
Result<quorvel::EffectTable> dense_table(const std::vector<quorvel::AxisId>& axes, const quorvel::FeatureSet& u,
                                         Draws& d) {
    quorvel::EffectTable t;
    t.u = u;
    std::vector<std::uint64_t> shape;
    for (FeatureId id : u) {
        t.axes.push_back(axes[id.value]);
        shape.push_back(t.axes.back().cells);
    }
    std::uint64_t len = 1;
    for (auto e : shape) len *= e;
    std::vector<double> values(static_cast<std::size_t>(len));
    double sq = 0.0;
    for (double& v : values) {
        v = d.value();
        sq += v * v;
    }
    QM_TRY_ASSIGN(t.values, quorvel::Tensor::from_vec(shape, std::move(values)));
    // No rows stand behind the drawn values, so the support is zero in every cell, with the same
    // shape as the values.
    QM_TRY_ASSIGN(t.support, quorvel::Tensor::try_zeros(shape));
    // The plain mean of the squared cell values, each cell weighing the same and no mean
    // subtracted: values 0.5 and -1 give (0.25 + 1) / 2 = 0.625.
    t.variance = sq / static_cast<double>(len);
    return t;
}

// Cell c >= 1 goes to band 1 + (c - 1) / 2; the missing cell keeps band 0.
Result<quorvel::EffectTable> banded_table(quorvel::EffectTable t, Draws& d) {
    auto& ax = t.axes[0];
    std::vector<std::uint32_t> band_of(ax.cells);
    // Entry 0 keeps the zero it was initialised with. Five cells map to bands 0, 1, 1, 2, 2.
    for (std::uint32_t c = 1; c < ax.cells; ++c) band_of[c] = 1 + (c - 1) / 2;
    ax.band_of = band_of;
    // From here on cells counts bands, not grid cells, so the map above has to be sized first.
    // Bands never decrease along the axis, so the last one is the largest: 0, 1, 1, 2, 2 gives 3
    // cells. The new values and shape follow this count.
    ax.cells = band_of.back() + 1;
    std::vector<double> values(ax.cells);
    for (double& v : values) v = d.value();
    const std::vector<std::uint64_t> shape{ax.cells};
    QM_TRY_ASSIGN(t.values, quorvel::Tensor::from_vec(shape, std::move(values)));
    QM_TRY_ASSIGN(t.support, quorvel::Tensor::try_zeros(shape));
    return t;
}

// Builds three boxes over the axes of u. For each box it draws the 2^order values first, then one
// cut per axis, so an effect of order 3 uses 8 + 3 draws per box. The axis weights are uniform and
// sum to 1.
quorvel::FactoredEffect factored_effect(const std::vector<quorvel::AxisId>& axes, const quorvel::FeatureSet& u,
                                        Draws& d) {
    quorvel::FactoredEffect f;
    f.u = u;
    for (FeatureId id : u) {
        f.axes.push_back(axes[id.value]);
        const std::uint32_t cells = f.axes.back().cells;
        f.per_axis_w.push_back(std::vector<double>(cells, 1.0 / cells));
    }
    for (int b = 0; b < 3; ++b) {
        quorvel::FactoredBox box;
        for (std::size_t c = 0; c < (std::size_t{1} << u.order()); ++c) box.p.push_back(d.value());
        for (const auto& a : f.axes) {
            const std::uint32_t cut = d.below(a.cells);
            std::vector<bool> low(a.cells);
            // The cut itself counts as low, so cell 0 is low in every box: 5 cells with cut 2 give
            // three low and two high. A cut on the last cell makes the whole axis low.
            for (std::uint32_t c = 0; c < a.cells; ++c) low[c] = c <= cut;
            box.low.push_back(low);
        }
        f.boxes.push_back(box);
    }
    // Computed last, when the axes, weights and boxes are all in place.
    f.variance = f.compute_variance();
    return f;
}

Result<quorvel::TableBank> hand_built_bank(const quorvel::Model& model,
                                           const std::vector<std::vector<std::uint32_t>>& supports,
                                           std::uint64_t seed, bool band) {
    quorvel::TableBank bank;
    bank.f0 = 0.125;
    bank.w = quorvel::RefMeasure::product_marginals(1.0f);
    std::vector<quorvel::AxisId> axes;
    const std::size_t n_raw = quorvel::raw_feature_count(model.provenance);
    for (std::size_t r = 0; r < n_raw; ++r) {
        QM_TRY_ASSIGN(auto a, merged_axis(model, FeatureId{static_cast<std::uint32_t>(r)}));
        // Grids and axes are filled in step, one per raw feature in raw order, so a raw id indexes
        // both. The grid is taken before the axis is moved away.
        bank.merged_grids.push_back(grid_of(a));
        axes.push_back(std::move(a));
    }
    Draws d{seed};
    // Reads as "nothing left to band": it starts true when no banding was asked for, and turns
    // true once one table has been banded.
    bool banded = !band;
    for (auto ids : supports) {
        // std::unique drops only neighbouring repeats, so the sort must come first: {2, 0, 2}
        // becomes {0, 2}. The loop works on a copy, leaving the caller's supports as given.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // Has to pass before the tables are built, since they index axes by these ids without a
        // check.
        for (auto id : ids)
            if (id >= n_raw) return quorvel::err_invalid_input("support names raw feature {} of {}", id, n_raw);
        const auto u = quorvel::FeatureSet::from_raw(ids);
        if (u.order() >= quorvel::kFactoredMinOrder) {
            bank.factored.push_back(factored_effect(axes, u, d));
            continue;
        }
        QM_TRY_ASSIGN(auto t, dense_table(axes, u, d));
        // The order test comes before axes[0] is read. Four cells is the smallest size that leaves
        // two bands beside the missing one (0, 1, 1, 2). If no support qualifies, the bank has no
        // banded table and no error is raised.
        if (!banded && u.order() == 1 && !t.axes[0].joint_channels && t.axes[0].cells >= 4) {
            QM_TRY_ASSIGN(t, banded_table(std::move(t), d));
            banded = true;
        }
        bank.tables.push_back(std::move(t));
    }
    return bank;
}

struct TestTablesArgs {
    Ref model;
    std::vector<std::vector<std::uint32_t>> supports;
    std::uint64_t seed = 0;
    bool band = false;
};
using A = TestTablesArgs;
constexpr auto kTestTablesTable =
    table<A>("_test_tables", Kind::Function,
             "Test route: (_TableModel, _TableBank) over a fitted _Model's grids with a seeded hand-built bank.",
             arg<&A::model>("model"), arg<&A::supports>("supports"), arg<&A::seed>("seed", "0"),
             arg<&A::band>("band", "False"));

PyObject* test_tables(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        TestTablesArgs a;
        if (!parse(kTestTablesTable, args, kwargs, a)) return nullptr;
        PyObject* type = model_type();
        if (!type) return nullptr;
        // model_of is given a bare object, so the type has to be established first.
        if (!PyObject_TypeCheck(a.model.get(), reinterpret_cast<PyTypeObject*>(type))) {
            PyErr_SetString(PyExc_TypeError, "model must be a _Model");
            return nullptr;
        }
        const quorvel::Model& model = model_of(a.model.get());
        auto bank = hand_built_bank(model, a.supports, a.seed, a.band);
        if (!bank) return py_err(std::move(bank).error());
        // The table model takes over the bank by move, while the caller also gets the bank as an
        // object of its own, so the copy is made before the move.
        quorvel::TableBank copy = *bank;
        quorvel::TableModel tm = quorvel::TableModel::from_model_and_bank(model, std::move(*bank));
        if (auto ok = tm.validate(); !ok) return py_err(std::move(ok).error());
        Ref py_model = Ref::steal(wrap_table_model(std::move(tm)));
        Ref py_bank = Ref::steal(wrap_table_bank(std::move(copy)));
        if (!py_model || !py_bank) return nullptr;
        return PyTuple_Pack(2, py_model.get(), py_bank.get());
    });
}

// The rows per serving tile, for every later call of the process (0: the
// default). Tests set small counts to show that results do not depend on
// the tiles.
PyObject* test_serve_tile_rows(PyObject*, PyObject* arg) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::size_t rows = PyLong_AsSize_t(arg);
        // -1 cast to size_t is also a representable value, so only a pending Python error marks a
        // failed conversion, such as a negative number or a non-integer.
        if (rows == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
        set_serve_tile_rows(rows);
        Py_RETURN_NONE;
    });
}

// The function object keeps a pointer to def, so def must outlive it; the callers pass statics.
// PyModule_AddObjectRef takes its own reference, and fn still releases the one it holds.
int add_route(PyObject* module, PyMethodDef& def) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, nullptr, name.get()));
    if (!fn) return -1;
    return PyModule_AddObjectRef(module, def.ml_name, fn.get());
}

}  // namespace

int add_test_routes(PyObject* module) {
    // A handler with keywords has a third parameter that PyCFunction lacks. METH_KEYWORDS makes
    // Python call it with its real signature, so the flags and the cast must change together.
    static PyMethodDef def = {"_test_tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_tables)),
                              METH_VARARGS | METH_KEYWORDS, nullptr};
    def.ml_doc = docstring(kTestTablesTable);
    static PyMethodDef tiles = {"_test_serve_tile_rows", test_serve_tile_rows, METH_O,
                                "_test_serve_tile_rows(rows)\n--\n\nRows per serving tile from now on (0: the "
                                "default); for tests."};
    if (add_route(module, def) < 0) return -1;
    return add_route(module, tiles);
}

}  // namespace qpy
