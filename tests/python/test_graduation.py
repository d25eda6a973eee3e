"""Graduation of rating tables from Python: table payloads, smoothed values
written back under the deviance no-harm guard, and factored diffusion."""
import inspect
import json

import numpy as np
import pytest

import _quorvel
from _quorvel import QuorvelValueError, _Booster


def _pruned(objective, x, y, e=None):
    n = len(y)
    fit_rows = np.arange(n) < (2 * n) // 3
    kw = {} if e is None else {"exposure": e[fit_rows]}
    m = _Booster(objective=objective, n_trees=25, learning_rate=0.2, max_depth=3, seed=3).fit(
        x[fit_rows], y[fit_rows], **kw
    )
    sel = [int(i) for i in np.flatnonzero(~fit_rows)]
    kw = {} if e is None else {"exposure": e}
    tm, _ = m.prune_to_tables(x, y, np.ones(n, np.float32), sel, **kw)
    return tm


@pytest.fixture(scope="module")
def poisson():
    rng = np.random.default_rng(11)
    n = 3000
    x = rng.normal(size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.3, 1.0, n).astype(np.float32)
    y = rng.poisson(e * np.exp(0.6 * x[:, 0] - 0.4 * x[:, 1] + 0.3 * x[:, 0] * x[:, 1])).astype(np.float32)
    return _pruned("poisson", x, y, e), x, y, np.ones(n, np.float32), e


@pytest.fixture(scope="module")
def negative_targets():
    """Squared error with every target below zero: predictions are negative means."""
    rng = np.random.default_rng(12)
    n = 3000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = (-5.0 + x[:, 0] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return _pruned("squared_error", x, y), x, y, np.ones(n, np.float32)


def _noisy(payloads, scale, seed=0):
    rng = np.random.default_rng(seed)
    return [(t, list(np.asarray(v) + scale * rng.normal(size=len(v)))) for t, _, _, v, _, _ in payloads]


# ---------------------------------------------------------------------------
# Table payloads


def test_payloads_match_the_stored_tables(poisson):
    tm = poisson[0]
    payloads = tm.graduation_tables()
    assert payloads, "a pruned Poisson model has dense main effects"
    for index, raw_ids, shape, values, support, flags in payloads:
        assert 1 <= len(shape) <= 2 and len(raw_ids) == len(shape) == len(flags)
        assert len(values) == len(support) == int(np.prod(shape))
        assert flags == [False] * len(shape)
    largest = max(int(np.prod(s)) for _, _, s, _, _, _ in payloads)
    assert any(int(np.prod(s)) == largest for _, _, s, _, _, _ in tm.graduation_tables(max_cells=largest))
    assert all(int(np.prod(s)) < largest for _, _, s, _, _, _ in tm.graduation_tables(max_cells=largest - 1))
    assert tm.graduation_tables(max_cells=0) == []
    with pytest.raises(OverflowError):
        tm.graduation_tables(max_cells=-1)


def test_payload_index_flags_and_skipped_tables():
    rng = np.random.default_rng(1)
    n = 600
    x = rng.normal(size=(n, 2)).astype(np.float32)
    labels = [f"l{i % 5}" for i in range(n)]
    y = (rng.uniform(size=n) < 0.5).astype(np.float32)
    m = _Booster(objective="logistic", n_trees=4, learning_rate=0.3).fit(x, y, cat_x=[labels])
    # The order-3 support is factored and so never offered; indices are
    # positions in the full table list.
    tm, _ = _quorvel._test_tables(m, [[0, 1, 2], [0], [2], [0, 2]])
    got = {index: (raw_ids, flags) for index, raw_ids, _, _, _, flags in tm.graduation_tables()}
    assert got == {0: ([0], [False]), 1: ([2], [True]), 2: ([0, 2], [False, True])}


# ---------------------------------------------------------------------------
# Dense graduation and the no-harm guard


def test_nothing_to_do_returns_a_fresh_copy(poisson):
    tm, x, *_ = poisson
    out, adopted = tm.apply_graduation(x, np.zeros(3, np.float32), np.zeros(5, np.float32), [])
    assert adopted is True and out is not tm
    np.testing.assert_array_equal(out.predict(x), tm.predict(x))


def test_guard_adopts_a_gentle_smoothing(poisson):
    tm, x, y, w, e = poisson
    payloads = tm.graduation_tables()
    out, adopted = tm.apply_graduation(x, y, w, _noisy(payloads, 1e-4), exposure=e)
    assert adopted is True and out is not tm
    np.testing.assert_allclose(out.predict(x), tm.predict(x), rtol=1e-2)


def test_joint_categorical_feature_keeps_its_grid():
    """A categorical column encoded on two channels is one joint axis; the
    graduated model keeps its grid as stored, so it validates, serves and
    round-trips (it was refused as a model with a malformed joint grid)."""
    rng = np.random.default_rng(3)
    n = 3000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    e = rng.uniform(0.2, 1.0, n).astype(np.float32)
    level = rng.choice(12, n)
    cat = [[f"L{i}" for i in level]]
    y = rng.poisson(e * np.exp(0.5 * x[:, 0] + 0.3 * (level % 5 - 2))).astype(np.float32)
    fit = np.arange(n) < 2000
    m = _Booster(objective="poisson", n_trees=30, learning_rate=0.2, seed=1, cat_channels=["mean", "count"],
                 cat_count_min_levels=2, cat_min_data_per_group=30.0).fit(
        x[fit], y[fit], exposure=e[fit], cat_x=[[c for c, f in zip(cat[0], fit) if f]])
    w = np.ones(n, np.float32)
    tm, _ = m.prune_to_tables(x, y, w, [int(i) for i in np.flatnonzero(~fit)], exposure=e, cat_x=cat)
    out, adopted = tm.apply_graduation(x, y, w, _noisy(tm.graduation_tables(), 1e-4), exposure=e, cat_x=cat)
    assert adopted is True
    assert out.merged_axes() == tm.merged_axes()
    assert type(out).from_json(out.to_json()).to_bytes() == out.to_bytes()
    np.testing.assert_allclose(out.predict(x, cat_x=cat), tm.predict(x, cat_x=cat), rtol=1e-2)


def test_log_link_reanchoring(poisson):
    tm, x, y, w, e = poisson
    payloads = tm.graduation_tables()
    shrunk = [(t, list(0.95 * np.asarray(v))) for t, _, _, v, _, _ in payloads]
    out, adopted = tm.apply_graduation(x, y, w, shrunk, exposure=e)
    assert adopted is True
    # Re-anchored: the weighted predicted total meets the weighted target total.
    assert float(np.sum(w * e * out.predict(x).astype(np.float64))) == pytest.approx(float(np.sum(w * y)), rel=1e-5)
    # Supports travel with their tables through re-purification.
    assert [p[4] for p in out.graduation_tables()] == [p[4] for p in payloads]
    kept, _ = tm.apply_graduation(x, y, w, shrunk, exposure=e, reanchor=False)
    zero, _ = tm.apply_graduation(x, np.zeros_like(y), w, shrunk, exposure=e)
    np.testing.assert_allclose(zero.predict_raw(x), kept.predict_raw(x), rtol=1e-6, atol=1e-6)
    assert float(np.sum(w * e * kept.predict(x))) != pytest.approx(float(np.sum(w * y)), rel=1e-5)


def test_evaluation_rows_tighten_the_tolerance(poisson):
    """A mild shrink costs a little training deviance: within the 1% allowed
    on all rows, beyond the 0.1% allowed once rows are named (here all of them)."""
    tm, x, y, w, e = poisson
    shrunk = [(t, list(0.96 * np.asarray(v))) for t, _, _, v, _, _ in tm.graduation_tables()]
    assert tm.apply_graduation(x, y, w, shrunk, exposure=e)[1] is True
    assert tm.apply_graduation(x, y, w, shrunk, exposure=e, eval_rows=list(range(len(y))))[1] is False


def test_guard_refuses_a_harmful_graduation(poisson):
    tm, x, y, w, e = poisson
    out, adopted = tm.apply_graduation(x, y, w, _noisy(tm.graduation_tables(), 1.0), exposure=e)
    assert adopted is False and out is not tm
    np.testing.assert_array_equal(out.predict(x), tm.predict(x))
    # Judged on a few rows only, the tolerance is tighter but the verdict the same.
    out, adopted = tm.apply_graduation(x, y, w, _noisy(tm.graduation_tables(), 1.0), exposure=e,
                                       eval_rows=list(range(0, 3000, 7)))
    assert adopted is False


def test_identity_link_means_are_not_floored(negative_targets):
    """Every prediction is negative; flooring it would make the old and new
    deviances equal and let a harmful graduation through."""
    tm, x, y, w = negative_targets
    assert (tm.predict(x) < 0).all()
    payloads = tm.graduation_tables()
    _, adopted = tm.apply_graduation(x, y, w, _noisy(payloads, 2.0))
    assert adopted is False
    same = [(t, v) for t, _, _, v, _, _ in payloads]
    _, adopted = tm.apply_graduation(x, y, w, same)
    assert adopted is True


def test_refusals(poisson):
    tm, x, y, w, e = poisson
    t, _, shape, values, _, _ = tm.graduation_tables()[0]
    cells = int(np.prod(shape))

    def coords(flat):
        return "[" + ", ".join(str(int(c)) for c in np.unravel_index(flat, shape)) + "]"
    n_tables = max(p[0] for p in tm.graduation_tables()) + 1000
    cases = [
        (dict(updates=[(t, values)], eval_rows=[]), "invalid input: graduation eval_rows must not be empty"),
        (dict(updates=[(t, values)], eval_rows=[0, 3000]),
         "invalid input: graduation eval row 3000 is out of range for 3000 rows"),
        (dict(updates=[(t, values), (t, values)]), f"invalid input: graduation table {t} was updated more than once"),
        (dict(updates=[(n_tables, values)]), f"invalid input: graduation table index {n_tables} out of range"),
        (dict(updates=[(t, values[:-1])]),
         f"invalid input: graduation table {t} received {cells - 1} finite cells, expected {cells}"),
        (dict(updates=[(t, values[:-2] + [np.nan])]),
         f"invalid input: graduation table {t} received {cells - 1} finite cells, expected {cells}"),
        (dict(updates=[(t, values[:1] + [np.nan] + values[2:])]),
         f"invalid input: graduation table {t} cell 1 at {coords(1)} is NaN; every cell must be finite"),
        (dict(updates=[(t, values[:-1] + [np.inf])]),
         f"invalid input: graduation table {t} cell {cells - 1} at {coords(cells - 1)} is inf; "
         "every cell must be finite"),
        (dict(updates=[(t, values)], n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
    ]
    for kw, text in cases:
        with pytest.raises(QuorvelValueError) as err:
            tm.apply_graduation(x, y, w, exposure=e, **kw)
        assert str(err.value) == text
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: graduation input lengths y=3000, weight=2999, "
                       r"exposure=3000$"):
        tm.apply_graduation(x, y, w[1:], [(t, values)], exposure=e)
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: graduation design has 2999 rows but y has 3000$"):
        tm.apply_graduation(x[1:], y, w, [(t, values)], exposure=e)


def test_banded_bank_with_factored_effects_is_refused():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(500, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0])).astype(np.float32)
    m = _Booster(objective="poisson", n_trees=4, learning_rate=0.3).fit(x, y)
    tm, _ = _quorvel._test_tables(m, [[0], [1], [0, 1], [0, 1, 2]], band=True)
    t, _, _, values, _, _ = tm.graduation_tables()[0]
    with pytest.raises(QuorvelValueError, match=r"^invalid input: repurify_bank needs an all-dense bank$"):
        tm.apply_graduation(x, y, np.ones(500, np.float32), [(t, values)])


# ---------------------------------------------------------------------------
# High-order graduation


def test_high_order_reports_and_alpha_checks():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(800, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0])).astype(np.float32)
    w = np.ones(800, np.float32)
    m = _Booster(objective="poisson", n_trees=4, learning_rate=0.3).fit(x, y)
    tm, _ = _quorvel._test_tables(m, [[0], [1], [0, 1, 2]])
    out, adopted, reports = tm.apply_high_order_graduation(x, y, w, [], 0.0)
    assert (adopted, reports) == (True, "[]") and out is not tm
    out, adopted, reports = tm.apply_high_order_graduation(x, y, w, [], 0.25)
    (report,) = json.loads(reports)
    assert list(report) == ["features", "factored_idx", "alpha", "boxes_before", "boxes_after", "applied", "skipped"]
    assert (report["features"], report["factored_idx"], report["alpha"]) == ([0, 1, 2], 0, 0.25)
    assert isinstance(adopted, bool)
    # A budget the bank already fills leaves no box to add.
    for box_budget, applied in ((1, False), (3, False), (100, True)):
        (report,) = json.loads(tm.apply_high_order_graduation(x, y, w, [], 0.25, box_budget=box_budget)[2])
        assert report["applied"] is applied
        assert report["skipped"] == (None if applied else "factored smoothing expansion budget")
    for alpha in (1.5, float("nan")):
        with pytest.raises(QuorvelValueError,
                           match=r"^invalid input: higher-order smoothing alpha must be finite and in \[0,1\]$"):
            tm.apply_high_order_graduation(x, y, w, [], alpha)


def test_text_signatures(poisson):
    tm = poisson[0]
    sigs = {
        "graduation_tables": "(max_cells=2500)",
        "apply_graduation": "(x, y, weight, updates, exposure=None, cat_x=None, n_jobs=None, eval_rows=None, "
        "reanchor=True)",
        "apply_high_order_graduation": "(x, y, weight, updates, alpha, exposure=None, cat_x=None, n_jobs=None, "
        "box_budget=0, reanchor=True)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(tm, name))) == sig, name
