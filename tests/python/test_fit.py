import inspect
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from _quorvel import InternalError, QuorvelValueError, _Booster, _Model

REGIONS = ["north", "south", "east", "west", "centre"]


def poisson_data(n=4000, seed=0):
    # Claim counts with exposures: a numeric age effect rising, a numeric
    # power effect falling, and a categorical region.
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(18, 80, n), rng.uniform(40, 200, n)]).astype(np.float32)
    region = rng.choice(REGIONS, n)
    rel = {"north": 0.8, "south": 1.0, "east": 1.3, "west": 1.1, "centre": 0.9}
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    mu = exposure * 0.2 * np.exp(0.02 * (x[:, 0] - 50) - 0.004 * (x[:, 1] - 100)) * np.array([rel[r] for r in region])
    y = rng.poisson(mu).astype(np.float32)
    weight = np.ones(n, dtype=np.float32)
    return x, y, weight, exposure, [list(region)]


def booster(**kw):
    args = dict(objective="poisson", n_trees=40, learning_rate=0.1, validation_fraction=0.2, seed=3)
    args.update(kw)
    return _Booster(**args)


def test_signature():
    sig = inspect.signature(_Booster().fit)
    assert str(sig) == (
        "(x, y, weight=None, exposure=None, feature_names=None, class_labels=None, monotone=None, "
        "cat_x=None, es_holdout=None, bag_groups=None, observer=None)"
    )


def test_poisson_fit_with_exposure_categoricals_holdout_and_monotone():
    x, y, w, e, cat = poisson_data()
    b = booster()
    m = b.fit(x, y, weight=w, exposure=e, cat_x=cat, monotone=[1, -1, 0], feature_names=["age", "power", "region"])
    assert isinstance(m, _Model)
    assert m.n_features == 3 and m.feature_names == ["age", "power", "region"]
    assert 0 < m.n_trees <= 40
    assert m.class_labels is None
    [(raw, labels)] = m.categorical_labels()
    assert raw == 2 and sorted(labels) == sorted(REGIONS)
    assert m.rare_labels() == []
    report = m.fit_report()
    assert len(report) == 1
    kept, rounds, stop, train_hist, eval_hist = report[0]
    assert kept == m.n_trees and stop in ("max_trees", "early_stopping")
    assert train_hist == [] and len(eval_hist) == rounds
    # The monotone signs hold along each numeric axis.
    grid = np.linspace(10, 90, 60, dtype=np.float32)
    rows = np.column_stack([grid, np.full(60, 100, np.float32)]).astype(np.float32)
    up = m.predict_raw(rows, cat_x=[["east"] * 60])
    assert np.all(np.diff(up) >= 0)
    grid = np.linspace(30, 210, 60, dtype=np.float32)
    rows = np.column_stack([np.full(60, 50, np.float32), grid]).astype(np.float32)
    down = m.predict_raw(rows, cat_x=[["east"] * 60])
    assert np.all(np.diff(down) <= 0)
    # The fit learnt something: held-out deviance below the intercept-only model.
    xt, yt, _, et, catt = poisson_data(seed=1)
    mu = m.predict(xt, cat_x=catt) * et
    base = np.full_like(mu, yt.sum() / et.sum()) * et

    def dev(mu):
        t = np.where(yt > 0, yt * np.log(np.where(yt > 0, yt, 1) / mu), 0.0)
        return 2 * np.sum(t - (yt - mu)) / len(yt)

    assert dev(mu) < dev(base)


def test_fit_is_reproducible_and_leaves_the_booster_unchanged():
    x, y, w, e, cat = poisson_data(1500)
    b = booster(n_trees=10)
    before = repr(b)
    m1 = b.fit(x, y, exposure=e, cat_x=cat)
    m2 = b.fit(x, y, exposure=e, cat_x=cat, observer=lambda *a: False)
    assert repr(b) == before
    assert np.array_equal(m1.predict_raw(x, cat_x=cat), m2.predict_raw(x, cat_x=cat))


def test_fits_in_parallel_threads_on_one_booster():
    x, y, w, e, _ = poisson_data(2000)
    b = booster(n_trees=10, n_jobs=2)
    out = [None] * 4

    def run(i):
        out[i] = b.fit(x, y, exposure=e).predict_raw(x)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(out[0], o) for o in out)


def test_class_labels_and_feature_names_reach_the_model():
    x, y, _, e, _ = poisson_data(1000)
    m = booster(n_trees=3).fit(x, y, exposure=e, class_labels=["no", "yes"], feature_names=["a", "b"])
    assert m.class_labels == ["no", "yes"] and m.feature_names == ["a", "b"]


# ---------------------------------------------------------------------------
# Refusals.

X, Y, W, E, CAT = poisson_data(300)
X0 = np.zeros((300, 0), np.float32)


@pytest.mark.parametrize(
    "kw, booster_kw, exc, text",
    [
        (dict(x=X.astype(np.float64)), {}, TypeError, "while processing 'x'"),
        (dict(y=Y[:, None]), {}, TypeError, "while processing 'y'"),
        (dict(weight=[1.0] * 300), {}, TypeError, "while processing 'weight'"),
        (dict(monotone=[300, 0]), {}, OverflowError, "while processing 'monotone'"),
        (dict(feature_names="ab"), {}, TypeError, "while processing 'feature_names'"),
        (dict(cat_x=[[1] * 300]), {}, TypeError, "while processing 'cat_x'"),
        (dict(bag_groups=np.zeros(300, np.int64)), {}, TypeError, "while processing 'bag_groups'"),
        (dict(x=X0), {}, QuorvelValueError,
         "invalid input: x must contain at least one feature (numeric or categorical)"),
        (dict(x=X0, cat_x=[]), {}, QuorvelValueError,
         "invalid input: x must contain at least one feature (numeric or categorical)"),
        (dict(x=np.zeros((300, 4), np.float32)[:, ::2]), {}, TypeError, "x must be a C- or F-contiguous"),
        (dict(y=np.zeros(600, np.float32)[::2]), {}, ValueError, "y must be"),
        (dict(es_holdout=[False] * 299), {}, QuorvelValueError, "shape mismatch: es_holdout len 299 != y len 300"),
        (dict(cat_x=[]), dict(cat_leakage="loo"), QuorvelValueError,
         "invalid config: validation_fraction with native categoricals is not supported under cat_leakage='loo'"),
        (dict(feature_names=["a"]), {}, QuorvelValueError, "shape mismatch: feature_names len 1 != n_features 2"),
        (dict(feature_names=["a", "a"]), {}, QuorvelValueError, "invalid input: feature_names has duplicate name `a`"),
        (dict(monotone=[2, 0]), {}, QuorvelValueError, "invalid"),
        (dict(weight=W[:10]), {}, QuorvelValueError, "weight len 10"),
        # An exposure is a log offset: meaningless on an identity or logit scale.
        (dict(y=Y > 0), dict(objective="logistic"), QuorvelValueError,
         "invalid input: exposure given with objective 'logistic' (logit link): exposures need a log-link "
         "objective (poisson, gamma, tweedie)"),
        ({}, dict(objective=None), QuorvelValueError,
         "exposure given with objective 'squared_error' (identity link): exposures need a log-link objective"),
        ({}, dict(objective="squared_error"), QuorvelValueError, "objective 'squared_error' (identity link)"),
        # Categorical labels: what was expected and where.
        (dict(cat_x=[["a"] * 299 + [7]]), {}, TypeError, "cat_x column 0, row 299: expected str, got 'int'"),
        (dict(cat_x=[CAT[0], np.arange(300)]), {}, TypeError,
         "cat_x column 1, row 0: expected str, got 'numpy.int64'"),
        (dict(cat_x=[CAT[0], "east"]), {}, TypeError, "cat_x column 1: expected a sequence of str labels, got 'str'"),
        (dict(cat_x="east"), {}, TypeError, "cat_x: expected a list of label columns, got 'str'"),
    ],
)
def test_fit_refusals(kw, booster_kw, exc, text):
    args = dict(x=X, y=Y, exposure=E)
    args.update(kw)
    args["y"] = np.asarray(args["y"], np.float32)
    b = booster(n_trees=3, **booster_kw)
    with pytest.raises(exc) as info:
        b.fit(**args)
    shown = str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    assert text in shown


class FrameLike:
    """Indexed by column name and sized by rows, as a data frame is."""

    columns = ["region"]

    def __init__(self, labels):
        self.labels = labels

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, name):
        if name != "region":
            raise KeyError(name)
        return self.labels


class LabelIndexed:
    """A column indexed by row label (a filtered Series): position 0 is absent."""

    def __init__(self, labels):
        self.labels = list(labels)

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        if not 1000 <= i < 1000 + len(self.labels):
            raise KeyError(i)
        return self.labels[i - 1000]

    def __iter__(self):
        return iter(self.labels)


def test_cat_x_table_is_refused_with_what_to_pass():
    with pytest.raises(TypeError) as info:
        booster(n_trees=3).fit(X, Y, exposure=E, cat_x=FrameLike(CAT[0]))
    assert "cat_x: expected a list of label columns (one sequence of str per categorical column), got the " \
           "table 'FrameLike'" in str(info.value)
    assert info.value.__notes__ == ["while processing 'cat_x'"]


def test_cat_x_columns_read_in_row_order_whatever_their_type():
    b = booster(n_trees=5)
    ref = b.fit(X, Y, exposure=E, cat_x=CAT).predict_raw(X, cat_x=CAT)
    for column in (tuple(CAT[0]), np.array(CAT[0]), LabelIndexed(CAT[0])):
        m = b.fit(X, Y, exposure=E, cat_x=[column])
        assert np.array_equal(m.predict_raw(X, cat_x=[column]), ref)


def test_cat_x_from_pandas():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"region": CAT[0], "code": np.arange(300) % 4}, index=np.arange(300) + 50)
    b = booster(n_trees=5)
    with pytest.raises(TypeError, match="got the table 'DataFrame'"):
        b.fit(X, Y, exposure=E, cat_x=frame)
    with pytest.raises(TypeError, match="cat_x column 1, row 0: expected str, got 'int'"):
        b.fit(X, Y, exposure=E, cat_x=[frame["region"], frame["code"]])
    ref = b.fit(X, Y, exposure=E, cat_x=CAT).predict_raw(X, cat_x=CAT)
    m = b.fit(X, Y, exposure=E, cat_x=[frame["region"]])
    assert np.array_equal(m.predict_raw(X, cat_x=[frame["region"]]), ref)


def test_fit_with_x_of_no_column_takes_the_categorical_road():
    m = booster(n_trees=3).fit(X0, Y, exposure=E, cat_x=CAT)
    assert m.n_features == 1 and m.categorical_labels()[0][0] == 0


# ---------------------------------------------------------------------------
# Observer.


@pytest.mark.parametrize("pool", [{}, dict(fit_pool_width=2), dict(n_jobs=3)])
def test_observer_sees_every_round_and_stops_on_true(pool):
    x, y, _, e, _ = poisson_data(2000)
    seen = []

    def obs(bag, rounds, n_trees, train, evaluation):
        assert threading.current_thread() is threading.main_thread()
        seen.append((bag, rounds, n_trees, train, evaluation))
        return rounds == 5

    m = booster(n_trees=30, **pool).fit(x, y, exposure=e, observer=obs)
    assert [s[1] for s in seen] == [1, 2, 3, 4, 5]
    assert all(s[0] == 0 and s[2] == 30 and isinstance(s[3], float) and isinstance(s[4], float) for s in seen)
    kept, rounds, stop, train_hist, eval_hist = m.fit_report()[0]
    assert (rounds, stop) == (5, "callback")
    assert train_hist == [s[3] for s in seen]

    seen.clear()
    m = booster(n_trees=6, validation_fraction=None).fit(x, y, exposure=e, observer=lambda *a: seen.append(a))
    assert [s[1] for s in seen] == list(range(1, 7)) and all(s[4] is None for s in seen)
    assert m.fit_report()[0][2] == "max_trees"


def test_observer_exception_is_raised_after_the_fit():
    x, y, _, e, _ = poisson_data(1000)
    calls = []

    class Boom(Exception):
        pass

    def obs(*a):
        calls.append(a)
        if len(calls) == 3:
            raise Boom("third")
        return False

    with pytest.raises(Boom, match="third"):
        booster(n_trees=20).fit(x, y, exposure=e, observer=obs)
    assert len(calls) == 3

    # Not callable: TypeError after the fit, at most one call attempted.
    with pytest.raises(TypeError):
        booster(n_trees=5).fit(x, y, exposure=e, observer=7)

    # A failing truth test counts as the observer failing.
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        booster(n_trees=5).fit(x, y, exposure=e, observer=lambda *a: Bad())


def test_observer_not_called_when_the_fit_is_refused_early():
    calls = []
    with pytest.raises(QuorvelValueError, match="es_holdout len"):
        booster().fit(X, Y, es_holdout=[True], observer=lambda *a: calls.append(a))
    assert calls == []


INTERRUPTED_FIT = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import _quorvel
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(20000, 4)).astype(np.float32)
    y = (x[:, 0] + rng.normal(size=20000)).astype(np.float32)
    observer = (lambda *a: False) if sys.argv[1] == "observed" else None
    short = _quorvel._Booster(n_trees=20, validation_fraction=None)
    endless = _quorvel._Booster(n_trees=4_000_000_000, learning_rate=1e-6, validation_fraction=None)
    def settled_threads():
        # The pool's workers start in their own time on a loaded machine:
        # count once the count has held still for a while.
        last, still = -1, 0
        for _ in range(200):
            n = len(os.listdir("/proc/self/task"))
            still = still + 1 if n == last else 0
            last = n
            if still == 5:
                break
            time.sleep(0.02)
        return last
    before = short.fit(x, y).predict_raw(x)
    threads = settled_threads()
    print("fitting", flush=True)
    try:
        if sys.argv[1] == "multiclass":
            endless.fit_multiclass(x, (y > 0).astype(np.float32), 2, ["no", "yes"])
        else:
            endless.fit(x, y, observer=observer)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    after = short.fit(x, y).predict_raw(x)
    print(threads, settled_threads(), bool(np.array_equal(before, after)))
    """
)


@pytest.mark.parametrize("road", ["plain", "observed", "multiclass"])
def test_ctrl_c_stops_a_fit(road):
    # A fit that would run for hours must end on SIGINT with KeyboardInterrupt,
    # leave no thread behind, and leave later fits unchanged.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_FIT, road], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0
    outcome, counts = out.splitlines()
    assert outcome == "interrupted"
    threads_before, threads_after, same = counts.split()
    assert threads_after == threads_before and same == "True"


def test_fit_from_inside_an_observer_fails_cleanly():
    x, y, _, e, _ = poisson_data(1000)
    b = booster(n_trees=5)

    def obs(*a):
        b.fit(x, y, exposure=e)

    with pytest.raises(QuorvelValueError, match="inside a fit observer"):
        b.fit(x, y, exposure=e, observer=obs)
    # The booster still fits afterwards.
    assert b.fit(x, y, exposure=e).n_trees > 0
