import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvel
from _quorvel import QuorvelValueError, _Booster, _Model


def data(n=2000, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    cat = [list(rng.choice(["a", "b", "c"], n))]
    return rng, x, cat


@pytest.fixture(scope="module")
def poisson_model():
    rng, x, cat = data()
    e = rng.uniform(0.2, 1.0, len(x)).astype(np.float32)
    y = rng.poisson(e * np.exp(0.4 * x[:, 0])).astype(np.float32)
    return _Booster(objective="poisson", n_trees=20, learning_rate=0.2).fit(x, y, exposure=e), x


@pytest.fixture(scope="module")
def logistic_cat_model():
    rng, x, cat = data()
    p = 1 / (1 + np.exp(-(x[:, 0] + (np.array(cat[0]) == "a"))))
    y = (rng.uniform(size=len(x)) < p).astype(np.float32)
    return _Booster(objective="logistic", n_trees=20, learning_rate=0.2).fit(x, y, cat_x=cat), x, cat


def test_class_frame():
    with pytest.raises(TypeError):
        _Model()
    assert _Model.__doc__ == "Low-level Python model wrapper."
    assert _quorvel.__all__.index("_Model") == _quorvel.__all__.index("_Booster") + 1
    for name, sig in [
        ("predict", "(x, out=None, cat_x=None, n_jobs=None)"),
        ("predict_raw", "(x, out=None, cat_x=None, n_jobs=None)"),
        ("predict_proba", "(x, cat_x=None, n_jobs=None)"),
        ("fit_report", "()"),
        ("categorical_labels", "()"),
    ]:
        want = "($self)" if sig == "()" else "($self, " + sig[1:]
        assert getattr(_Model, name).__text_signature__ == want
        inspect.signature(getattr(_Model, name))


def test_predictions_are_float32_and_consistent(poisson_model):
    m, x = poisson_model
    assert str(inspect.signature(m.predict)) == "(x, out=None, cat_x=None, n_jobs=None)"
    raw = m.predict_raw(x)
    p = m.predict(x)
    assert raw.dtype == np.float32 and p.dtype == np.float32 and raw.shape == (len(x),)
    assert np.allclose(p, np.exp(raw), rtol=1e-6)
    # Fortran order, keywords and a serving pool give the same values.
    assert np.array_equal(m.predict_raw(np.asfortranarray(x), n_jobs=2), raw)
    assert np.array_equal(m.predict_raw(x=x, n_jobs=3), raw)
    # Row order does not matter, and rows score independently.
    assert np.array_equal(m.predict_raw(x[::-1].copy()), raw[::-1])
    assert np.array_equal(m.predict_raw(x[:7]), raw[:7])


def test_empty_cat_x_on_a_numeric_model_bins_like_none(poisson_model):
    m, x = poisson_model
    assert np.array_equal(m.predict_raw(x, cat_x=[]), m.predict_raw(x))
    # A column too few reads alike with and without labels; a label column
    # the model does not read is refused rather than ignored.
    for cat_x in (None, []):
        with pytest.raises(QuorvelValueError) as info:
            m.predict_raw(x[:, :1].copy(), cat_x=cat_x)
        assert str(info.value) == "shape mismatch: x has 1 columns, model has 2 features"
    with pytest.raises(QuorvelValueError) as info:
        m.predict_raw(x, cat_x=[["a"] * len(x)])
    assert str(info.value) == "shape mismatch: cat_x has 1 columns, model has 0 categorical features"


def test_out_array(poisson_model):
    m, x = poisson_model
    out = np.full(len(x), -1, np.float32)
    got = m.predict_raw(x, out=out)
    assert got is out and np.array_equal(out, m.predict_raw(x))
    got = m.predict(x, out)
    assert got is out and np.array_equal(out, m.predict(x))
    empty = np.zeros(0, np.float32)
    assert m.predict(x[:0], out=empty) is empty


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda m, x: m.predict(x.astype(np.float64)), TypeError, "while processing 'x'"),
        (lambda m, x: m.predict(x[0]), TypeError, "while processing 'x'"),
        (lambda m, x: m.predict(x, out=np.zeros(len(x), np.float64)), TypeError, "while processing 'out'"),
        (lambda m, x: m.predict(x, n_jobs=-1), OverflowError, "while processing 'n_jobs'"),
        (lambda m, x: m.predict(x, cat_x="abc"), TypeError, "while processing 'cat_x'"),
        (lambda m, x: m.predict(x, bogus=1), TypeError, "bogus"),
        (lambda m, x: m.predict(), TypeError, "x"),
        (lambda m, x: m.predict_raw(np.zeros((4, 6), np.float32)[:, ::2]), TypeError, "contiguous"),
        (lambda m, x: m.predict(x, n_jobs=0), QuorvelValueError, "invalid config: n_jobs must be >= 1 when set"),
        (lambda m, x: m.predict(x[:, :1].copy()), QuorvelValueError,
         "shape mismatch: x has 1 columns, model has 2 features"),
        (lambda m, x: m.predict_proba(np.zeros((2, 2), np.float64)), TypeError, "while processing 'x'"),
        (lambda m, x: m.predict_proba(x[:, ::2]), TypeError, "predict_proba is only available for logit-link models"),
        (lambda m, x: m.predict_raw(x, out=np.zeros(len(x), np.float32)[::2]), TypeError,
         "out must be a contiguous writable float32 array"),
        (lambda m, x: m.predict_raw(x, out=np.zeros(len(x) - 1, np.float32)), QuorvelValueError,
         f"shape mismatch: out len {1999} != prediction len {2000}"),
    ],
)
def test_prediction_refusals(poisson_model, call, exc, text):
    m, x = poisson_model
    with pytest.raises(exc) as info:
        call(m, x)
    if exc is QuorvelValueError:
        # The engine's messages are fixed: the whole text is checked.
        assert str(info.value) == text
    else:
        shown = str(info.value) + " ".join(getattr(info.value, "__notes__", []))
        assert text in shown


def test_read_only_out_is_refused_and_left_unchanged(poisson_model):
    m, x = poisson_model
    out = np.full(len(x), 7, np.float32)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="out must be a writable contiguous float32 array"):
        m.predict(x, out=out)
    short = np.full(3, 7, np.float32)
    with pytest.raises(QuorvelValueError):
        m.predict(x, out=short)
    assert np.all(short == 7)


def test_zero_rows(poisson_model, logistic_cat_model):
    m, x = poisson_model
    assert m.predict_raw(x[:0]).shape == (0,)
    assert m.predict(x[:0]).dtype == np.float32
    lm, _, _ = logistic_cat_model
    proba = lm.predict_proba(x[:0], cat_x=[[]])
    assert proba.shape == (0, 2) and proba.dtype == np.float32


def test_categorical_model(logistic_cat_model):
    m, x, cat = logistic_cat_model
    cat_before = [list(c) for c in cat]
    with pytest.raises(QuorvelValueError, match=r"model was fit with 1 native categorical column\(s\); pass cat_x"):
        m.predict(x)
    p = m.predict(x, cat_x=cat)
    proba = m.predict_proba(x, cat_x=cat, n_jobs=2)
    assert proba.shape == (len(x), 2) and proba.flags.c_contiguous
    assert np.array_equal(proba[:, 1], p)
    assert np.allclose(proba.sum(axis=1), 1, atol=1e-6)
    # Labels never seen in training score like any unknown label.
    unseen = m.predict(x[:3], cat_x=[["zz", "yy", "zz"]])
    assert unseen[0] == m.predict(x[:1], cat_x=[["yy"]])[0]
    # The caller's data is not changed.
    assert [list(c) for c in cat] == cat_before


def test_log_link_saturates(poisson_model):
    m, _ = poisson_model
    big = np.array([[1e30, 0], [-1e30, 0], [np.nan, np.nan], [np.inf, -np.inf]], np.float32)
    raw = m.predict_raw(big)
    assert np.all(np.isfinite(raw))
    assert np.allclose(m.predict(big), np.exp(np.clip(raw, -30, 30)), rtol=1e-6)


def test_fork_guard(poisson_model, in_forked_child):
    # A child forked after this process fitted and served refuses to serve;
    # a fresh interpreter forked before any native work serves normally.
    m, x = poisson_model
    m.predict(x[:2])
    assert in_forked_child(lambda: m.predict(x[:2])) == (
        "invalid input: native worker state was inherited through fork; "
        "use multiprocessing's spawn or forkserver start method"
    )

    code = textwrap.dedent(
        """
        import os, numpy as np, _quorvel
        pid = os.fork()
        if pid == 0:
            x = np.random.default_rng(0).normal(size=(300, 1)).astype(np.float32)
            m = _quorvel._Booster(n_trees=3).fit(x, x[:, 0].copy())
            m.predict(x)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "0", out.stderr
