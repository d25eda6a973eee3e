"""Settings groups that many entry points share: one spelling of their
parameters and defaults in every signature, and each value converted in
the slot its group stands in."""
import inspect

import numpy as np
import pytest

import _quorvel
from _quorvel import _Booster, _Model, _MultiClassModel

MEASURE = "ref_measure=None, laplace=1.0, measure_floor=0.001"


def text_signatures():
    for class_name in dir(_quorvel):
        cls = getattr(_quorvel, class_name)
        if not isinstance(cls, type):
            continue
        for name, member in vars(cls).items():
            sig = getattr(member, "__text_signature__", None)
            if sig:
                yield f"{class_name}.{name}", member, sig


def test_every_signature_reads_and_the_measure_keywords_read_alike():
    measured = []
    for name, member, sig in text_signatures():
        inspect.signature(member)  # every default is a Python literal
        if "ref_measure" in sig:
            measured.append(name)
            assert MEASURE in sig, name
    assert "_Model.explain" in measured and "_Booster.fit_multiclass_pruned" in measured


# The single-model prune keeps the engine's one-standard-error pick; the
# others pick the least deviance. Like-named argument records of different
# files must each show their own.
@pytest.mark.parametrize(
    "owner, name, se_rule",
    [
        (_Model, "prune_to_tables", 1.0),
        (_MultiClassModel, "prune_to_tables", 0.0),
        (_Booster, "fit_prune_folds", 0.0),
        (_Booster, "fit_prune_selection", 0.0),
        (_Booster, "fit_multiclass_pruned", 0.0),
    ],
)
def test_prune_defaults_belong_to_their_entry_point(owner, name, se_rule):
    params = inspect.signature(getattr(owner, name)).parameters
    assert params["se_rule"].default == se_rule
    assert params["lambda_boxes"].default == 0.0


X = np.zeros((4, 2), dtype=np.float32)
Y = np.zeros(4, dtype=np.float32)
FOLDS = np.array([0, 1, 0, 1], dtype=np.int64)
LABELS = ["a", "b", "c"]


@pytest.mark.parametrize(
    "call, cls, name",
    [
        # Positional: the measure group fills slots 10-12, se_rule follows it.
        (lambda b: b.fit_multiclass_pruned(X, Y, 3, LABELS, [0], *[None] * 5, 1.0, 0.001, "x"), TypeError, "se_rule"),
        (lambda b: b.fit_multiclass_pruned(X, Y, 3, LABELS, [0], *[None] * 4, 5), TypeError, "ref_measure"),
        (lambda b: b.fit_multiclass_pruned(X, Y, 3, LABELS, [0], laplace="1"), TypeError, "laplace"),
        (lambda b: b.fit_multiclass_pruned(X, Y, 3, LABELS, [0], sel_bags=2**16), OverflowError, "sel_bags"),
        (lambda b: b.fit_multiclass_pruned(X, Y, 3, LABELS, [0], drop_z="1"), TypeError, "drop_z"),
        (lambda b: b.fit_prune_selection(X, Y, FOLDS, 2, [], table_min_arity=256), OverflowError, "table_min_arity"),
        (lambda b: b.fit_prune_selection(X, Y, FOLDS, 2, [], prune_main_effects=1), TypeError, "prune_main_effects"),
        (lambda b: b.fit_prune_folds(X, Y, FOLDS, 2, lambda_tables=None), TypeError, "lambda_tables"),
    ],
)
def test_a_group_member_converts_in_its_own_slot(call, cls, name):
    with pytest.raises(cls) as info:
        call(_Booster())
    assert type(info.value) is cls
    assert info.value.__notes__ == [f"while processing '{name}'"]
