"""The main road on a real portfolio: fit a Poisson frequency model, prune
it into a tables-only model on held-out selection rows, read it as rating
tables, save and load both models.

Reads ../shared/data/beMTPL97.csv.gz relative to the repository root and
skips when the folder is absent. Prints the deviances, the table count and
the time of each step (run with -s to see them)."""
import csv
import gzip
import json
import time
from pathlib import Path

import numpy as np
import pytest

from _quorvel import _Booster, _Model, _TableModel

DATA = Path(__file__).resolve().parents[2] / ".." / "shared" / "data" / "beMTPL97.csv.gz"
NUMERIC = ["ageph", "bm", "power", "agec", "long", "lat"]
CATEGORICAL = ["coverage", "sex", "fuel", "use", "fleet"]

pytestmark = pytest.mark.skipif(not DATA.exists(), reason="portfolio data folder absent")


def poisson_deviance(claims, expected):
    ratio = np.where(claims > 0, claims / expected, 1.0)
    return float(np.mean(2.0 * (np.where(claims > 0, claims * np.log(ratio), 0.0) - (claims - expected))))


class Steps:
    def __init__(self):
        self.seconds = {}

    def __call__(self, name, fn):
        start = time.perf_counter()
        out = fn()
        self.seconds[name] = time.perf_counter() - start
        return out


def load():
    with gzip.open(DATA, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    ids = np.array([int(r["id"]) for r in rows])
    x = np.array([[float(r[c]) for c in NUMERIC] for r in rows], np.float32)
    cats = [np.array([r[c] for r in rows]) for c in CATEGORICAL]
    claims = np.array([float(r["nclaims"]) for r in rows], np.float32)
    expo = np.array([float(r["expo"]) for r in rows], np.float32)
    return ids, x, cats, claims, expo


@pytest.fixture(scope="module")
def road():
    steps = Steps()
    ids, x, cats, claims, expo = steps("load", load)
    held = ids % 5 == 0
    select = ids % 5 == 1  # selection rows: never fitted on
    design = ~held  # fitting and selection rows
    fitting = design & ~select

    def cat(rows):
        return [list(c[rows]) for c in cats]

    booster = _Booster(objective="poisson", n_trees=150, learning_rate=0.1, max_depth=3, seed=3)
    model = steps("fit", lambda: booster.fit(
        x[fitting], claims[fitting], exposure=expo[fitting], cat_x=cat(fitting),
        feature_names=NUMERIC + CATEGORICAL))
    sel_rows = [int(i) for i in np.flatnonzero(select[design])]
    tables, report = steps("prune", lambda: model.prune_to_tables(
        x[design], claims[design], np.ones(int(design.sum()), np.float32), sel_rows, exposure=expo[design],
        cat_x=cat(design)))
    return dict(model=model, tables=tables, report=report, x=x[held], cat_x=cat(held), claims=claims[held],
                expo=expo[held], steps=steps)


def test_tables_only_model_is_about_as_accurate_as_the_trees(road):
    m, tm, x, cx = road["model"], road["tables"], road["x"], road["cat_x"]
    steps = road["steps"]
    tree_dev = poisson_deviance(road["claims"], road["expo"] * steps("predict trees", lambda: m.predict(x, cat_x=cx)))
    table_dev = poisson_deviance(road["claims"], road["expo"] * steps("predict tables", lambda: tm.predict(x, cat_x=cx)))
    kept = tm.deployed_supports()
    assert sorted(kept) == sorted(json.loads(road["report"])["kept"])
    print(f"\nheld-out deviance: trees {tree_dev:.6f}, tables {table_dev:.6f} "
          f"({100 * (table_dev / tree_dev - 1):+.3f}%), {len(kept)} tables kept")
    assert table_dev <= tree_dev * 1.003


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


def test_rating_tables_reproduce_the_tables_only_model(road):
    tm, x, cx, steps = road["tables"], road["x"], road["cat_x"], road["steps"]
    export = json.loads(steps("tables", tm.tables))
    assert len(export["tables"]) == len(tm.deployed_supports())
    columns = {name: x[:, j] for j, name in enumerate(NUMERIC)}
    columns.update({name: cx[j] for j, name in enumerate(CATEGORICAL)})
    raw = tm.predict_raw(x, cat_x=cx)
    np.testing.assert_allclose(score_export(export, columns), raw, rtol=0, atol=2e-6 * (1 + np.abs(raw).max()))
    # The tree model's own rating tables describe the same portfolio.
    tree_export = json.loads(steps("tree tables", lambda: road["model"].tables(x, cat_x=cx)))
    assert {tuple(t["feature_set"]) for t in export["tables"]} <= {
        tuple(t["feature_set"]) for t in tree_export["tables"]} | {
        tuple(f["feature_set"]) for f in tree_export["factored"]}


def test_both_models_round_trip_bit_identically(road):
    m, tm, x, cx = road["model"], road["tables"], road["x"], road["cat_x"]
    steps = road["steps"]
    for cls, model in ((_Model, m), (_TableModel, tm)):
        raw = model.predict_raw(x, cat_x=cx)
        for save, load in (("to_bytes", "from_bytes"), ("to_json", "from_json")):
            doc = steps(f"{cls.__name__}.{save}", getattr(model, save))
            back = steps(f"{cls.__name__}.{load}", lambda: getattr(cls, load)(doc))
            assert np.array_equal(back.predict_raw(x, cat_x=cx), raw), (cls.__name__, save)
    print("\n" + ", ".join(f"{k} {v:.2f}s" for k, v in steps.seconds.items()))
