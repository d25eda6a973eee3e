"""The main road on a motor portfolio: fit a Poisson frequency model, explain
it, prune it into a tables-only model on held-out selection rows, band that,
read the result as rating tables, serve it, and save and load every model.

Runs on the generated portfolio and, where ../shared/data exists, on
beMTPL97. Prints the deviances, the table count and the time of each step
(run with -s to see them)."""
import json
import time

import numpy as np
import pytest

from _quorvel import _Booster, _Model, _TableModel
from portfolios import poisson_deviance


class Steps:
    def __init__(self):
        self.seconds = {}

    def __call__(self, name, fn):
        start = time.perf_counter()
        out = fn()
        self.seconds[name] = time.perf_counter() - start
        return out


@pytest.fixture(scope="module")
def road(frequency_portfolio):
    p = frequency_portfolio
    steps = Steps()
    ids, x, cats, claims, expo = p["ids"], p["x"], p["cats"], p["claims"], p["expo"]
    held = ids % 5 == 0
    select = ids % 5 == 1  # selection rows: never fitted on
    design = ~held  # fitting and selection rows
    fitting = design & ~select

    def cat(rows):
        return [list(c[rows]) for c in cats]

    booster = _Booster(objective="poisson", n_trees=150, learning_rate=0.1, max_depth=3, seed=3)
    model = steps("fit", lambda: booster.fit(
        x[fitting], claims[fitting], exposure=expo[fitting], cat_x=cat(fitting),
        feature_names=p["numeric"] + p["categorical"]))
    sel_rows = [int(i) for i in np.flatnonzero(select[design])]
    tables, report = steps("prune", lambda: model.prune_to_tables(
        x[design], claims[design], np.ones(int(design.sum()), np.float32), sel_rows, exposure=expo[design],
        cat_x=cat(design)))
    raw = tables.predict_raw(x[design], cat_x=cat(design)).astype(np.float64)
    mass = expo[design].astype(np.float64)
    banded, band_report = steps("band", lambda: tables.band(x[design], mass * np.exp(raw), mass, raw, 0.05,
                                                            cat_x=cat(design)))
    # The tree model read on the held-out rows: its additive form and its rating tables.
    bank = steps("explain", lambda: model.explain(x[held], cat_x=cat(held)))
    tree_export = json.loads(steps("tree tables", lambda: model.tables(x[held], cat_x=cat(held))))
    return dict(name=p["name"], numeric=p["numeric"], categorical=p["categorical"], model=model, bank=bank,
                tree_export=tree_export, tables=tables, report=report, banded=banded,
                band_report=band_report, x=x[held], cat_x=cat(held), claims=claims[held], expo=expo[held],
                steps=steps)


def test_explanation_is_the_tree_model_exactly(road):
    m, bank, x, cx, export = road["model"], road["bank"], road["x"], road["cat_x"], road["tree_export"]
    # The exported rating tables are the explanation's tables.
    assert bank.n_tables == len(export["tables"]) + len(export["factored"])
    shares = bank.sobol()
    assert sum(s for _, s in shares) == pytest.approx(1.0, abs=1e-9)
    assert {tuple(u) for u in road["tables"].deployed_supports()} <= {tuple(u) for u, _ in shares}
    # Intercept plus one cell of every table gives back each row's tree score.
    rows = np.arange(0, len(x), max(1, len(x) // 200))
    cells = road["tables"].cell_indices(x[rows], cat_x=[[c[i] for i in rows] for c in cx])
    scores = np.array([bank.score_cells([int(v) for v in c]) for c in cells])
    raw = m.predict_raw(x[rows], cat_x=[[c[i] for i in rows] for c in cx])
    np.testing.assert_allclose(scores, raw, rtol=0, atol=1e-5)


def test_tables_only_model_is_about_as_accurate_as_the_trees(road):
    m, tm, x, cx = road["model"], road["tables"], road["x"], road["cat_x"]
    steps = road["steps"]

    def deviance(model, name):
        return poisson_deviance(road["claims"], road["expo"] * steps(name, lambda: model.predict(x, cat_x=cx)))

    tree_dev, table_dev = deviance(m, "predict trees"), deviance(tm, "predict tables")
    band_dev = deviance(road["banded"], "predict banded")
    kept = tm.deployed_supports()
    assert sorted(kept) == sorted(json.loads(road["report"])["kept"])
    assert sorted(road["banded"].deployed_supports()) == sorted(kept)
    print(f"\n{road['name']} held-out deviance: trees {tree_dev:.6f}, tables {table_dev:.6f} "
          f"({100 * (table_dev / tree_dev - 1):+.3f}%), {len(kept)} tables kept; banded {band_dev:.6f}")
    assert table_dev <= tree_dev * 1.003
    assert band_dev <= table_dev * 1.01


def axis_cells(axis, column):
    """The cell of every row on one exported axis."""
    if axis["levels"] is None:
        # Cell 0 holds missing values; cell k covers borders[k-2] < v <= borders[k-1].
        borders = np.asarray(axis["borders"], np.float32)
        cells = 1 + np.searchsorted(borders, column, side="left")
        return np.where(np.isnan(column), 0, cells)
    cell_of = {m: level["cell"] for level in axis["levels"] for m in level["members"]}
    return np.array([cell_of.get(label, axis["default_cell"]) for label in column])


def score_export(export, columns):
    """Link-scale scores of rows read from a rating export alone."""
    assert export["factored"] == [], "this check reads dense tables only"
    n = len(next(iter(columns.values())))
    raw = np.full(n, export["f0"])
    for t in export["tables"]:
        cells = [axis_cells(axis, columns[axis["name"]]) for axis in t["axes"]]
        flat = np.ravel_multi_index(cells, t["shape"])
        raw = raw + np.asarray(t["values"])[flat]
    return raw


@pytest.mark.parametrize("which", ["tables", "banded"])
def test_rating_tables_reproduce_the_tables_only_model(road, which):
    tm, x, cx, steps = road[which], road["x"], road["cat_x"], road["steps"]
    export = json.loads(steps(f"{which} tables", tm.tables))
    assert len(export["tables"]) == len(tm.deployed_supports())
    columns = {name: x[:, j] for j, name in enumerate(road["numeric"])}
    columns.update({name: cx[j] for j, name in enumerate(road["categorical"])})
    raw = tm.predict_raw(x, cat_x=cx)
    np.testing.assert_allclose(score_export(export, columns), raw, rtol=0, atol=2e-6 * (1 + np.abs(raw).max()))
    # The tree model's own rating tables describe the same portfolio.
    tree_export = road["tree_export"]
    assert {tuple(t["feature_set"]) for t in export["tables"]} <= {
        tuple(t["feature_set"]) for t in tree_export["tables"]} | {
        tuple(f["feature_set"]) for f in tree_export["factored"]}


def test_every_model_round_trips_bit_identically(road):
    x, cx, steps = road["x"], road["cat_x"], road["steps"]
    for cls, name in ((_Model, "model"), (_TableModel, "tables"), (_TableModel, "banded")):
        model = road[name]
        raw = model.predict_raw(x, cat_x=cx)
        for save, load in (("to_bytes", "from_bytes"), ("to_json", "from_json")):
            doc = steps(f"{name}.{save}", getattr(model, save))
            back = steps(f"{name}.{load}", lambda: getattr(cls, load)(doc))
            assert np.array_equal(back.predict_raw(x, cat_x=cx), raw), (name, save)
    print("\n" + ", ".join(f"{k} {v:.2f}s" for k, v in steps.seconds.items()))
