"""Prediction served in row tiles: every model class returns the same bits
whatever the tile size and the thread count, with numeric rows, labels
(cat_x), codes (cat_codes) and out=, and refuses a misshapen call with the
text the whole rows meet.

The tile size is a test-only knob (_test_serve_tile_rows); the reference is
each call served as one tile."""
import numpy as np
import pytest

import _quorvel
from _quorvel import QuorvelValueError, _Booster

ROWS = 9_001  # a ragged last tile at every tile size below
LEVELS = [f"r{k:02d}" for k in range(12)]
TILES = [1, 7, 4096, 5_000]
THREADS = [None, 1, 2, 8]


@pytest.fixture(autouse=True)
def default_tiles():
    yield
    _quorvel._test_serve_tile_rows(0)


def design(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[rng.uniform(size=n) < 0.05, 2] = np.nan
    codes = rng.integers(0, len(LEVELS), n).astype(np.uint32)
    eta = 0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.3 * x[:, 0] * np.nan_to_num(x[:, 2]) + 0.05 * codes
    y = rng.poisson(np.exp(eta)).astype(np.float32)
    classes = np.minimum(y, 2).astype(np.float32)
    return x, y, classes, codes


@pytest.fixture(scope="module")
def models():
    x, y, classes, codes = design(4_000, 0)
    labels = [[LEVELS[c] for c in codes]]
    w = np.ones(len(y), np.float32)
    sel = list(range(0, len(y), 4))
    poisson = _Booster(objective="poisson", n_trees=30, learning_rate=0.2, max_depth=4, seed=1)
    softmax = _Booster(n_trees=10, learning_rate=0.3, max_depth=3, seed=1)
    trees = poisson.fit(x, y)
    cat_trees = poisson.fit(x, y, cat_x=labels)
    logit = _Booster(objective="logistic", n_trees=20, learning_rate=0.2, max_depth=3, seed=1).fit(
        x, (y > 0).astype(np.float32))
    mc = softmax.fit_multiclass(x, classes, 3, ["0", "1", "2+"])
    tables, _ = trees.prune_to_tables(x, y, w, sel)
    cat_tables, _ = cat_trees.prune_to_tables(x, y, w, sel, cat_x=labels)
    logit_tables, _ = logit.prune_to_tables(x, (y > 0).astype(np.float32), w, sel)
    mc_tables = mc.to_tables(x, w)
    return dict(trees=trees, cat_trees=cat_trees, logit=logit, mc=mc, tables=tables, cat_tables=cat_tables,
                logit_tables=logit_tables, mc_tables=mc_tables)


def calls(m):
    """(name, call(x, codes, n_jobs)) of every prediction member of the fitted models."""
    lab = lambda c: [[LEVELS[k] for k in c]]  # noqa: E731
    cod = lambda c: [(c, LEVELS)]  # noqa: E731
    out = []
    for name in ("trees", "tables", "mc", "mc_tables"):
        model = m[name]
        for member in ("predict", "predict_raw", "predict_proba"):
            if hasattr(model, member) and not (member == "predict_proba" and name in ("trees", "tables")):
                out.append((f"{name}.{member}", lambda x, c, j, f=getattr(model, member): f(x, n_jobs=j)))
    for name in ("logit", "logit_tables"):
        out.append((f"{name}.predict_proba", lambda x, c, j, f=m[name].predict_proba: f(x, n_jobs=j)))
    out.append(("cat_trees.predict labels",
                lambda x, c, j: m["cat_trees"].predict(x, cat_x=lab(c), n_jobs=j)))
    for name, member in (("cat_tables", "predict"), ("cat_tables", "predict_raw")):
        f = getattr(m[name], member)
        out.append((f"{name}.{member} labels", lambda x, c, j, f=f: f(x, cat_x=lab(c), n_jobs=j)))
        out.append((f"{name}.{member} codes", lambda x, c, j, f=f: f(x, cat_codes=cod(c), n_jobs=j)))
    return out


def test_tiles_and_threads_keep_every_bit(models):
    x, _, _, codes = design(ROWS, 7)
    xf = np.asfortranarray(x)
    for name, call in calls(models):
        _quorvel._test_serve_tile_rows(1 << 30)
        want = call(x, codes, None)
        assert np.isfinite(want).all(), name
        for tile in TILES:
            _quorvel._test_serve_tile_rows(tile)
            for n_jobs in THREADS:
                got = call(xf if n_jobs == 2 else x, codes, n_jobs)
                assert got.shape == want.shape and got.dtype == want.dtype, (name, tile, n_jobs)
                assert got.tobytes() == want.tobytes(), (name, tile, n_jobs)


def test_out_and_empty_rows_in_tiles(models):
    x, _, _, _ = design(ROWS, 8)
    _quorvel._test_serve_tile_rows(1 << 30)
    want = {k: models[k].predict(x) for k in ("trees", "tables")}
    _quorvel._test_serve_tile_rows(7)
    for k, m in (("trees", models["trees"]), ("tables", models["tables"])):
        out = np.full(ROWS, -1.0, np.float32)
        assert m.predict(x, out=out, n_jobs=2) is out
        assert out.tobytes() == want[k].tobytes()
        short = np.full(ROWS - 1, -1.0, np.float32)
        with pytest.raises(QuorvelValueError, match=f"out len {ROWS - 1} != prediction len {ROWS}"):
            m.predict(x, out=short)
        assert (short == -1.0).all()
        assert m.predict(x[:0]).shape == (0,)
    assert models["mc"].predict_proba(x[:0]).shape == (0, 3)
    assert models["mc_tables"].predict_raw(x[:0]).shape == (0, 3)


def test_misshapen_calls_meet_the_whole_rows_texts(models):
    x, _, _, codes = design(ROWS, 9)
    _quorvel._test_serve_tile_rows(100)
    cases = [
        (lambda: models["trees"].predict(np.ascontiguousarray(x[:, :3])), "x has 3 columns, model has 4 features"),
        (lambda: models["tables"].predict(np.ascontiguousarray(x[:, :3])), "x has 3 columns, tables model has 4 features"),
        (lambda: models["cat_trees"].predict(x), "model was fit with 1 native categorical column"),
        (lambda: models["cat_trees"].predict(x, cat_x=[[LEVELS[0]] * (ROWS - 1)]),
         f"cat_x column 0 len {ROWS - 1} != n_rows {ROWS}"),
        (lambda: models["cat_tables"].predict(x, cat_codes=[(codes[:-1], LEVELS)]),
         f"cat_codes column 0 len {ROWS - 1} != n_rows {ROWS}"),
    ]
    bad = codes.copy()
    bad[ROWS - 3] = len(LEVELS) + 5  # in the last tile only
    cases.append((lambda: models["cat_tables"].predict(x, cat_codes=[(bad, LEVELS)]),
                  f"code {len(LEVELS) + 5} outside its {len(LEVELS)} labels"))
    for call, text in cases:
        with pytest.raises(QuorvelValueError, match=text):
            call()


def test_rows_change_between_tiles_only_as_whole_rows(models):
    """A call copies each tile with the lock held: a row is scored from one
    copy of itself, so every row's score is its score before or after the
    other thread's change, never a mix."""
    import threading

    x, _, _, _ = design(200_000, 10)
    m = models["trees"]
    before = m.predict_raw(x)
    changed = x.copy()
    changed[:, 0] += 1.0
    after = m.predict_raw(changed)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            x[:, 0] = changed[:, 0]

    _quorvel._test_serve_tile_rows(4096)
    t = threading.Thread(target=writer)
    t.start()
    try:
        got = m.predict_raw(x, n_jobs=2)
    finally:
        stop.set()
        t.join()
    assert np.all((got == before) | (got == after))
