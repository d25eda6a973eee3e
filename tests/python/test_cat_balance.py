"""Served totals of the fit rows with native categorical columns.

Trees grow on leakage-free training encodings of the categorical columns, but
serving encodes each row with the full-data statistics of its label. A
log-link model must still give back, on its own training rows, the claim total
it was fitted to: anything else is a premium shortfall (or surplus).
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

