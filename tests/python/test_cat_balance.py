"""Served totals of the fit rows with native categorical columns.

Trees grow on leakage-free training encodings of the categorical columns, but
serving encodes each row with the full-data statistics of its label. A model
must still give back, on its own training rows, the total it was fitted to:
the claim total of a log-link tariff, the weighted sum of an identity-link
target, the weighted count of positives of a logit-link one. Anything else is
a premium shortfall (or surplus). The rows that only judge early stopping take
no part in that balance, and a softmax model balances every class total the
same way.
"""
import numpy as np
import pytest

from _quorvel import _Booster
from portfolios import portfolio


CASES = [
    ("squared_error", {}),
    ("logistic", {}),
    ("poisson", {}),
    ("gamma", {}),
    ("tweedie", {"tweedie_rho": 1.5}),
]
LEAKAGE = [
    {"cat_leakage": "kfold", "cat_k": 10},
    {"cat_leakage": "loo"},
    {"cat_leakage": "ordered", "cat_n_perms": 1},
]
# Small enough that the training and serving encodings of the 40-level
# district differ and the served totals drift by a per cent or more unless
# balanced again.
N_ROWS = 1000
# On fewer rows early stopping keeps no tree of a leave-one-out fit, and so
# no drift to balance.
ES_ROWS = 2000


def task(objective, counts, severity, exposure, valid=None):
    """An objective's target, fit keywords and observed amounts on the
    portfolio; the exposure is the offset or the weight, so a prediction
    times the exposure is a row's served amount. Rows flagged `valid` claim
    more: twice the amount, or a tenth of them more positives."""
    if valid is None:
        valid = np.zeros(len(counts), bool)
    if objective == "poisson":
        y = np.where(valid, 2 * counts, counts)
        return y, {"exposure": exposure}, y
    if objective == "logistic":
        extra = valid & (np.random.default_rng(4).random(len(counts)) < 0.1)
        y = ((counts > 0) | extra).astype(np.float32)
    else:
        y = np.where(valid, 2 * severity, severity)
    return y, {"weight": exposure}, y * exposure


def ratio(served, observed, rows):
    return served[rows].sum(dtype=np.float64) / observed[rows].sum(dtype=np.float64)


@pytest.mark.parametrize("leakage", LEAKAGE, ids=lambda d: d["cat_leakage"])
@pytest.mark.parametrize("objective,extra", CASES, ids=[c[0] for c in CASES])
def test_served_totals_on_fit_rows_match_observed(objective, extra, leakage):
    x, counts, severity, exposure, cats = portfolio(N_ROWS, 11)
    y, kw, observed = task(objective, counts, severity, exposure)
    b = _Booster(objective=objective, n_trees=80, learning_rate=0.1, max_depth=3, seed=5, **extra, **leakage)
    m = b.fit(x, y, cat_x=cats, **kw)
    served = m.predict(x, cat_x=cats) * exposure
    everything = np.ones(len(y), bool)
    assert abs(ratio(served, observed, everything) - 1.0) < 1e-3


def test_every_bag_intercept_moves_with_the_balance():
    # A bagged identity-link fit: the soup balances, and its bags still
    # average to it, so each bag's intercept took the same shift.
    x, counts, severity, exposure, cats = portfolio(N_ROWS, 11)
    y, kw, observed = task("squared_error", counts, severity, exposure)
    b = _Booster(objective="squared_error", n_trees=40, learning_rate=0.1, max_depth=3, seed=5, n_bags=3,
                 cat_leakage="kfold", cat_k=10)
    m = b.fit(x, y, cat_x=cats, **kw)
    served = m.predict(x, cat_x=cats) * exposure
    assert abs(ratio(served, observed, np.ones(len(y), bool)) - 1.0) < 1e-3
    raw = m.bag_raw_scores(x, cat_x=cats)
    np.testing.assert_allclose(raw.mean(axis=0), m.predict_raw(x, cat_x=cats), rtol=0, atol=2e-5)


@pytest.mark.parametrize("leakage", LEAKAGE, ids=lambda d: d["cat_leakage"])
@pytest.mark.parametrize("objective,extra", CASES, ids=[c[0] for c in CASES])
def test_early_stopping_rows_stay_out_of_the_balance(objective, extra, leakage):
    # The validation rows claim more than the fit rows do: were they in the
    # balance, the fit rows would be overpriced.
    x, counts, severity, exposure, cats = portfolio(ES_ROWS, 11)
    valid = np.random.default_rng(3).random(len(counts)) < 0.2
    y, kw, observed = task(objective, counts, severity, exposure, valid)
    b = _Booster(objective=objective, n_trees=80, learning_rate=0.1, max_depth=3, seed=5,
                 early_stopping_rounds=10, **extra, **leakage)
    m = b.fit(x, y, cat_x=cats, es_holdout=valid, **kw)
    served = m.predict(x, cat_x=cats) * exposure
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
