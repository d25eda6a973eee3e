import os

import pytest

from _quorvel import QuorvelValueError
from portfolios import BELGIAN, belgian, generated_frequency


def _run_in_forked_child(fn):
    """Runs fn() in a forked child; returns "served", the text of a
    QuorvelValueError, or the repr of any other exception."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            fn()
            msg = b"served"
        except QuorvelValueError as e:
            msg = str(e).encode()
        except BaseException as e:  # noqa: BLE001
            msg = repr(e).encode()
        os.write(w, msg)
        os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    with os.fdopen(r, "rb") as f:
        return f.read().decode()


@pytest.fixture
def in_forked_child():
    return _run_in_forked_child


@pytest.fixture(scope="session", params=["generated", "beMTPL97"])
def frequency_portfolio(request):
    """A motor portfolio as a claim-frequency task: the generated one, which
    every checkout has, and beMTPL97 where ../shared/data exists."""
    if request.param == "generated":
        return generated_frequency()
    if not BELGIAN.exists():
        pytest.skip("portfolio data folder absent")
    return belgian()
