"""Banding a tables-only model from Python: the banded model and its report,
the fidelity budget, argument conversion and the call's own pool."""
import inspect
import json
import re
import time

import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster, _TableModel
from portfolios import poisson_deviance

REPORT_KEYS = ["tolerance", "budget", "noise_budget", "deviance_budget", "selected_mse", "combined_mse",
               "allocation_budget", "calibration_rounds", "tables", "cells_before", "cells_after",
               "largest_after", "reordered", "skipped"]


@pytest.fixture(scope="module")
def poisson():
    """A pruned Poisson model with a strong pair effect, and the banding rows
    of its training design: curvature, mass and the model's raw score."""
    rng = np.random.default_rng(5)
    n = 4000
    x = rng.normal(size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.3, 1.0, n).astype(np.float32)
    y = rng.poisson(e * np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.5 * x[:, 0] * x[:, 1])).astype(np.float32)
    fit_rows = np.arange(n) < (2 * n) // 3
    m = _Booster(objective="poisson", n_trees=40, learning_rate=0.2, max_depth=3, seed=1).fit(
        x[fit_rows], y[fit_rows], exposure=e[fit_rows])
    sel = [int(i) for i in np.flatnonzero(~fit_rows)]
    tm, _ = m.prune_to_tables(x, y, np.ones(n, np.float32), sel, exposure=e)
    assert any(len(s) >= 2 for s in tm.deployed_supports()), "the fixture needs an interaction table"
    target = tm.predict_raw(x).astype(np.float64)
    mass = e.astype(np.float64)
    return tm, x, mass * np.exp(target), mass, target


def _cells(report):
    return sum(report["cells_before"].values()), sum(report["cells_after"].values())


def test_band_returns_a_coarser_model_within_its_budget(poisson):
    tm, x, h, mass, target = poisson
    before = tm.predict_raw(x)
    banded, text = tm.band(x, h, mass, target, 0.05)
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert isinstance(banded, _TableModel) and banded is not tm
    assert report["budget"] == pytest.approx((0.75 * 0.05) ** 2)
    cells_before, cells_after = _cells(report)
    assert report["tables"] >= 1 and cells_after < cells_before
    # The move of the training scores is curvature-weighted and bounded by
    # the budget; a plain mean of it stays of the same order.
    move = banded.predict_raw(x).astype(np.float64) - target
    assert float(np.sum(h * move**2) / np.sum(h)) <= 4 * report["budget"]
    # The receiving model is untouched.
    np.testing.assert_array_equal(tm.predict_raw(x), before)
    # Rows now fall into bands: a pair table reads fewer distinct cells.
    def distinct(model):
        return {tuple(ids): len({tuple(r) for r in c}) for ids, c in model.table_cell_indices(x) if len(ids) == 2}
    coarse, fine = distinct(banded), distinct(tm)
    assert coarse.keys() == fine.keys() and all(coarse[u] <= fine[u] for u in fine)
    assert sum(coarse.values()) < sum(fine.values())


def test_budget_is_the_smaller_of_noise_and_cap(poisson):
    tm, x, h, mass, target = poisson
    _, text = tm.band(x, h, mass, target, 0.05, tolerance=0.5, mse_cap=1e-4)
    r = json.loads(text)
    assert r["budget"] == pytest.approx(1e-4) and r["noise_budget"] == pytest.approx(0.025**2)
    # With no noise scale the cap alone bounds the move.
    _, text = tm.band(x, h, mass, target, float("inf"), mse_cap=1e-4)
    assert json.loads(text)["budget"] == pytest.approx(1e-4)
    # Nothing bounds the move: refused.
    for sigma, cap in ((float("nan"), None), (float("inf"), None), (0.05, float("nan"))):
        kw = {} if cap is None else {"mse_cap": cap}
        with pytest.raises(QuorvelValueError, match="banding needs a finite, non-negative budget"):
            tm.band(x, h, mass, target, sigma, **kw)


def test_a_zero_budget_keeps_the_scores(poisson):
    tm, x, h, mass, target = poisson
    banded, text = tm.band(x, h, mass, target, 0.0)
    assert json.loads(text)["budget"] == 0.0
    np.testing.assert_allclose(banded.predict_raw(x), tm.predict_raw(x), atol=1e-5)


def test_pool_width_does_not_change_the_result(poisson):
    tm, x, h, mass, target = poisson
    outs = [tm.band(x, h, mass, target, 0.05, n_jobs=k) for k in (None, 1, 3)]
    assert outs[0][1] == outs[1][1] == outs[2][1]
    assert outs[0][0].to_bytes() == outs[1][0].to_bytes() == outs[2][0].to_bytes()


def test_argument_errors(poisson):
    tm, x, h, mass, target = poisson
    with pytest.raises(QuorvelValueError, match="n_jobs must be >= 1 when set"):
        tm.band(x, h, mass, target, 0.05, n_jobs=0)
    with pytest.raises(TypeError, match="'h'"):
        tm.band(x, h.astype(np.float32), mass, target, 0.05)
    strided = np.repeat(mass, 2)[::2]
    with pytest.raises(ValueError, match="^mass must be contiguous float64: "):
        tm.band(x, h, strided, target, 0.05)
    with pytest.raises(QuorvelValueError, match="column"):
        tm.band(np.ascontiguousarray(x[:, :2]), h, mass, target, 0.05)
    with pytest.raises(OverflowError):
        tm.band(x, h, mass, target, 0.05, seed=-1)


def _changed(name, row, value):
    """The banding rows with one value replaced, or (row None) one row short."""
    def change(rows):
        v = rows[name]
        if row is None:
            return rows | {name: v[:-1]}
        v = v.copy()
        v[row] = value
        return rows | {name: v}
    return change


# Every row list holds one value per row of x, each finite, the curvature and
# the mass (the banded tables' supports) not negative, and the noise scale is
# not negative: all refused before any banding work, with the exact text.
BAD_ROWS = [
    (_changed("h", 7, np.nan), "invalid input: banding h[7] must be finite and >= 0, got NaN"),
    (_changed("h", 7, np.inf), "invalid input: banding h[7] must be finite and >= 0, got inf"),
    (_changed("h", 3999, -1.0), "invalid input: banding h[3999] must be finite and >= 0, got -1"),
    (_changed("mass", 7, -1.0), "invalid input: banding mass[7] must be finite and >= 0, got -1"),
    (_changed("mass", 7, np.nan), "invalid input: banding mass[7] must be finite and >= 0, got NaN"),
    (_changed("mass", 7, np.inf), "invalid input: banding mass[7] must be finite and >= 0, got inf"),
    (_changed("target", 7, np.nan), "invalid input: banding target[7] must be finite, got NaN"),
    (_changed("target", 0, -np.inf), "invalid input: banding target[0] must be finite, got -inf"),
    (_changed("h", None, None), "shape mismatch: banding h len 3999 != n_rows 4000"),
    (_changed("mass", None, None), "shape mismatch: banding mass len 3999 != n_rows 4000"),
    (_changed("target", None, None), "shape mismatch: banding target len 3999 != n_rows 4000"),
    (lambda rows: rows | {"sigma": -0.05}, "invalid input: banding sigma must be >= 0, got -0.05"),
]


@pytest.mark.parametrize("change, text", BAD_ROWS)
def test_bad_banding_rows_are_refused(poisson, change, text):
    tm, x, h, mass, target = poisson
    rows = change(dict(h=h, mass=mass, target=target, sigma=0.05))
    with pytest.raises(QuorvelValueError) as info:
        tm.band(x, **rows)
    assert str(info.value) == text


@pytest.fixture(scope="module")
def labelled():
    """A pruned Poisson model with two native categorical features, and the
    banding rows of its training design repeated past the rows one thread
    reads labels for."""
    rng = np.random.default_rng(9)
    n = 3000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    c1 = np.array(["a", "b", "c", "d"], dtype=object)[rng.integers(0, 4, n)]
    c2 = np.array(["u", "v", "w"], dtype=object)[rng.integers(0, 3, n)]
    y = rng.poisson(np.exp(0.3 * x[:, 0] + 0.4 * (c1 == "a") * (c2 == "u"))).astype(np.float32)
    cats = [list(c1), list(c2)]
    m = _Booster(objective="poisson", n_trees=30, learning_rate=0.1, max_depth=3, seed=0).fit(x, y, cat_x=cats)
    tm, _ = m.prune_to_tables(x, y, np.ones(n, np.float32), list(range(0, n, 3)), cat_x=cats, se_rule=0.0)
    reps = 20
    x = np.ascontiguousarray(np.tile(x, (reps, 1)))
    cats = [c * reps for c in cats]
    target = tm.predict_raw(x, cat_x=cats).astype(np.float64)
    mass = np.ones(len(target))
    return tm, x, cats, np.exp(target), mass, target


def test_labels_in_any_form_and_width_band_alike(labelled):
    tm, x, cats, h, mass, target = labelled
    arrays = [np.array(c, dtype=object) for c in cats]
    outs = [tm.band(x, h, mass, target, 0.05, cat_x=c, n_jobs=k) for c, k in ((cats, None), (cats, 1), (arrays, 8))]
    assert json.loads(outs[0][1])["tables"] >= 1
    assert outs[0][1] == outs[1][1] == outs[2][1]
    assert outs[0][0].to_bytes() == outs[1][0].to_bytes() == outs[2][0].to_bytes()


@pytest.mark.parametrize("later", [dict(), dict(n_jobs=0), dict(n_jobs="x"), dict(seed=-1)])
def test_a_refused_label_is_the_error_before_later_arguments(labelled, later):
    tm, x, cats, h, mass, target = labelled
    bad = [list(cats[0]), list(cats[1])]
    bad[1][40001] = 7
    bad[0][50001] = b"a"
    with pytest.raises(TypeError, match=re.escape("cat_x column 0, row 50001: expected str, got 'bytes'")) as info:
        tm.band(x, h, mass, target, 0.05, cat_x=bad, **later)
    assert info.value.__notes__ == ["while processing 'cat_x'"]
    with pytest.raises(TypeError, match="while processing 'sigma'|must be real number"):
        tm.band(x, h, mass, target, "s", cat_x=bad)


def test_signature():
    sig = inspect.signature(_TableModel.band)
    assert str(sig) == ("(self, /, x, h, mass, target, sigma, tolerance=0.75, cat_x=None, max_select_rows=60000, "
                        "pseudo_rows=20000, seed=0, n_jobs=None, mse_cap=Ellipsis)")


# ---------------------------------------------------------------------------
# A motor portfolio (the generated one, and beMTPL97 where ../shared/data
# exists): the pruned frequency model banded and made monotone in the
# numeric feature the claim frequency rises with. It is pruned without the
# one-SE rule so that interaction tables remain to be banded. Prints cells,
# deviances and times (run with -s to see them).


@pytest.fixture(scope="module")
def portfolio(frequency_portfolio):
    p = frequency_portfolio
    x, claims, expo = p["x"], p["claims"], p["expo"]
    cats = [list(c) for c in p["cats"]]
    select = p["ids"] % 5 == 1
    fitting = ~select
    start = time.perf_counter()
    model = _Booster(objective="poisson", n_trees=150, learning_rate=0.1, max_depth=3, seed=3).fit(
        x[fitting], claims[fitting], exposure=expo[fitting], cat_x=[list(c[fitting]) for c in p["cats"]],
        feature_names=p["numeric"] + p["categorical"])
    tm, _ = model.prune_to_tables(x, claims, np.ones(len(claims), np.float32), [int(i) for i in np.flatnonzero(select)],
                                  exposure=expo, cat_x=cats, se_rule=0.0)
    print(f"\n{p['name']}: fit and prune {time.perf_counter() - start:.2f}s")
    raw = tm.predict_raw(x, cat_x=cats).astype(np.float64)
    mass = expo.astype(np.float64)
    return dict(name=p["name"], tm=tm, x=x, cats=cats, claims=claims, expo=expo, raw=raw, mass=mass,
                h=mass * np.exp(raw), rising=p["rising"])


def _timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def test_portfolio_banding(portfolio):
    p = portfolio
    tm, x, cats = p["tm"], p["x"], p["cats"]
    (banded, text), seconds = _timed(lambda: tm.band(x, p["h"], p["mass"], p["raw"], 0.05, cat_x=cats))
    report = json.loads(text)
    cells_before, cells_after = _cells(report)
    dev_before = poisson_deviance(p["claims"], p["expo"] * tm.predict(x, cat_x=cats).astype(np.float64))
    dev_after = poisson_deviance(p["claims"], p["expo"] * banded.predict(x, cat_x=cats).astype(np.float64))
    print(f"\n{p['name']} banding: {report['tables']} tables, cells {cells_before} -> {cells_after}, "
          f"deviance {dev_before:.6f} -> {dev_after:.6f} ({100 * (dev_after / dev_before - 1):+.3f}%), "
          f"{seconds:.2f}s")
    assert cells_after < cells_before
    assert dev_after <= dev_before * 1.01


def test_portfolio_monotone_in_a_rising_factor(portfolio):
    p = portfolio
    tm, x, cats = p["tm"], p["x"], p["cats"]
    signs = [0] * tm.n_features
    signs[p["rising"]] = 1
    w = np.ones(len(p["claims"]), np.float32)
    (mono, text), seconds = _timed(lambda: tm.enforce_monotone(x, p["h"], signs, p["claims"], w,
                                                               exposure=p["expo"], cat_x=cats))
    report = json.loads(text)
    (f,) = report["features"]
    dev_before = poisson_deviance(p["claims"], p["expo"] * tm.predict(x, cat_x=cats).astype(np.float64))
    dev_after = poisson_deviance(p["claims"], p["expo"] * mono.predict(x, cat_x=cats).astype(np.float64))
    print(f"\n{p['name']} monotone in feature {p['rising']}: certified {report['certified']}, "
          f"{len(f['tables'])} tables in the family, "
          f"worst step {f['worst_step_before']:.4g} -> {f['worst_step_after']:.4g}, "
          f"deviance {dev_before:.6f} -> {dev_after:.6f} ({100 * (dev_after / dev_before - 1):+.3f}%), {seconds:.2f}s")
    assert f["feature"] == p["rising"] and f["worst_step_after"] >= -1e-12
    assert dev_after <= dev_before * 1.01
