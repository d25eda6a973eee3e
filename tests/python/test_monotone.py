"""Monotone repair of a tables-only model from Python: certification,
repair, re-anchoring, the report text and the checks of its inputs."""
import inspect
import json

import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster, _TableModel

FEATURE_KEYS = ["feature", "sign", "tables", "certificate", "worst_step_before", "worst_step_after", "main_change",
                "clipped", "clip_change"]
REPORT_KEYS = ["features", "certified", "deviance_before", "deviance_after"]


@pytest.fixture(scope="module")
def poisson():
    """A pruned Poisson model whose first feature rises and then falls."""
    rng = np.random.default_rng(8)
    n = 4000
    x = rng.uniform(-2, 2, size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.3, 1.0, n).astype(np.float32)
    y = rng.poisson(e * np.exp(np.sin(1.5 * x[:, 0]) + 0.3 * x[:, 1] + 0.2 * x[:, 0] * x[:, 1])).astype(np.float32)
    fit_rows = np.arange(n) < (2 * n) // 3
    m = _Booster(objective="poisson", n_trees=40, learning_rate=0.2, max_depth=3, seed=2).fit(
        x[fit_rows], y[fit_rows], exposure=e[fit_rows])
    sel = [int(i) for i in np.flatnonzero(~fit_rows)]
    tm, _ = m.prune_to_tables(x, y, np.ones(n, np.float32), sel, exposure=e)
    h = e.astype(np.float64) * np.exp(tm.predict_raw(x).astype(np.float64))
    return tm, x, h, y, np.ones(n, np.float32), e


def _sweep(model, feature, others):
    """Raw scores along a grid of one feature with the others held fixed."""
    grid = np.linspace(-2, 2, 81, dtype=np.float32)
    rows = np.tile(np.asarray(others, np.float32), (len(grid), 1))
    rows[:, feature] = grid
    return model.predict_raw(rows).astype(np.float64)


def test_repair_makes_the_model_monotone(poisson):
    tm, x, h, y, w, e = poisson
    assert np.any(np.diff(_sweep(tm, 0, [0, 0, 0])) < 0), "the fixture must start non-monotone"
    out, text = tm.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e)
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert report["certified"] is False and out is not tm
    (f,) = report["features"]
    assert list(f) == FEATURE_KEYS
    assert f["feature"] == 0 and f["sign"] == 1 and [0] in f["tables"]
    assert f["worst_step_before"] < 0 and f["worst_step_after"] >= -1e-12
    for others in ([0, 0, 0], [0, -1.5, 0], [0, 1.5, 0.7]):
        assert np.all(np.diff(_sweep(out, 0, others)) >= -1e-6), others
    # Re-anchored on the training rows: predicted total meets the observed one.
    assert float(np.sum(w * e * out.predict(x))) == pytest.approx(float(np.sum(w * y)), rel=1e-4)
    # The receiving model is unchanged.
    assert np.any(np.diff(_sweep(tm, 0, [0, 0, 0])) < 0)


def test_without_reanchoring_the_intercept_stays_as_repaired(poisson):
    tm, x, h, y, w, e = poisson
    kept, _ = tm.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e, reanchor=False)
    anchored, _ = tm.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e)
    # The same repair; only the intercept differs.
    shift = anchored.predict_raw(x).astype(np.float64) - kept.predict_raw(x)
    assert np.ptp(shift) < 1e-5 and abs(shift[0]) > 1e-4
    assert float(np.sum(w * e * kept.predict(x))) != pytest.approx(float(np.sum(w * y)), rel=1e-4)


def test_signs_and_certified_models(poisson):
    tm, x, h, y, w, e = poisson
    # All zeros: nothing constrained, the model comes back as an equal copy.
    same, text = tm.enforce_monotone(x, h, [0, 0, 0], y, w)
    report = json.loads(text)
    assert report["features"] == [] and report["certified"] is True and same is not tm
    assert report["deviance_before"] == report["deviance_after"] > 0
    assert same.to_bytes() == tm.to_bytes()
    _, text = tm.enforce_monotone(x, h, [1, -1, 0], y, w, exposure=e)
    assert [(f["feature"], f["sign"]) for f in json.loads(text)["features"]] == [(0, 1), (1, -1)]
    # A repaired model passes a second time untouched.
    once, _ = tm.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e)
    twice, text = once.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e)
    report = json.loads(text)
    assert report["certified"] is True and twice.to_bytes() == once.to_bytes()
    assert report["deviance_before"] == report["deviance_after"]


@pytest.mark.parametrize("bad", [0.0, -1.0, np.nan, np.inf])
def test_exposures_are_checked_before_their_logarithm(poisson, bad):
    tm, x, h, y, w, e = poisson
    e = e.copy()
    e[17] = bad
    with pytest.raises(QuorvelValueError, match="exposure entries must be finite and > 0"):
        tm.enforce_monotone(x, h, [1, 0, 0], y, w, exposure=e)


def test_argument_errors(poisson):
    tm, x, h, y, w, e = poisson
    signs = [1, 0, 0]
    with pytest.raises(QuorvelValueError, match="n_jobs must be >= 1 when set"):
        tm.enforce_monotone(x, h, signs, y, w, n_jobs=0)
    with pytest.raises(TypeError, match="'y'"):
        tm.enforce_monotone(x, h, signs, y.astype(np.float64), w)
    with pytest.raises(OverflowError, match="'monotone'"):
        tm.enforce_monotone(x, h, [200, 0, 0], y, w)
    with pytest.raises(ValueError, match="^h must be contiguous float64: "):
        tm.enforce_monotone(x, np.repeat(h, 2)[::2], signs, y, w)
    with pytest.raises(ValueError, match="^weight must be contiguous: "):
        tm.enforce_monotone(x, h, signs, y, np.repeat(w, 2)[::2])
    # Every row list covers the rows of x: a short exposure would read as 1.
    n = len(y)
    for kw, text in [(dict(exposure=e[:-1]), f"exposure len {n - 1} != n_rows {n}"),
                     (dict(y=y[:-1]), f"monotone repair y len {n - 1} != n_rows {n}"),
                     (dict(weight=w[:-1]), f"monotone repair weight len {n - 1} != n_rows {n}")]:
        args = dict(y=y, weight=w, exposure=e) | kw
        with pytest.raises(QuorvelValueError, match=f"^shape mismatch: {text}$"):
            tm.enforce_monotone(x, h, signs, **args)


def _with(row, value):
    """The curvature with one row's value replaced."""
    def change(h):
        out = h.copy()
        out[row] = value
        return out
    return change


# (signs, change of the curvature, exact text): one sign per raw feature, each
# -1, 0 or +1 as a fit takes them, and one finite curvature >= 0 per row, all
# refused before any repair.
BAD_INPUTS = [
    ([0, -1], None, "shape mismatch: monotone len 2 != n_features 3"),
    ([1, 0, 0, 0, 0, -1], None, "shape mismatch: monotone len 6 != n_features 3"),
    ([], None, "shape mismatch: monotone len 0 != n_features 3"),
    ([1, -2, 0], None, "invalid config: monotone[1] must be -1, 0, or 1, got -2"),
    ([0, 0, 5], None, "invalid config: monotone[2] must be -1, 0, or 1, got 5"),
    ([1, 0, 0], _with(17, np.nan), "invalid input: monotone repair h[17] must be finite and >= 0, got NaN"),
    ([1, 0, 0], _with(17, np.inf), "invalid input: monotone repair h[17] must be finite and >= 0, got inf"),
    ([1, 0, 0], _with(3999, -0.5), "invalid input: monotone repair h[3999] must be finite and >= 0, got -0.5"),
    ([1, 0, 0], lambda h: h[:-1], "shape mismatch: monotone repair h len 3999 != n_rows 4000"),
]


@pytest.mark.parametrize("signs, change_h, text", BAD_INPUTS)
def test_bad_signs_and_curvatures_are_refused(poisson, signs, change_h, text):
    tm, x, h, y, w, e = poisson
    with pytest.raises(QuorvelValueError) as info:
        tm.enforce_monotone(x, change_h(h) if change_h else h, signs, y, w, exposure=e)
    assert str(info.value) == text


@pytest.mark.parametrize("loss, rho, message", [
    ("Softmax", None, "pruning is not supported for multiclass \\(softmax\\) models"),
    ("Tweedie", 2.5, "Tweedie rho must be in \\(1, 2\\) exclusive, got 2.5"),
])
def test_objectives_that_cannot_be_repaired(poisson, loss, rho, message):
    tm, x, h, y, w, e = poisson
    doc = json.loads(tm.to_json())
    doc["model"]["schema"]["objective"].update(loss=loss, tweedie_rho=rho)
    with pytest.raises(QuorvelValueError, match=message):
        _TableModel.from_json(json.dumps(doc)).enforce_monotone(x, h, [1, 0, 0], y, w)


def test_pool_width_does_not_change_the_result(poisson):
    tm, x, h, y, w, e = poisson
    outs = [tm.enforce_monotone(x, h, [1, -1, 0], y, w, exposure=e, n_jobs=k) for k in (None, 1, 3)]
    assert outs[0][1] == outs[1][1] == outs[2][1]
    assert outs[0][0].to_bytes() == outs[1][0].to_bytes() == outs[2][0].to_bytes()


def test_signature():
    assert str(inspect.signature(_TableModel.enforce_monotone)) == (
        "(self, /, x, h, monotone, y, weight, exposure=None, cat_x=None, reanchor=True, n_jobs=None)")


def _claims_book(n=12000):
    """Severity that falls with the report delay at every operational time,
    steeper in the second half: the interaction of delay with operational
    time carries the fall, the main effect of delay hardly any."""
    rng = np.random.default_rng(1)
    op = rng.uniform(0, 1, n)
    delay = np.maximum(0, 60 * op + rng.normal(0, 12, n))
    injury = rng.choice(4, n, p=[0.6, 0.2, 0.12, 0.08])
    mu = np.exp(9.5 + 2.5 * op - 0.02 * delay - 0.015 * delay * (op > 0.5) + np.array([0, 0.4, 0.9, 1.6])[injury])
    y = (mu + rng.normal(0, 0.5 * mu)) / 1000
    return np.column_stack([op, delay]).astype(np.float32), [[f"injury {k}" for k in injury]], y.astype(np.float32)


@pytest.fixture(scope="module")
def claims():
    """A squared-error tariff of the claims book, pruned with the last third as selection rows."""
    x, cat, y = _claims_book()
    n, fit = len(y), 8000
    w = np.ones(n, np.float32)
    m = _Booster(objective="squared_error", n_trees=200, max_depth=3, learning_rate=0.05, seed=1).fit(
        x[:fit], y[:fit], cat_x=[c[:fit] for c in cat])
    tm, _ = m.prune_to_tables(x, y, w, list(range(fit, n)), cat_x=cat)
    return m, tm, x, cat, y, w


def _mean_deviance(model, x, cat, y):
    return float(np.mean((y.astype(np.float64) - model.predict(x, cat_x=cat)) ** 2))


def test_repair_is_never_worse_than_dropping_the_interactions(claims):
    m, tm, x, cat, y, w = claims
    h = np.ones(len(y))
    out, text = tm.enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat)
    report = json.loads(text)
    assert report["certified"] is False
    # The crude repair: the delay's interactions dropped, its main effect projected.
    keep = [list(u) for u in tm.deployed_supports() if not (1 in u and len(u) > 1)]
    crude, _ = m.apply_keepset(x, y, w, keep, cat_x=cat).enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat)
    tariff, repaired = _mean_deviance(tm, x, cat, y), _mean_deviance(out, x, cat, y)
    assert repaired <= _mean_deviance(crude, x, cat, y) * (1 + 1e-6)
    # The repair's cost, as the report states it.
    assert report["deviance_before"] == pytest.approx(tariff, rel=1e-4)
    assert report["deviance_after"] == pytest.approx(repaired, rel=1e-4)
    # Monotone in delay at every operational time and injury.
    delay = np.linspace(0, 100, 201, dtype=np.float32)
    for op in (0.05, 0.3, 0.55, 0.8, 0.97):
        for injury in range(4):
            rows = np.column_stack([np.full_like(delay, op), delay])
            served = out.predict_raw(rows, cat_x=[[f"injury {injury}"] * len(delay)]).astype(np.float64)
            assert np.all(np.diff(served) >= -1e-6), (op, injury)


def test_identity_link_reanchoring_balances_the_served_total(claims):
    _, tm, x, cat, y, w = claims
    h = np.ones(len(y))
    anchored, _ = tm.enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat)
    plain, _ = tm.enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat, reanchor=False)
    observed = float(np.sum(w * y, dtype=np.float64))
    assert float(np.sum(anchored.predict(x, cat_x=cat), dtype=np.float64)) == pytest.approx(observed, rel=1e-6)
    assert float(np.sum(plain.predict(x, cat_x=cat), dtype=np.float64)) != pytest.approx(observed, rel=1e-6)
