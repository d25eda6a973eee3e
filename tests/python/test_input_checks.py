"""Every row a tables member reads passes the fit's own checks."""
import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster

N = 600
SEL = list(range(40, 100))  # held out from the fit; row 3 lies outside, row 40 inside


@pytest.fixture(scope="module")
def poisson():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(N, 2)).astype(np.float32)
    y = rng.poisson(np.exp(0.4 * x[:, 0] - 0.2 * x[:, 1])).astype(np.float32)
    fit = np.ones(N, bool)
    fit[SEL] = False
    m = _Booster(objective="poisson", n_trees=6, learning_rate=0.3, max_depth=3, seed=1).fit(x[fit], y[fit])
    tm, _ = m.prune_to_tables(x, y, np.ones(N, np.float32), SEL)
    return m, tm, x, y


MEMBERS = {
    "prune_to_tables": lambda m, tm, x, y, w: m.prune_to_tables(x, y, w, SEL),
    "apply_keepset": lambda m, tm, x, y, w: m.apply_keepset(x, y, w, [[0], [1]]),
    "apply_keepset_budgeted": lambda m, tm, x, y, w: m.apply_keepset_budgeted(x, y, w, [[0], [1]], 0),
    "enforce_monotone": lambda m, tm, x, y, w: tm.enforce_monotone(x, np.ones(N), [1, 0], y, w),
}

BAD_ROWS = [
    ("y", 3, -1.0, "invalid input: poisson: y[3] must be >= 0, got -1"),
    ("weight", 3, -1.0, "invalid input: poisson weight[3] must be finite and >= 0, got -1"),
    ("y", 40, np.nan, "invalid input: poisson y[40] must be finite, got NaN"),
    ("weight", 599, np.inf, "invalid input: poisson weight[599] must be finite and >= 0, got inf"),
]


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("field, row, value, text", BAD_ROWS)
def test_rows_outside_the_selection_pass_the_fit_checks(poisson, member, field, row, value, text):
    m, tm, x, y = poisson
    y, w = y.copy(), np.ones(N, np.float32)
    (y if field == "y" else w)[row] = value
    with pytest.raises(QuorvelValueError) as info:
        MEMBERS[member](m, tm, x, y, w)
    assert str(info.value) == text


@pytest.fixture(scope="module")
def multiclass():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(N, 2)).astype(np.float32)
    y = np.digitize(x[:, 0] + 0.5 * rng.normal(size=N), [-0.5, 0.5]).astype(np.float32)
    fit = np.ones(N, bool)
    fit[SEL] = False
    m = _Booster(n_trees=4, learning_rate=0.3).fit_multiclass(x[fit], y[fit], 3, ["a", "b", "c"])
    m.prune_to_tables(x, y.astype(np.uint32), np.ones(N, np.float32), SEL)  # the fixture itself prunes
    return m, x, y.astype(np.uint32)


@pytest.mark.parametrize(
    "row, value, text",
    [
        (40, np.nan, "invalid input: multiclass weight[40] must be finite and >= 0, got NaN"),
        (40, np.inf, "invalid input: multiclass weight[40] must be finite and >= 0, got inf"),
        (41, -1.0, "invalid input: multiclass weight[41] must be finite and >= 0, got -1"),
        (3, -1.0, "invalid input: multiclass weight[3] must be finite and >= 0, got -1"),
    ],
)
def test_multiclass_prune_refuses_bad_weights(multiclass, row, value, text):
    m, x, labels = multiclass
    w = np.ones(N, np.float32)
    w[row] = value
    with pytest.raises(QuorvelValueError) as info:
        m.prune_to_tables(x, labels, w, SEL)
    assert str(info.value) == text
