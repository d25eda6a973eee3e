import copy
import inspect
import math
import weakref

import pytest

import _quorvel
from _quorvel import QuorvelValueError, _Booster

SIGNATURE = [
    ("n_trees", 1000),
    ("learning_rate", 0.05),
    ("lambda_", 1.0),
    ("lambda_scale_invariant", False),
    ("l1_leaf", 0.0),
    ("min_split_gain", 0.0),
    ("max_delta_step", None),
    ("max_delta_step_gated", None),
    ("max_bin", 254),
    ("objective", None),
    ("tweedie_rho", 1.5),
    ("min_data_in_leaf", 0),
    ("min_sum_hessian_in_leaf", 0.0),
    ("min_weight_sum_in_leaf", 0.0),
    ("path_smooth", 0.0),
    ("subsample", None),
    ("colsample_bytree", 1.0),
    ("learning_rate_decay", 0.0),
    ("validation_fraction", None),
    ("early_stopping_rounds", 50),
    ("early_stopping_adaptive", None),
    ("early_stopping_min_delta", 0.0),
    ("interaction_gain_hurdle", 0.0),
    ("interaction_gain_hurdle_mode", None),
    ("leaf_refine_steps", 0),
    ("leaf_refine_backtracks", 4),
    ("refine_closed_form_tier2", True),
    ("incremental_mu", False),
    ("mvs_min_rows", 1),
    ("hist_precision", None),
    ("n_bags", 0),
    ("bag_subsample", 1.0),
    ("ridge_refit_l2", None),
    ("ridge_refit_max_iter", 5),
    ("nesterov", False),
    ("dart_drop_rate", None),
    ("random_strength", 0.0),
    ("reanchor", False),
    ("reanchor_slope", False),
    ("max_interaction_order", 3),
    ("max_depth", 3),
    ("table_budget_cells", 2000000),
    ("table_budget_order_shrink", 2.0),
    ("cat_smooth", None),
    ("cat_target", None),
    ("cat_leakage", None),
    ("cat_n_perms", 1),
    ("cat_k", 5),
    ("cat_min_data_per_group", 10.0),
    ("cat_direct_max_levels", 16),
    ("cat_channels", None),
    ("cat_count_min_levels", 20),
    ("cat_class_freq_min_levels", 3),
    ("cell_refit_base", None),
    ("cell_refit_gamma", 2.0),
    ("seed", 0),
    ("n_jobs", None),
    ("fit_pool_width", None),
]


def settings(booster):
    """The stored settings, read back from the repr's keyword form."""
    text = repr(booster)
    assert text.startswith("_Booster(") and text.endswith(")")
    captured = {}

    def grab(**kw):
        captured.update(kw)

    eval("grab(" + text[len("_Booster(") :], {"grab": grab})
    return captured


def test_signature_matches_the_constructor_table():
    sig = inspect.signature(_Booster)
    params = list(sig.parameters.values())
    assert [(p.name, p.default) for p in params] == SIGNATURE
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert _Booster.__doc__ == "Low-level Python booster wrapper."
    assert _Booster.__text_signature__.startswith("(n_trees=1000, learning_rate=0.05, lambda_=1.0,")
    assert _Booster.__module__ == "_quorvel" and _Booster.__name__ == "_Booster"


def test_defaults():
    s = settings(_Booster())
    assert s == {
        **dict(SIGNATURE),
        # Canonical forms of the text settings and the mean-only channel set.
        "objective": "squared_error",
        "interaction_gain_hurdle_mode": "fixed",
        "hist_precision": "full",
        "cat_target": "mean",
        "cat_leakage": "kfold",
        "cat_channels": ["mean"],
    }


def test_repr_rebuilds_an_equal_booster():
    b = _Booster(
        objective="Tweedie", tweedie_rho=1.2, subsample=0.5, mvs_min_rows=7, n_bags=3, bag_subsample=0.8,
        cell_refit_base=1.5, cell_refit_gamma=0.5, ridge_refit_l2=2.0, ridge_refit_max_iter=9, dart_drop_rate=0.1,
        max_delta_step_gated=(0.25, 0.5), cat_leakage="ordered", cat_n_perms=4, cat_channels=["count", "class"],
        hist_precision=" QHIST ", interaction_gain_hurdle_mode="auto", n_jobs=3, fit_pool_width=2, seed=2**64 - 1,
    )
    again = eval(repr(b), {"_Booster": _Booster})
    assert repr(again) == repr(b)
    s = settings(b)
    assert s["objective"] == "tweedie" and s["tweedie_rho"] == pytest.approx(1.2)
    assert s["max_delta_step_gated"] == (0.25, 0.5)
    assert s["cat_channels"] == ["count", "class_freq"]
    assert s["cat_n_perms"] == 4 and s["cat_leakage"] == "ordered"
    assert s["hist_precision"] == "quantized" and s["interaction_gain_hurdle_mode"] == "adaptive"
    assert s["seed"] == 2**64 - 1


def test_positional_equals_keyword():
    values = {
        "n_trees": 7, "learning_rate": 0.1, "lambda_": 2.0, "lambda_scale_invariant": True, "l1_leaf": 0.5,
        "min_split_gain": 0.25, "max_delta_step": 0.7, "max_delta_step_gated": "off", "max_bin": 63,
        "objective": "poisson", "tweedie_rho": 1.3, "min_data_in_leaf": 5, "min_sum_hessian_in_leaf": 0.1,
        "min_weight_sum_in_leaf": 0.2, "path_smooth": 0.3, "subsample": 0.5, "colsample_bytree": 0.75,
        "learning_rate_decay": 0.01, "validation_fraction": 0.2, "early_stopping_rounds": 9,
        "early_stopping_adaptive": 1.5, "early_stopping_min_delta": 0.001, "interaction_gain_hurdle": 0.2,
        "interaction_gain_hurdle_mode": "adaptive", "leaf_refine_steps": 2, "leaf_refine_backtracks": 3,
        "refine_closed_form_tier2": False, "incremental_mu": True, "mvs_min_rows": 4, "hist_precision": "quantized",
        "n_bags": 4, "bag_subsample": 0.9, "ridge_refit_l2": 1.0, "ridge_refit_max_iter": 6, "nesterov": False,
        "dart_drop_rate": 0.2, "random_strength": 0.4, "reanchor": True, "reanchor_slope": True,
        "max_interaction_order": 2, "max_depth": 3, "table_budget_cells": 1000, "table_budget_order_shrink": 1.5,
        "cat_smooth": 3.0, "cat_target": "log_mean", "cat_leakage": "loo", "cat_n_perms": 2, "cat_k": 3,
        "cat_min_data_per_group": 4.0, "cat_direct_max_levels": 8, "cat_channels": ["mean", "count"],
        "cat_count_min_levels": 11, "cat_class_freq_min_levels": 5, "cell_refit_base": 2.0,
        "cell_refit_gamma": 1.0, "seed": 42, "n_jobs": 2, "fit_pool_width": 3,
    }
    assert list(values) == [name for name, _ in SIGNATURE]
    by_position = _Booster(*values.values())
    by_keyword = _Booster(**values)
    assert repr(by_position) == repr(by_keyword)
    s = settings(by_keyword)
    assert s["n_trees"] == 7 and s["max_bin"] == 63 and s["n_bags"] == 4 and s["max_delta_step_gated"] == "off"
    assert s["cat_leakage"] == "loo" and s["cat_target"] == "log_mean" and s["cat_smooth"] == 3.0


@pytest.mark.parametrize(
    "subsample, mvs_min_rows, expected",
    [
        (None, 1, (None, 1)),
        (1.0, 1, (None, 1)),
        (1.5, 1, (None, 1)),
        (0.5, 1, (0.5, 1)),
        (0.5, 0, (0.5, 1)),
        (0.25, 9, (0.25, 9)),
    ],
)
def test_row_sampling(subsample, mvs_min_rows, expected):
    s = settings(_Booster(subsample=subsample, mvs_min_rows=mvs_min_rows))
    assert (s["subsample"], s["mvs_min_rows"]) == expected


@pytest.mark.parametrize(
    "kwargs, key, value",
    [
        ({"objective": "Squared-Error"}, "objective", "squared_error"),
        ({"objective": "binary_logloss"}, "objective", "logistic"),
        ({"objective": "gamma", "tweedie_rho": 1.0}, "objective", "gamma"),
        ({"objective": "poisson", "tweedie_rho": 2.0}, "objective", "poisson"),
        ({"max_depth": 8, "max_interaction_order": 8}, "max_depth", 8),
        ({"max_depth": 5, "max_interaction_order": 1}, "max_interaction_order", 1),
        ({"max_depth": 3, "ridge_refit_l2": 1.0}, "ridge_refit_l2", 1.0),
        ({"table_budget_cells": 1}, "table_budget_cells", 1),
        ({"cat_channels": []}, "cat_channels", ["mean"]),
        ({"cat_channels": ["count"]}, "cat_channels", ["mean", "count"]),
        ({"cat_channels": ["class_freq"]}, "cat_channels", ["class_freq"]),
        ({"cat_channels": [" Mean ", "class_freq", "mean"]}, "cat_channels", ["mean", "class_freq"]),
        ({"cat_leakage": " Ordered ", "cat_n_perms": 3}, "cat_n_perms", 3),
        ({"cat_leakage": " CrossFit", "cat_k": 7}, "cat_k", 7),
        ({"cat_target": "rate"}, "cat_target", "mean"),
        ({"cat_target": "\u3000LOG\u2003"}, "cat_target", "log_mean"),
        ({"max_delta_step_gated": True}, "max_delta_step_gated", None),
        ({"max_delta_step_gated": False}, "max_delta_step_gated", "off"),
        ({"max_delta_step_gated": "NONE"}, "max_delta_step_gated", "off"),
        ({"max_delta_step_gated": " objective "}, "max_delta_step_gated", None),
        ({"max_delta_step_gated": [0.5, 0.3]}, "max_delta_step_gated", (0.5, 0.3)),
        ({"max_delta_step_gated": {"capped_step": 0.3, "collapse_threshold": 0.5, "x": "y"}},
         "max_delta_step_gated", (0.5, 0.3)),
        ({"interaction_gain_hurdle_mode": "Static"}, "interaction_gain_hurdle_mode", "fixed"),
        ({"hist_precision": "f64"}, "hist_precision", "full"),
        ({"lambda_scale_invariant": True}, "lambda_scale_invariant", True),
        ({"n_bags": 2}, "n_bags", 2),
    ],
)
def test_accepted_settings(kwargs, key, value):
    assert settings(_Booster(**kwargs))[key] == value


NESTEROV = (
    "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
    "step is not yet implemented) — it is not supported in this release"
)

# Every construction refusal: keyword arguments, exception class, exact text.
# Every spelling the constructor accepts, listed in the refusal of any other.
OBJECTIVE_NAMES = ("; the objective must be one of 'squared_error', 'l2', 'regression', 'squarederror', 'logistic', "
                   "'log_loss', 'classifier', 'binary_logloss', 'poisson', 'gamma', 'tweedie'")


def test_every_listed_objective_name_is_accepted():
    names = OBJECTIVE_NAMES.split("one of ")[1].replace("'", "").split(", ")
    for name in names:
        _Booster(objective=name)


REFUSALS = [
    ({"n_trees": 0}, QuorvelValueError, "invalid config: n_trees must be > 0"),
    ({"learning_rate": 0.0}, QuorvelValueError, "invalid config: learning_rate must be finite and > 0, got 0"),
    # Narrowed to 32 bits before the check.
    ({"learning_rate": 1e300}, QuorvelValueError, "invalid config: learning_rate must be finite and > 0, got inf"),
    ({"learning_rate": math.nan}, QuorvelValueError, "invalid config: learning_rate must be finite and > 0, got NaN"),
    ({"lambda_": -1}, QuorvelValueError, "invalid config: lambda must be finite and >= 0, got -1"),
    ({"l1_leaf": -0.5}, QuorvelValueError, "invalid config: l1_leaf must be finite and >= 0, got -0.5"),
    ({"min_split_gain": math.inf}, QuorvelValueError, "invalid config: min_split_gain must be finite and >= 0, got inf"),
    ({"max_delta_step": 0.0}, QuorvelValueError,
     "invalid config: max_delta_step must be finite and > 0 when set, got 0"),
    ({"max_delta_step_gated": (1.5, 0.3)}, QuorvelValueError,
     "invalid config: max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1.5"),
    ({"max_delta_step_gated": {"collapse_threshold": 0.5, "capped_step": 0}}, QuorvelValueError,
     "invalid config: max_delta_step_gated capped_step must be finite and > 0, got 0"),
    ({"max_delta_step_gated": (0.5, 0.3, 0.1)}, ValueError,
     "max_delta_step_gated sequence must be (collapse_threshold, capped_step), got 3 element(s)"),
    ({"max_delta_step_gated": {"collapse_threshold": 0.5}}, ValueError,
     'max_delta_step_gated dict is missing required key "capped_step"'),
    ({"max_delta_step_gated": " Maybe "}, ValueError,
     "max_delta_step_gated: unknown mode \"maybe\" (expected 'auto' or 'off', a (collapse_threshold, capped_step) "
     "pair, a dict, True/False, or None)"),
    ({"max_delta_step_gated": 1}, TypeError,
     "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, or a dict "
     "with those keys"),
    ({"max_delta_step_gated": ("a", 0.3)}, TypeError,
     "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, or a dict "
     "with those keys"),
    ({"max_bin": 1}, QuorvelValueError, "invalid config: max_bin must be >= 2, got 1"),
    ({"max_bin": 255}, QuorvelValueError, "invalid config: max_bin must be <= 254, got 255"),
    ({"objective": "huber"}, QuorvelValueError, "invalid config: unknown objective `huber`" + OBJECTIVE_NAMES),
    ({"objective": " poisson"}, QuorvelValueError, "invalid config: unknown objective ` poisson`" + OBJECTIVE_NAMES),
    ({"objective": "Posson"}, QuorvelValueError, "invalid config: unknown objective `posson`" + OBJECTIVE_NAMES),
    ({"objective": "tweedie", "tweedie_rho": 2.0}, QuorvelValueError,
     "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2"),
    ({"objective": "tweedie", "tweedie_rho": 1.0}, QuorvelValueError,
     "invalid config: Tweedie rho must be in (1, 2) exclusive, got 1"),
    ({"min_sum_hessian_in_leaf": -1}, QuorvelValueError,
     "invalid config: CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"),
    ({"min_weight_sum_in_leaf": math.nan}, QuorvelValueError,
     "invalid config: CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got NaN"),
    ({"path_smooth": -2.5}, QuorvelValueError,
     "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -2.5"),
    ({"subsample": 0.0}, QuorvelValueError, "invalid config: MVS rate must be finite and in (0, 1], got 0"),
    ({"subsample": math.nan}, QuorvelValueError, "invalid config: MVS rate must be finite and in (0, 1], got NaN"),
    ({"colsample_bytree": 0.0}, QuorvelValueError,
     "invalid config: colsample_bytree must be finite and in (0, 1], got 0"),
    ({"learning_rate_decay": -1}, QuorvelValueError,
     "invalid config: learning_rate_decay must be finite and >= 0, got -1"),
    ({"validation_fraction": 1.0}, QuorvelValueError,
     "invalid config: validation_fraction must be finite and in (0, 1), got 1"),
    ({"validation_fraction": 0.2, "early_stopping_rounds": 0}, QuorvelValueError,
     "invalid config: early_stopping_rounds must be > 0 when validation_fraction is set"),
    ({"early_stopping_adaptive": 0.0}, QuorvelValueError,
     "invalid config: early_stopping_adaptive must be finite and > 0 when set, got 0"),
    ({"early_stopping_min_delta": 1.0}, QuorvelValueError,
     "invalid config: early_stopping_min_delta must be finite and in [0.0, 1.0), got 1"),
    ({"interaction_gain_hurdle": -1}, QuorvelValueError,
     "invalid config: interaction_gain_hurdle must be finite and >= 0, got -1"),
    ({"interaction_gain_hurdle_mode": " Sometimes"}, QuorvelValueError,
     "invalid config: interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got \"sometimes\""),
    ({"leaf_refine_steps": 2, "leaf_refine_backtracks": 0}, QuorvelValueError,
     "invalid config: leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"),
    ({"hist_precision": "half"}, QuorvelValueError,
     "invalid config: hist_precision must be 'full' or 'quantized', got \"half\""),
    ({"n_bags": 2, "bag_subsample": 0.0}, QuorvelValueError,
     "invalid config: OuterBag bag_subsample must be finite and > 0"),
    ({"ridge_refit_l2": -1}, QuorvelValueError, "invalid config: refit l2 must be finite and >= 0, got -1"),
    ({"ridge_refit_l2": 1.0, "ridge_refit_max_iter": 0}, QuorvelValueError,
     "invalid config: refit max_iter must be > 0"),
    ({"nesterov": True}, QuorvelValueError, "invalid config: " + NESTEROV),
    ({"dart_drop_rate": 1.0}, QuorvelValueError, "invalid config: DART drop_rate must be finite and in [0, 1), got 1"),
    ({"random_strength": -1}, QuorvelValueError, "invalid config: random_strength must be finite and >= 0, got -1"),
    ({"cat_smooth": -1}, QuorvelValueError, "invalid config: Smooth::Fixed m must be finite and >= 0, got -1"),
    ({"cat_target": "Median"}, QuorvelValueError,
     "invalid config: cat_target must be 'mean' or 'log_mean', got \"median\""),
    ({"cat_leakage": "holdout"}, QuorvelValueError,
     "invalid config: cat_leakage must be 'kfold', 'ordered', or 'loo', got \"holdout\""),
    ({"cat_leakage": "ordered", "cat_n_perms": 0}, QuorvelValueError,
     "invalid config: Ordered target statistics require n_perms > 0"),
    ({"cat_k": 1}, QuorvelValueError, "invalid config: KFold target statistics require k >= 2, got 1"),
    ({"cat_min_data_per_group": -1}, QuorvelValueError,
     "invalid config: min_data_per_group must be finite and >= 0, got -1"),
    ({"cat_channels": ["mean", "Class-Freq"]}, QuorvelValueError,
     "invalid config: cat_channels entries must be 'mean', 'count' or 'class_freq', got \"class-freq\""),
    ({"cell_refit_base": 1.0}, QuorvelValueError,
     "invalid config: cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)"),
    ({"cell_refit_base": 1.0, "n_bags": 1}, QuorvelValueError,
     "invalid config: OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
    ({"cell_refit_base": 0.0, "n_bags": 2}, QuorvelValueError,
     "invalid config: OuterBag cell_refit base must be finite and > 0"),
    ({"cell_refit_base": 1.0, "n_bags": 2, "cell_refit_gamma": -1}, QuorvelValueError,
     "invalid config: OuterBag cell_refit gamma must be finite and >= 0"),
    ({"n_jobs": 0}, QuorvelValueError, "invalid config: n_jobs must be >= 1 when set"),
    # The limits every fit checks on the settings alone are refused here, in
    # the fit's words.
    ({"max_depth": 2, "max_interaction_order": 2}, QuorvelValueError,
     "invalid config: interaction.max_depth must be in 3..=8, got 2"),
    ({"max_depth": 9}, QuorvelValueError, "invalid config: interaction.max_depth must be in 3..=8, got 9"),
    ({"max_interaction_order": 0}, QuorvelValueError, "invalid config: interaction.max_order must be in 1..=8, got 0"),
    ({"max_interaction_order": 9, "max_depth": 8}, QuorvelValueError,
     "invalid config: interaction.max_order must be in 1..=8, got 9"),
    ({"max_interaction_order": 4}, QuorvelValueError,
     "invalid config: interaction.max_order 4 exceeds interaction.max_depth 3: an oblivious tree needs one level per "
     "distinct raw feature, so order 4 is unreachable at depth 3"),
    ({"max_depth": 4, "ridge_refit_l2": 1.0}, QuorvelValueError,
     "invalid config: ridge_refit_l2 is not supported with max_depth 4 > 3: the fully-corrective refit assumes a "
     "fixed 8-leaf-column stride per tree (the design would grow 2x and be rank-deficient, since a depth-4 tree on k "
     "distinct raws realizes only prod(k_i) of its 16 leaves). Set ridge_refit_l2=None or max_depth=3."),
    ({"table_budget_cells": 0}, QuorvelValueError, "invalid config: interaction.table_budget_cells must be > 0"),
    ({"fit_pool_width": 0}, QuorvelValueError, "invalid config: fit_pool_width must be >= 1 when set"),
]


@pytest.mark.parametrize("kwargs, cls, message", REFUSALS, ids=[" ".join(map(str, r[0])) for r in REFUSALS])
def test_refusals(kwargs, cls, message):
    with pytest.raises(cls) as info:
        _Booster(**kwargs)
    assert str(info.value) == message
    if cls is QuorvelValueError:
        assert isinstance(info.value, ValueError) and isinstance(info.value, _quorvel.QuorvelError)
    else:
        assert not isinstance(info.value, _quorvel.QuorvelError)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # The binding's own checks and the engine validators run in a fixed order.
        ({"n_trees": 0, "nesterov": True}, NESTEROV),
        ({"nesterov": True, "cell_refit_base": 1.0}, "cell_refit_base requires n_bags >= 2"),
        ({"n_trees": 0, "max_delta_step_gated": "maybe"}, "max_delta_step_gated: unknown mode"),
        ({"n_trees": 0, "hist_precision": "half"}, "hist_precision must be"),
        ({"max_bin": 1, "n_trees": 0}, "n_trees must be > 0"),
        ({"max_bin": 1, "path_smooth": -1}, "max_bin must be >= 2"),
        ({"path_smooth": -1, "cat_k": 1}, "CredibilityFloor.path_smooth"),
        ({"path_smooth": -1, "max_depth": 2}, "CredibilityFloor.path_smooth"),
        ({"max_depth": 2, "cat_k": 1}, "interaction.max_depth"),
        ({"cat_leakage": "x", "cat_target": "x"}, "cat_leakage must be"),
        ({"cat_target": "x", "cat_k": 1}, "cat_target must be"),
        ({"cat_k": 1, "cat_channels": ["x"]}, "KFold target statistics"),
        ({"cat_target": "x", "cat_channels": ["x"]}, "cat_target must be"),
        ({"cat_channels": ["x"], "objective": "x"}, "cat_channels entries"),
        ({"objective": "x", "n_jobs": 0}, "unknown objective"),
        ({"n_jobs": 0, "fit_pool_width": 0}, "n_jobs must be"),
        ({"min_split_gain": -1, "learning_rate": 0.0}, "learning_rate must be"),
    ],
)
def test_first_failure_in_order_is_reported(kwargs, message):
    with pytest.raises(ValueError) as info:
        _Booster(**kwargs)
    assert message in str(info.value)


def test_immutable_and_closed_class():
    b = _Booster(n_trees=5)
    before = repr(b)
    with pytest.raises(AttributeError):
        b.n_trees = 10
    with pytest.raises(AttributeError):
        b.__dict__
    with pytest.raises(TypeError):
        weakref.ref(b)
    with pytest.raises(TypeError):
        _Booster.n_trees = 10
    with pytest.raises(TypeError):

        class Sub(_Booster):
            pass

    # No copy may silently fall back to the default settings.
    with pytest.raises(TypeError):
        copy.copy(b)
    assert repr(b) == before
