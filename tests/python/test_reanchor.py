"""Re-anchoring of the single-output table transforms: with reanchor=True
every member serves, on the rows it was given, the weighted total it was
shown, whatever the model's link; reanchor=False leaves the intercept alone."""
import json

import numpy as np
import pytest

from _quorvel import _Booster

N = 3000
MAINS = [[0], [1], [2], [3], [0, 1]]


def _book(objective, seed=5):
    """Correlated features and a strong interaction, so that tables dropped or
    smoothed under the product reference measure move the served total."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(N, 4))
    x = np.column_stack([z[:, 0], 0.8 * z[:, 0] + 0.6 * z[:, 1], np.exp(0.7 * z[:, 2]), z[:, 3] + 0.5 * z[:, 0]])
    x = x.astype(np.float32)
    eta = 0.5 * x[:, 0] + 0.3 * x[:, 1] + 0.3 * x[:, 0] * x[:, 3] + 0.2 * x[:, 2]
    e = None
    if objective == "squared_error":
        y = 400.0 * np.exp(eta) * rng.gamma(2.0, 0.5, size=N)
    elif objective == "logistic":
        y = rng.uniform(size=N) < 1.0 / (1.0 + np.exp(1.0 - eta))
    else:
        e = rng.uniform(0.3, 1.0, N).astype(np.float32)
        y = rng.poisson(e * np.exp(eta - 1.0))
    w = rng.uniform(0.5, 1.5, N).astype(np.float32)
    fit = np.arange(N) < 2 * N // 3
    kw = {} if e is None else {"exposure": e[fit]}
    m = _Booster(objective=objective, n_trees=30, learning_rate=0.2, max_depth=3, seed=3).fit(
        x[fit], y.astype(np.float32)[fit], weight=w[fit], **kw)
    return m, x, y.astype(np.float32), w, e, [int(i) for i in np.flatnonzero(~fit)]


@pytest.fixture(scope="module", params=["squared_error", "logistic", "poisson"])
def book(request):
    return _book(request.param)


def _exposure(e):
    return {} if e is None else {"exposure": e}


def _prune(m, x, y, w, e, sel, reanchor):
    return m.prune_to_tables(x, y, w, sel, reanchor=reanchor, **_exposure(e))[0]


def _keepset(m, x, y, w, e, sel, reanchor):
    return m.apply_keepset(x, y, w, MAINS, reanchor=reanchor, **_exposure(e))


def _budgeted(m, x, y, w, e, sel, reanchor):
    tm, _, _, rebalance = m.apply_keepset_budgeted(x, y, w, MAINS, 0, reanchor=reanchor, rebalance=True,
                                                   **_exposure(e))
    assert json.loads(rebalance)["adopted"]
    return tm


def _graduated(method):
    def run(m, x, y, w, e, sel, reanchor):
        base = m.prune_to_tables(x, y, w, sel, reanchor=False, **_exposure(e))[0]
        updates = [(t, list(0.98 * np.asarray(v))) for t, _, _, v, _, _ in base.graduation_tables()]
        extra = (0.3,) if method == "apply_high_order_graduation" else ()
        out = getattr(base, method)(x, y, w, updates, *extra, reanchor=reanchor, **_exposure(e))
        assert out[1] is True
        return out[0]
    return run


MEMBERS = {
    "prune_to_tables": _prune,
    "apply_keepset": _keepset,
    "apply_keepset_budgeted": _budgeted,
    "apply_graduation": _graduated("apply_graduation"),
    "apply_high_order_graduation": _graduated("apply_high_order_graduation"),
}


def _served_over_observed(tm, x, y, w, e):
    served = tm.predict(x).astype(np.float64)
    if e is not None:
        served *= e
    return float(np.sum(w * served) / np.sum(w.astype(np.float64) * y))


@pytest.mark.parametrize("member", MEMBERS)
def test_reanchor_balances_the_served_total_on_every_link(book, member):
    m, x, y, w, e, sel = book
    on = MEMBERS[member](m, x, y, w, e, sel, True)
    off = MEMBERS[member](m, x, y, w, e, sel, False)
    assert _served_over_observed(on, x, y, w, e) == pytest.approx(1.0, abs=1e-8)
    # The fixtures are built to leave the total off when nothing re-anchors.
    assert abs(_served_over_observed(off, x, y, w, e) - 1.0) > 1e-4
    # Re-anchoring moves the intercept and nothing else, except that a
    # rebalance fits its correction to the re-anchored scores.
    a, b = json.loads(on.tables()), json.loads(off.tables())
    assert a.pop("f0") != b.pop("f0")
    assert (a == b) == (member != "apply_keepset_budgeted")
