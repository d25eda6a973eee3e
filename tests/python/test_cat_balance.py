"""Served totals of the fit rows with native categorical columns.

Trees grow on leakage-free training encodings of the categorical columns, but
serving encodes each row with the full-data statistics of its label. A
log-link model must still give back, on its own training rows, the claim total
it was fitted to: anything else is a premium shortfall (or surplus). The rows
that only judge early stopping take no part in that balance, and a softmax
model balances every class total the same way.
"""
import numpy as np
import pytest

from _quorvel import _Booster
from portfolios import portfolio


CASES = [
    ("poisson", {}),
    ("gamma", {}),
    ("tweedie", {"tweedie_rho": 1.5}),
]
LEAKAGE = [
    {"cat_leakage": "kfold", "cat_k": 10},
    {"cat_leakage": "loo"},
    {"cat_leakage": "ordered", "cat_n_perms": 1},
]


@pytest.mark.parametrize("leakage", LEAKAGE, ids=lambda d: d["cat_leakage"])
@pytest.mark.parametrize("objective,extra", CASES, ids=[c[0] for c in CASES])
def test_served_totals_on_fit_rows_match_observed(objective, extra, leakage):
    x, counts, severity, exposure, cats = portfolio(6000, 11)
    b = _Booster(objective=objective, n_trees=80, learning_rate=0.1, max_depth=3, seed=5, **extra, **leakage)
    if objective == "poisson":
        m = b.fit(x, counts, exposure=exposure, cat_x=cats)
        served = m.predict(x, cat_x=cats) * exposure
        observed = counts
    else:
        w = exposure
        m = b.fit(x, severity, weight=w, cat_x=cats)
        served = m.predict(x, cat_x=cats) * w
        observed = severity * w
    ratio = served.sum(dtype=np.float64) / observed.sum(dtype=np.float64)
    assert abs(ratio - 1.0) < 1e-3, ratio



def ratio(served, observed, rows):
    return served[rows].sum(dtype=np.float64) / observed[rows].sum(dtype=np.float64)


@pytest.mark.parametrize("leakage", LEAKAGE, ids=lambda d: d["cat_leakage"])
@pytest.mark.parametrize("objective,extra", CASES, ids=[c[0] for c in CASES])
def test_early_stopping_rows_stay_out_of_the_balance(objective, extra, leakage):
    # The validation rows claim twice what the fit rows do: were they in the
    # balance, the fit rows would be overpriced by a fifth.
    x, counts, severity, exposure, cats = portfolio(6000, 11)
    valid = np.random.default_rng(3).random(len(counts)) < 0.2
    b = _Booster(objective=objective, n_trees=80, learning_rate=0.1, max_depth=3, seed=5,
                 early_stopping_rounds=10, **extra, **leakage)
    if objective == "poisson":
        observed = np.where(valid, 2 * counts, counts)
        m = b.fit(x, observed, exposure=exposure, cat_x=cats, es_holdout=valid)
        served = m.predict(x, cat_x=cats) * exposure
    else:
        target = np.where(valid, 2 * severity, severity)
        m = b.fit(x, target, weight=exposure, cat_x=cats, es_holdout=valid)
        served = m.predict(x, cat_x=cats) * exposure
        observed = target * exposure
    assert abs(ratio(served, observed, ~valid) - 1.0) < 1e-3
    assert ratio(served, observed, valid) < 0.6


@pytest.mark.parametrize("es_mask", [False, True], ids=["all_rows", "es_mask"])
@pytest.mark.parametrize("leakage", LEAKAGE, ids=lambda d: d["cat_leakage"])
def test_softmax_class_totals_on_fit_rows_match_observed(leakage, es_mask):
    x, counts, _, exposure, cats = portfolio(6000, 11)
    # Claim classes 0 / 1 / 2+, exposure a feature (a softmax fit takes no offset).
    y = np.minimum(counts, 2).astype(np.int64)
    x = np.column_stack([x, exposure])
    fit_rows = np.ones(len(y), bool)
    kw = {}
    if es_mask:
        fit_rows = np.random.default_rng(3).random(len(y)) >= 0.2
        kw = {"es_holdout": ~fit_rows}
    b = _Booster(n_trees=60, learning_rate=0.1, max_depth=3, seed=5, early_stopping_rounds=10, **leakage)
    m = b.fit_multiclass(x, y.astype(np.float32), 3, ["0", "1", "2+"], cat_x=cats, **kw)
    p = m.predict_proba(x, cat_x=cats).astype(np.float64)
    served = p[fit_rows].sum(axis=0)
    observed = np.bincount(y[fit_rows], minlength=3)
    np.testing.assert_allclose(served / observed, 1.0, atol=1e-3)
