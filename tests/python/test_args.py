"""Argument binding and conversion, exercised through the _Booster constructor."""

import numpy as np
import pytest

from _quorvel import _Booster

N_PARAMS = 58


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0,) * (N_PARAMS + 1), {}, "_Booster() takes at most 58 positional arguments (59 given)"),
        ((5,), {"n_trees": 6}, "_Booster() got multiple values for argument 'n_trees'"),
        ((), {"lambda": 1.0}, "_Booster() got an unexpected keyword argument 'lambda'"),
    ],
)
def test_binding_errors_are_plain_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _Booster(*args, **kwargs)
    assert str(info.value) == message
    assert notes(info.value) == []


@pytest.mark.parametrize(
    "kwargs, cls, name",
    [
        # Unsigned widths: negative and too large values overflow.
        ({"n_jobs": -1}, OverflowError, "n_jobs"),
        ({"max_bin": 256}, OverflowError, "max_bin"),
        ({"n_bags": 2**16}, OverflowError, "n_bags"),
        ({"n_trees": 2**32}, OverflowError, "n_trees"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"seed": -1}, OverflowError, "seed"),
        # Wrong Python types.
        ({"n_trees": 5.0}, TypeError, "n_trees"),
        ({"n_trees": "5"}, TypeError, "n_trees"),
        ({"learning_rate": "0.1"}, TypeError, "learning_rate"),
        ({"lambda_scale_invariant": 1}, TypeError, "lambda_scale_invariant"),
        ({"reanchor": None}, TypeError, "reanchor"),
        ({"objective": b"poisson"}, TypeError, "objective"),
        ({"cat_channels": "mean"}, TypeError, "cat_channels"),
        ({"cat_channels": ["mean", 3]}, TypeError, "cat_channels"),
        ({"cat_channels": 7}, TypeError, "cat_channels"),
        # None only where the default is None.
        ({"learning_rate": None}, TypeError, "learning_rate"),
        ({"n_trees": None}, TypeError, "n_trees"),
    ],
)
def test_conversion_errors_keep_their_class_and_name_the_parameter(kwargs, cls, name):
    with pytest.raises(cls) as info:
        _Booster(**kwargs)
    assert type(info.value) is cls
    assert notes(info.value) == [f"while processing '{name}'"]


def test_first_bad_parameter_in_signature_order_is_reported():
    # seed (56th) is bad too, but n_trees comes first whatever the call order.
    with pytest.raises(TypeError) as info:
        _Booster(seed=-1, n_trees="x")
    assert notes(info.value) == ["while processing 'n_trees'"]
    # Conversion errors precede every validation.
    with pytest.raises(OverflowError) as info:
        _Booster(nesterov=True, fit_pool_width=-1)
    assert notes(info.value) == ["while processing 'fit_pool_width'"]


def test_accepted_python_values():
    import re

    b = _Booster(
        n_trees=np.uint16(12),           # any integer with __index__
        lambda_scale_invariant=np.bool_(True),
        learning_rate=np.float64(0.1),
        lambda_=2,                        # an int is a number
        cat_channels=("mean", "count"),   # any sequence of str
        seed=2**64 - 1,
        n_jobs=True,                      # bool is an int
        max_bin=2,
    )
    text = repr(b)
    for part in ["n_trees=12,", "lambda_scale_invariant=True,", "learning_rate=0.1,", "lambda_=2.0,",
                 "cat_channels=['mean', 'count']", f"seed={2**64 - 1},", "n_jobs=1,", "max_bin=2,"]:
        assert part in text, part
    assert re.search(r"tweedie_rho=1\.5\b", text)


def test_error_texts_keep_what_follows_a_nul_character():
    # Names and labels the caller gives are quoted whole in the error text.
    x = np.random.default_rng(0).normal(size=(50, 2)).astype(np.float32)
    y = (x[:, 0] > 0).astype(np.float32)
    with pytest.raises(ValueError) as info:
        _Booster(objective="poisson\0x")
    assert str(info.value).startswith("invalid config: unknown objective `poisson\0x`; ")
    with pytest.raises(ValueError) as info:
        _Booster(n_trees=2).fit_multiclass(x, y, 2, ["k\0z", "k\0z"])
    assert str(info.value) == "invalid input: class label `k\0z` occurs more than once"
