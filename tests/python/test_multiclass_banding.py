"""Banding and graduation of a multiclass tables-only model: every class
bank banded under budgets derived from the softmax model itself, and
smoothed class tables kept only under the multinomial no-harm guard."""
import json
import subprocess
import sys
import time

import numpy as np
import pytest

from _quorvel import InternalError, QuorvelValueError, _Booster, _MultiClassTableModel

LABELS = ["a", "b", "c"]
K = len(LABELS)


@pytest.fixture(scope="module")
def mc():
    rng = np.random.default_rng(4)
    n = 3000
    x = rng.normal(size=(n, 3)).astype(np.float32)
    logits = np.c_[x[:, 0], -x[:, 0] + 0.8 * x[:, 1] * x[:, 2], np.zeros(n)]
    p = np.exp(logits)
    p /= p.sum(1, keepdims=True)
    y = (rng.uniform(size=(n, 1)) > p.cumsum(1)).sum(1).astype(np.float32)
    w = rng.uniform(0.5, 1.5, n).astype(np.float32)
    single = _Booster(n_trees=20, learning_rate=0.2, max_depth=3).fit_multiclass(x, y, K, LABELS, weight=w)
    bagged = _Booster(n_trees=20, learning_rate=0.2, max_depth=3, n_bags=3).fit_multiclass(x, y, K, LABELS, weight=w)
    tables = single.to_tables(x, w)
    np.testing.assert_allclose(tables.predict_raw(x), single.predict_raw(x), atol=1e-5)
    return dict(single=single, bagged=bagged, tables=tables, x=x, y=y, w=w)


def _expected_caps(tables, x, y, w, cap):
    """Each class's deviance budget from NumPy: the cap times the model's
    multinomial deviance, split evenly over the classes and divided by the
    class's total curvature."""
    logits = tables.predict_raw(x).astype(np.float64)
    p = np.exp(logits - logits.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    w = w.astype(np.float64)
    d = np.sum(-2 * w * np.log(np.maximum(p[np.arange(len(y)), y.astype(int)], 1e-15)))
    h = (w[:, None] * p * (1 - p)).sum(0)
    return cap * d / (h * K)


# ---------------------------------------------------------------------------
# Banding


def test_unbagged_classes_are_banded_within_their_deviance_share(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    before = tables.to_bytes()
    banded, text = mc["single"].band_tables(tables, x, y, w, 0.75, 0.002)
    reports = json.loads(text)
    assert isinstance(banded, _MultiClassTableModel) and banded is not tables and len(reports) == K
    assert text.startswith("[{") and " " not in text
    np.testing.assert_allclose([r["deviance_budget"] for r in reports], _expected_caps(tables, x, y, w, 0.002),
                               rtol=1e-6)
    for r in reports:
        # No bags: no noise scale, the deviance share alone is the budget.
        assert r["noise_budget"] is None and r["budget"] == r["deviance_budget"]
        assert sum(r["cells_after"].values()) < sum(r["cells_before"].values())
    assert banded.class_labels == LABELS
    assert tables.to_bytes() == before
    # The move of every class logit stays of the order of its budget.
    move = banded.predict_raw(x).astype(np.float64) - tables.predict_raw(x)
    assert np.all(np.mean(move**2, axis=0) <= 10 * np.array([r["budget"] for r in reports]))


def test_bag_noise_bounds_the_budget(mc, capfd, monkeypatch):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    monkeypatch.setenv("QUORVEL_PROFILE", "1")
    _, text = mc["bagged"].band_tables(tables, x, y, w, 0.75, 0.002)
    lines = [ln for ln in capfd.readouterr().err.splitlines() if ln.startswith("[mc-prune] ")]
    assert [ln.split()[1] for ln in lines] == ["banding.logits"] + ["banding.bag_variance", "banding.class_cells"] * K
    for r in json.loads(text):
        assert 0 < r["noise_budget"] < np.inf
        assert r["budget"] == min(r["noise_budget"], r["deviance_budget"])


_WIDTH_RUN = """
import hashlib, sys
import numpy as np
from _quorvel import _Booster
width = int(sys.argv[1])
rng = np.random.default_rng(11)
n = 2500
x = rng.normal(size=(n, 4)).astype(np.float32)
logits = np.c_[x[:, 0] * x[:, 1], -x[:, 0] + 0.8 * x[:, 2] * x[:, 3], np.zeros(n), 0.5 * x[:, 1] * x[:, 3]]
p = np.exp(logits)
p /= p.sum(1, keepdims=True)
y = (rng.uniform(size=(n, 1)) > p.cumsum(1)).sum(1).astype(np.float32)
w = rng.uniform(0.5, 1.5, n).astype(np.float32)
m = _Booster(n_trees=15, learning_rate=0.3, max_depth=3, n_bags=2, seed=2, n_jobs=width).fit_multiclass(
    x, y, 4, list("abcd"), weight=w)
banded, text = m.band_tables(m.to_tables(x, w), x, y, w, 0.75, 0.002)
print(hashlib.sha256(banded.to_bytes() + banded.to_json().encode() + text.encode()).hexdigest())
"""


def test_banded_classes_do_not_depend_on_the_pool_width():
    # The classes are banded side by side: one pool width per process (the
    # fit's width sizes the default pool that the banding runs in).
    digests = []
    for width in (1, 3, 8):
        out = subprocess.run([sys.executable, "-c", _WIDTH_RUN, str(width)], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        digests.append(out.stdout.strip())
    assert len(digests[0]) == 64 and digests == [digests[0]] * 3


def test_zero_weights_are_refused_not_banded_on_a_nan_budget(mc):
    # W = 0 gives a zero cap and no curvature: the banding refuses the 0/0 move.
    tables, x, y = mc["tables"], mc["x"], mc["y"]
    with pytest.raises(QuorvelValueError, match="positive curvature total"):
        mc["single"].band_tables(tables, x, y, np.zeros(len(y), np.float32), 0.75, 0.002)


def test_band_tables_argument_errors(mc):
    m, tables, x, y, w = mc["single"], mc["tables"], mc["x"], mc["y"], mc["w"]
    for bad in (2.5, float(K)):
        yy = y.copy()
        yy[3] = bad
        with pytest.raises(ValueError, match=f"label {bad:g} not in 0..{K}"):
            m.band_tables(tables, x, yy, w, 0.75, 0.002)
    single_class = _Booster(n_trees=2, max_depth=3).fit(x, (y == 0).astype(np.float32))
    with pytest.raises(TypeError, match="'tables'"):
        m.band_tables(single_class, x, y, w, 0.75, 0.002)
    with pytest.raises(ValueError, match="^weight must be contiguous: "):
        m.band_tables(tables, x, y, np.repeat(w, 2)[::2], 0.75, 0.002)
    with pytest.raises(QuorvelValueError, match="unknown reference measure"):
        m.band_tables(tables, x, y, w, 0.75, 0.002, ref_measure="nope")
    with pytest.raises(QuorvelValueError, match="banding needs a finite, non-negative budget"):
        m.band_tables(tables, x, y, w, 0.75, float("inf"))
    # One class and one weight per row of x, each named.
    n = len(y)
    for yy, ww, text in [(y[:-1], w, f"banding y len {n - 1} != n_rows {n}"),
                         (y, w[:-1], f"banding weight len {n - 1} != n_rows {n}"),
                         (y[:-1], np.r_[w, w[:1]], f"banding weight len {n + 1} != n_rows {n}")]:
        with pytest.raises(QuorvelValueError) as info:
            m.band_tables(tables, x, yy, ww, 0.75, 0.002)
        assert str(info.value) == "shape mismatch: " + text
    # Tables with a class the tree model does not have.
    four = _Booster(n_trees=3, max_depth=3).fit_multiclass(x, y, 4, LABELS + ["d"]).to_tables(x, w)
    with pytest.raises(InternalError, match="multiclass banding: no class 3"):
        m.band_tables(four, x, y, w, 0.75, 0.002)


# ---------------------------------------------------------------------------
# Graduation


def _noisy(payloads, cls, scale, seed=0):
    rng = np.random.default_rng(seed)
    return [(cls, t, list(np.asarray(v) + scale * rng.normal(size=len(v)))) for t, _, _, v, _, _ in payloads[cls]]


def test_graduation_payloads_per_class(mc):
    tables = mc["tables"]
    payloads = tables.graduation_tables()
    assert len(payloads) == K and all(payloads)
    assert tables.graduation_tables(max_cells=0) == [[]] * K


def test_nothing_to_do_returns_a_fresh_copy(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    out, adopted, text = tables.apply_graduation(x, y, w, [])
    assert adopted is True and out is not tables and text == "[[],[],[]]"
    assert out.to_bytes() == tables.to_bytes()


def test_one_class_graduated_and_every_intercept_reanchored(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    payloads = tables.graduation_tables()
    out, adopted, _ = tables.apply_graduation(x, y, w, _noisy(payloads, 1, 1e-3))
    assert adopted is True
    after = out.graduation_tables()
    for k in (0, 2):  # untouched classes keep their tables
        assert [p[3] for p in after[k]] == [p[3] for p in payloads[k]]
    assert [p[3] for p in after[1]] != [p[3] for p in payloads[1]]
    # Re-anchored: predicted class totals meet the observed ones.
    proba = out.predict_proba(x).astype(np.float64)
    observed = np.bincount(y.astype(int), weights=w, minlength=K)
    np.testing.assert_allclose((w[:, None] * proba).sum(0), observed, rtol=1e-4)
    # The pool width does not change the outcome.
    widths = [tables.apply_graduation(x, y, w, _noisy(payloads, 1, 1e-3), n_jobs=k)[0].to_bytes() for k in (1, 3)]
    assert widths == [out.to_bytes()] * 2


def test_guard_refuses_a_harmful_graduation(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    out, adopted, text = tables.apply_graduation(x, y, w, _noisy(tables.graduation_tables(), 0, 2.0))
    assert adopted is False and out is not tables and text == "[[],[],[]]"
    assert out.to_bytes() == tables.to_bytes()


def test_box_budget_is_shared_by_the_classes(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    _, _, text = tables.apply_graduation(x, y, w, [], alpha=0.5)
    reports = json.loads(text)
    boxes = sum(r["boxes_before"] for cls in reports for r in cls)
    gained = reports[0][0]["boxes_after"] - reports[0][0]["boxes_before"]
    assert all(r["applied"] for cls in reports for r in cls) and gained > 0
    # Room for the first class's boxes only: later classes find none left.
    _, adopted, text = tables.apply_graduation(x, y, w, [], alpha=0.5, box_budget=boxes + gained)
    applied = [[r["applied"] for r in cls] for cls in json.loads(text)]
    assert applied == [[True], [False], [False]] and adopted is True


def test_graduation_argument_errors(mc):
    tables, x, y, w = mc["tables"], mc["x"], mc["y"], mc["w"]
    with pytest.raises(QuorvelValueError, match=f"graduation class {K} out of range for {K} classes"):
        tables.apply_graduation(x, y, w, [(K, 0, [0.0])], alpha=0.5)
    yy = y.copy()
    yy[0] = 2.5
    with pytest.raises(ValueError, match="label 2.5 not in 0..3"):
        tables.apply_graduation(x, yy, w, [])
    with pytest.raises(QuorvelValueError, match="graduation input lengths"):
        tables.apply_graduation(x, y, w[:-1], _noisy(tables.graduation_tables(), 0, 1e-3))
    with pytest.raises(QuorvelValueError, match="n_jobs must be >= 1 when set"):
        tables.apply_graduation(x, y, w, [], n_jobs=0)
    with pytest.raises(TypeError, match="triple"):
        tables.apply_graduation(x, y, w, [(0, [0.0])])


# ---------------------------------------------------------------------------
# A motor portfolio (the generated one, and beMTPL97 where ../shared/data
# exists): claim counts 0, 1 and 2+ as three classes, the full tables-only
# form of a bagged softmax fit banded and graduated. Prints cells, deviances
# and times (run with -s to see them).


def test_portfolio_claim_classes(frequency_portfolio):
    p = frequency_portfolio
    x = p["x"]
    cats = [list(c) for c in p["cats"]]
    y = np.minimum(p["claims"], 2).astype(np.float32)
    w = np.ones(len(y), np.float32)
    m = _Booster(n_trees=30, learning_rate=0.3, max_depth=3, seed=3, n_bags=3).fit_multiclass(
        x, y, 3, ["0", "1", "2+"], cat_x=cats)
    tables = m.to_tables(x, w, cat_x=cats)

    def deviance(model):
        prob = model.predict_proba(x, cat_x=cats).astype(np.float64)
        return float(np.sum(-2 * np.log(np.maximum(prob[np.arange(len(y)), y.astype(int)], 1e-15))))

    start = time.perf_counter()
    banded, text = m.band_tables(tables, x, y, w, 0.75, 0.001, cat_x=cats)
    band_s = time.perf_counter() - start
    reports = json.loads(text)
    before = sum(sum(r["cells_before"].values()) for r in reports)
    after = sum(sum(r["cells_after"].values()) for r in reports)
    payloads = banded.graduation_tables()
    rng = np.random.default_rng(0)
    updates = [(k, t, list(np.asarray(v) + 1e-3 * rng.normal(size=len(v))))
               for k in range(3) for t, _, _, v, _, _ in payloads[k]]
    start = time.perf_counter()
    graduated, adopted, _ = banded.apply_graduation(x, y, w, updates, cat_x=cats)
    grad_s = time.perf_counter() - start
    d0, d1, d2 = deviance(tables), deviance(banded), deviance(graduated)
    print(f"\n{p['name']} claim classes {np.bincount(y.astype(int)).tolist()}: banding cells {before} -> {after}, "
          f"deviance {d0:.1f} -> {d1:.1f} ({100 * (d1 / d0 - 1):+.3f}%), {band_s:.2f}s; graduation adopted {adopted}, deviance {d2:.1f}, "
          f"{grad_s:.2f}s")
    assert after < before and d1 <= 1.01 * d0
    assert adopted is True and d2 <= 1.01 * d1
