import pickle
import subprocess
import sys
import textwrap

import pytest

import _quorvel

EXPECTED_ALL_PREFIX = [
    "QuorvelError",
    "InvariantError",
    "ExactnessError",
    "SerializationError",
    "InternalError",
    "QuorvelValueError",
    "QuorvelTypeError",
]


def test_all_and_build_profile():
    names = _quorvel.__all__
    assert names[: len(EXPECTED_ALL_PREFIX)] == EXPECTED_ALL_PREFIX
    assert names[-1] == "BUILD_PROFILE"
    assert _quorvel.BUILD_PROFILE == "release"
    for name in names:
        assert hasattr(_quorvel, name)


@pytest.mark.parametrize(
    "name, bases, doc",
    [
        ("QuorvelError", (Exception,), "Base quorvel exception."),
        ("InvariantError", ("QuorvelError",), "A lossless decomposability invariant failed."),
        ("ExactnessError", ("QuorvelError",), "An exact-only operation was attempted on an approximate model."),
        ("SerializationError", ("QuorvelError",), "Model serialization or deserialization failed."),
        ("InternalError", ("QuorvelError",), "An internal quorvel implementation invariant failed."),
        ("QuorvelValueError", ("QuorvelError", ValueError), None),
        ("QuorvelTypeError", ("QuorvelError", TypeError), None),
    ],
)
def test_exception_classes(name, bases, doc):
    cls = getattr(_quorvel, name)
    resolved = tuple(getattr(_quorvel, b) if isinstance(b, str) else b for b in bases)
    assert cls.__bases__ == resolved
    assert cls.__name__ == name
    if doc is not None:
        assert cls.__doc__ == doc
    assert cls.__module__ == "_quorvel"
    err = cls("message")
    assert str(err) == "message"
    assert err.args == ("message",)
    # Pickled by reference, as multiprocessing sends an error back from a worker.
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is cls and back.args == ("message",)
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_dual_classes_mro_order():
    mro = _quorvel.QuorvelValueError.__mro__
    assert mro.index(_quorvel.QuorvelError) < mro.index(ValueError)
    mro = _quorvel.QuorvelTypeError.__mro__
    assert mro.index(_quorvel.QuorvelError) < mro.index(TypeError)


def test_reimport_gives_identical_classes():
    first = {name: getattr(_quorvel, name) for name in EXPECTED_ALL_PREFIX}
    del sys.modules["_quorvel"]
    import _quorvel as again

    try:
        for name, cls in first.items():
            assert getattr(again, name) is cls
    finally:
        sys.modules["_quorvel"] = _quorvel


def test_import_starts_no_thread():
    code = textwrap.dedent(
        """
        import os
        def threads():
            return len(os.listdir('/proc/self/task'))
        before = threads()
        import _quorvel
        assert threads() == before, (before, threads())
        print('ok')
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"
