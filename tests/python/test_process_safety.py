# Nothing a caller does may abort or hang the interpreter: extreme pool
# widths, daemon threads at exit, many observed fits at once, forked children
# and exhausted memory. Each case runs in a process of its own, because a
# crash or a hang is the failure being looked for.
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import json, os, sys, threading, time
import numpy as np
import _quorvel
from _quorvel import _Booster

def data(n=2000, seed=0, p=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, p)).astype(np.float32)
    y = rng.poisson(np.exp(x[:, 0])).astype(np.float32)
    return x, y

def rss_mb():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE') / 2**20
"""


def start(code, *args):
    # A process group of its own, so that a hung run is ended with every
    # process it forked; not a session of its own: under the kernel's
    # per-session scheduling groups, parents in sessions of their own starve
    # each other's new threads for tens of seconds on a crowded CPU set.
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        process_group=0,
    )


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"hung for {timeout} s\nstdout: {out}\nstderr: {err[-3000:]}")
    assert proc.returncode == 0, f"exit status {proc.returncode}\nstdout: {out}\nstderr: {err[-3000:]}"
    return out.strip()


def run(code, timeout=120):
    return finish(start(code), timeout)


def test_pool_width_never_crashes_nor_takes_memory_in_proportion():
    # A width is an identity, not a thread count: far beyond the machine it
    # neither crashes nor reserves memory per requested thread.
    out = run(
        """
        x, y = data()
        base = rss_mb()
        ref = _Booster(n_trees=3, seed=1).fit(x, y).predict(x)
        for width in (10**6, 2**22, 2**23, 2**40):
            m = _Booster(n_trees=3, seed=1, n_jobs=width).fit(x, y)
            assert np.array_equal(m.predict(x, n_jobs=width), ref)
            m = _Booster(n_trees=3, seed=1, fit_pool_width=width).fit(x, y)
            assert np.array_equal(m.predict(x), ref)
        print(json.dumps({"growth_mb": rss_mb() - base}))
        """
    )
    assert json.loads(out)["growth_mb"] < 150


def test_repeated_fits_with_wide_per_fit_pools_release_them():
    out = run(
        """
        x, y = data(1000)
        b = _Booster(n_trees=2, fit_pool_width=100_000)
        for _ in range(5):
            b.fit(x, y)
        settled = rss_mb()
        for _ in range(30):
            b.fit(x, y)
        print(json.dumps({"growth_mb": rss_mb() - settled}))
        """
    )
    assert json.loads(out)["growth_mb"] < 40


@pytest.mark.parametrize(
    "work",
    [
        "m.predict(x)",
        "m.predict(x, n_jobs=3)",
        "_Booster(n_trees=50).fit(x, y)",
        "_Booster(n_trees=50, fit_pool_width=2).fit(x, y)",
        "_Booster(n_trees=50).fit(x, y, observer=lambda *a: time.sleep(0.001))",
        "_Booster(n_trees=50).fit(x, y, observer=lambda *a: m.predict(x[:100]) is None)",
    ],
)
def test_interpreter_exits_cleanly_while_a_daemon_thread_works(work):
    # At shutdown the interpreter ends a daemon thread that asks for the lock
    # back; that must end the thread, not the process. Several runs, since
    # the thread can be caught at different points of the call.
    code = f"""
        x, y = data(20000)
        m = _Booster(n_trees=20).fit(x, y)
        started = threading.Event()
        def loop():
            while True:
                {work}
                started.set()
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.02)
        """
    procs = [start(code) for _ in range(4)]
    for p in procs:
        finish(p, 120)


def test_concurrent_observed_fits_whose_observer_predicts_all_finish():
    # Each boosting loop waits for its observer; the observers need the pool
    # that runs serving calls without n_jobs. Far more fits than the machine
    # has threads must all complete.
    out = run(
        """
        x, y = data(3000)
        served = _Booster(n_trees=5).fit(x, y)
        done = []
        def observer(*event):
            served.predict(x[:500])
            return False
        def fit(i):
            m = _Booster(n_trees=8, seed=i).fit(x, y, observer=observer)
            done.append(m.n_trees > 0)
        threads = [threading.Thread(target=fit, args=(i,)) for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps({"fits": len(done), "ok": sum(done)}))
        """,
        timeout=180,
    )
    assert json.loads(out) == {"fits": 32, "ok": 32}


FORK_PARENT = """
children = int(sys.argv[1])
x, y = data(40000, p=6)
m = _Booster(n_trees=10).fit(x, y)
ref_trees = _Booster(n_trees=4, seed=5).fit(x[:20000], y[:20000]).n_trees
stop = threading.Event()
def serve():
    while not stop.is_set():
        m.predict(x)
        m.predict(x, n_jobs=2)
def fit():
    while not stop.is_set():
        _Booster(n_trees=3).fit(x, y)
busy = [threading.Thread(target=f) for f in (serve, fit)]
for t in busy:
    t.start()
counts = {"children": 0, "ok": 0, "hung": 0, "failed": 0}
running = {}
def child():
    fitted = _Booster(n_trees=4, seed=5).fit(x[:20000], y[:20000])
    same = fitted.n_trees == ref_trees
    try:
        fitted.predict(x)
        return 3
    except _quorvel.QuorvelValueError as e:
        if "inherited through fork" not in str(e):
            return 4
    sized = _Booster(n_trees=4, seed=5, n_jobs=2).fit(x[:20000], y[:20000])
    return 0 if same and sized.n_trees == fitted.n_trees else 5
def reap():
    for pid, since in list(running.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            del running[pid]
            counts["ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
        elif time.monotonic() - since > 20:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            del running[pid]
            counts["hung"] += 1
while counts["children"] < children:
    while len(running) >= 4:
        reap()
        time.sleep(0.001)
    pid = os.fork()
    if pid == 0:
        code = 9
        try:
            code = child()
        finally:
            os._exit(code)
    running[pid] = time.monotonic()
    counts["children"] += 1
while running:
    reap()
    time.sleep(0.005)
stop.set()
for t in busy:
    t.join()
print(json.dumps(counts))
"""


def test_forked_children_never_hang_on_inherited_pools():
    # Four parents fork at once while their own pools are busy; every child
    # fits (on its own thread), is refused serving calls, and exits.
    parents = [start(FORK_PARENT, "250") for _ in range(4)]
    totals = {"children": 0, "ok": 0, "hung": 0, "failed": 0}
    for p in parents:
        for k, v in json.loads(finish(p, 240)).items():
            totals[k] += v
    print("fork stress:", totals)
    assert totals == {"children": 1000, "ok": 1000, "hung": 0, "failed": 0}


def test_memory_exhaustion_raises_memory_error():
    # Under a tightening memory limit, a call either succeeds or raises
    # MemoryError (an Exception) with the failing allocation's text, whether
    # the conversion of the arguments or the engine ran out.
    out = run(
        """
        import resource
        x, y = data(4_000_000, p=4)
        # Every worker thread is started before the limit: the pool library
        # cannot survive failing to start one. Prediction holds little
        # beyond its output, so the warm-up stays small: the heap it leaves
        # free would otherwise hold a whole prediction under the limit.
        m = _Booster(n_trees=2).fit(x[:300_000], y[:300_000])
        for _ in range(3):
            m.predict(x[:200_000])
        # Its output (64 MB here) outgrows the smaller limits.
        xx = np.concatenate([x] * 4)
        with open('/proc/self/statm') as f:
            vm = int(f.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        shown = {"predict": [], "fit": []}
        for headroom in (4, 32, 128, 256):
            resource.setrlimit(resource.RLIMIT_AS, (vm + headroom * 2**20, resource.RLIM_INFINITY))
            for name, call in (("predict", lambda: m.predict(xx)), ("fit", lambda: _Booster(n_trees=2).fit(x, y))):
                try:
                    call()
                    shown[name].append("ok")
                except Exception as e:
                    shown[name].append(type(e).__name__ + ": " + str(e))
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(json.dumps(shown))
        """
    )
    shown = json.loads(out)
    failures = [t for texts in shown.values() for t in texts if t != "ok"]
    for text in failures:
        assert text.startswith("MemoryError: ") and text.endswith("allocation failed"), text
    assert any(t != "ok" for t in shown["predict"]), shown
    # The engine's own allocation failures are reached too, not only the copy.
    assert any(t.startswith("MemoryError: ") and "memory allocation" not in t for t in shown["fit"]), shown
