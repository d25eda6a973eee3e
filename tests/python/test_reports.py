import numpy as np
import pytest

from _quorvel import QuorvelValueError, _report_cell_quantiles, _report_cell_sums, _report_ranking


@pytest.fixture(scope="module")
def cell_data():
    rng = np.random.default_rng(7)
    n = 500
    n_cells = [4, 1, 7]
    cells = np.stack([rng.integers(0, k, size=n) for k in n_cells], axis=1).astype(np.uint32)
    y = rng.poisson(1.0, size=n).astype(np.float64)
    pred = rng.uniform(0.5, 1.5, size=n)
    weight = rng.uniform(0.0, 2.0, size=n)
    exposure = rng.uniform(0.1, 1.0, size=n)
    variance = rng.uniform(0.0, 0.3, size=n)
    return n_cells, cells, y, pred, weight, exposure, variance


def test_cell_sums_match_numpy(cell_data):
    n_cells, cells, y, pred, weight, exposure, variance = cell_data
    out = _report_cell_sums(cells, n_cells, y, pred, weight, exposure, variance=variance)
    assert len(out) == len(n_cells)
    for f, (actual, expected, mass, rows, var) in enumerate(out):
        c, k = cells[:, f], n_cells[f]
        np.testing.assert_allclose(actual, np.bincount(c, weight * y, minlength=k), rtol=1e-12)
        np.testing.assert_allclose(expected, np.bincount(c, weight * pred, minlength=k), rtol=1e-12)
        np.testing.assert_allclose(mass, np.bincount(c, weight * exposure, minlength=k), rtol=1e-12)
        np.testing.assert_allclose(var, np.bincount(c, weight * variance, minlength=k), rtol=1e-12)
        assert rows.dtype == np.uint64 and rows.tolist() == np.bincount(c, minlength=k).tolist()
        # The result owns its buffer outright: nothing ties it back to the inputs.
        assert actual.base is not None and not isinstance(actual.base, np.ndarray)


def test_cell_sums_without_variance_and_empty_grid():
    cells = np.zeros((2, 1), dtype=np.uint32)
    one = np.ones(2)
    ((*_, var),) = _report_cell_sums(cells, [3], one, one, one, one)
    assert var.tolist() == [0.0, 0.0, 0.0]
    ((actual, _, _, rows, _),) = _report_cell_sums(np.zeros((0, 1), np.uint32), [0], *[np.zeros(0)] * 4)
    assert actual.shape == (0,) and rows.shape == (0,)
    with pytest.raises(QuorvelValueError, match=r"^invalid input: cell 0 of feature 0 is outside its 0-cell grid$"):
        _report_cell_sums(cells, [0], one, one, one, one)


def lower_quantile(v, w, q):
    order = np.argsort(v, kind="stable")
    v, cw = v[order], np.cumsum(w[order])
    return v[np.searchsorted(cw, q * cw[-1] * (1 - 1e-15))] if q > 0 else v[0]


def test_cell_quantiles_match_numpy(cell_data):
    n_cells, cells, y, pred, weight, _, _ = cell_data
    values = np.stack([pred, y, pred * 2], axis=1)
    values[3, 0] = np.nan
    w = weight.copy()
    w[:40] = 0.0
    qs = [0.0, 0.1, 0.5, 0.9, 1.0]
    out = _report_cell_quantiles(cells, n_cells, values, w, qs)
    for f, (cw, mean, quant) in enumerate(out):
        assert quant.shape == (n_cells[f], len(qs))
        for j in range(n_cells[f]):
            m = (cells[:, f] == j) & (w > 0) & np.isfinite(values[:, f])
            v, ww = values[m, f], w[m]
            assert cw[j] == pytest.approx(ww.sum(), rel=1e-12)
            assert mean[j] == pytest.approx((v * ww).sum() / ww.sum(), rel=1e-12)
            assert quant[j].tolist() == [lower_quantile(v, ww, q) for q in qs]


def test_cell_quantiles_small_cases():
    cells = np.array([[0], [0], [0], [1]], dtype=np.uint32)
    values = np.array([[3.0], [1.0], [2.0], [5.0]])
    (w, mean, q), = _report_cell_quantiles(cells, [2], values, np.array([1.0, 1.0, 1.0, 0.0]), [0.0, 0.5, 1.0])
    assert q[0].tolist() == [1.0, 2.0, 3.0]
    assert w.tolist() == [3.0, 0.0] and mean[0] == 2.0 and np.isnan(mean[1]) and np.isnan(q[1]).all()


def test_ranking_matches_numpy():
    rng = np.random.default_rng(3)
    n = 2000
    rate = np.round(rng.gamma(2.0, 0.5, size=n), 1)  # ties: rows with one rate form one group
    y_rate = rate * rng.gamma(1.0, 1.0, size=n) - 0.05
    mass = rng.uniform(0.2, 1.0, size=n)
    mass[:30] = 0.0
    rate[30:40] = np.nan
    var = rng.uniform(0, 1, size=n)
    r = _report_ranking(rate, y_rate, mass, bands=5, points=11, variance=var)
    assert list(r) == ["rows", "gini", "gini_perfect", "lift", "lorenz"]
    ok = np.isfinite(rate) & np.isfinite(y_rate) & (mass > 0)
    assert r["rows"] == ok.sum()

    def lorenz(key):
        k, m, a = key[ok], mass[ok], mass[ok] * np.maximum(y_rate[ok], 0)
        keys = np.unique(k)[::-1]
        gm = np.array([m[k == g].sum() for g in keys])
        ga = np.array([a[k == g].sum() for g in keys])
        x = np.concatenate([[0], np.cumsum(gm) / gm.sum()])
        y = np.concatenate([[0], np.cumsum(ga) / ga.sum()])
        return 2 * np.trapezoid(y, x) - 1, x, y

    gini, x, y = lorenz(rate)
    assert r["gini"] == pytest.approx(gini, abs=1e-12)
    assert r["gini_perfect"] == pytest.approx(lorenz(y_rate)[0], abs=1e-12)
    np.testing.assert_allclose(r["lorenz"], np.interp(np.linspace(0, 1, 11), x, y), atol=1e-12)

    k, m = rate[ok], mass[ok]
    keys = np.unique(k)
    gm = np.array([m[k == g].sum() for g in keys])
    band = np.minimum(np.floor((np.cumsum(gm) - gm / 2) / gm.sum() * 5), 4).astype(int)
    assert len(r["lift"]) == len(np.unique(band))
    for b, (rows, bmass, actual, predicted, lo, hi, bvar) in zip(np.unique(band), r["lift"]):
        sel = np.isin(k, keys[band == b])
        assert rows == sel.sum()
        assert (lo, hi) == (keys[band == b].min(), keys[band == b].max())
        assert bmass == pytest.approx(m[sel].sum(), rel=1e-12)
        assert actual == pytest.approx((m * y_rate[ok])[sel].sum(), rel=1e-12)
        assert predicted == pytest.approx((m * k)[sel].sum(), rel=1e-12)
        assert bvar == pytest.approx(var[ok][sel].sum(), rel=1e-12)


@pytest.mark.parametrize(
    "rate, mass, bands, points, n_bands, n_lorenz",
    [
        ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], 10, 101, 0, 0),  # no usable mass
        ([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 10, 0, 3, 0),
        ([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 0, 1, 1, 1),
        ([1.0, 2.0, 3.0], [1.0, 1.0, 1.0], 1, 2, 1, 2),
        ([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], 10, 5, 1, 5),  # one shared rate is one group
    ],
)
def test_ranking_edges(rate, mass, bands, points, n_bands, n_lorenz):
    r = _report_ranking(np.array(rate), np.array([1.0, 0.0, 2.0]), np.array(mass), bands=bands, points=points)
    assert len(r["lift"]) == n_bands and len(r["lorenz"]) == n_lorenz
    if n_bands == 0:
        assert (r["rows"], r["gini"], r["gini_perfect"]) == (0, 0.0, 0.0)


def test_refusals():
    cells = np.zeros((3, 2), dtype=np.uint32)
    v = np.ones(3)
    with pytest.raises(ValueError, match=r"^cells must have one column per entry of n_cells$"):
        _report_cell_sums(cells, [1], v, v, v, v)
    with pytest.raises(ValueError, match=r"^cells must be a C-contiguous uint32 array$"):
        _report_cell_sums(np.asfortranarray(np.zeros((3, 2), np.uint32)), [1, 1], v, v, v, v)
    with pytest.raises(ValueError, match=r"^pred must be contiguous float64: "):
        _report_cell_sums(cells, [1, 1], v, np.ones(6)[::2], v, v)
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: cell_sums: 6 cell indices for 3 rows x 2 features, "
                       r"and per-row arrays of 3/2/3/3 values$"):
        _report_cell_sums(cells, [1, 1], v, v, v[:2], v)
    with pytest.raises(TypeError):
        _report_cell_sums(cells.astype(np.int32), [1, 1], v, v, v, v)
    with pytest.raises(ValueError, match=r"^cells and values must both be \(n_rows, len\(n_cells\)\) arrays$"):
        _report_cell_quantiles(cells, [1, 1], np.ones((3, 1)), v, [0.5])
    with pytest.raises(ValueError, match=r"^values must be a C-contiguous float64 array$"):
        _report_cell_quantiles(cells, [1, 1], np.asfortranarray(np.ones((3, 2))), v, [0.5])
    with pytest.raises(QuorvelValueError, match=r"^invalid input: cell_quantiles: quantile 1.5 is outside \[0, 1\]$"):
        _report_cell_quantiles(cells, [1, 1], np.ones((3, 2)), v, [1.5])
    with pytest.raises(TypeError):
        _report_cell_quantiles(cells, [1, 1], np.ones((3, 2)), v, "0.5")
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: ranking: 3 rates, 3 actual rates, 2 masses, 3 variances$"):
        _report_ranking(v, v, v[:2])
    with pytest.raises(OverflowError):
        _report_ranking(v, v, v, bands=-1)
    # A curve longer than memory fails at once rather than growing until it runs out.
    with pytest.raises(MemoryError, match="^ranking curve allocation failed$"):
        _report_ranking(v, v, v, points=2**40)
