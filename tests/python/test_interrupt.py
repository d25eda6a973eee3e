"""Ctrl-C during a long call: every member that can run for seconds raises
KeyboardInterrupt soon after SIGINT, leaves no thread behind, and a call
made after it returns what it returned before.

All members run in one child process (a hang is then a failure, not a stuck
suite). For each, the child first calls it on a small design, then starts it
on a large one and the parent sends a real SIGINT half a second later; the
child reports when the KeyboardInterrupt reached it and calls the member on
the small design again."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

CHILD = textwrap.dedent(
    r"""
    import json, os, signal, sys, time
    import numpy as np
    from _quorvel import _Booster

    signal.signal(signal.SIGINT, signal.default_int_handler)
    LABELS = ["a", "b", "c"]
    BIG = int(sys.argv[1])


    def design(n, seed):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(n, 6)).astype(np.float32)
        e = rng.uniform(0.3, 1.0, n).astype(np.float32)
        eta = (0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.4 * x[:, 0] * x[:, 1] + 0.3 * x[:, 1] * x[:, 2] * x[:, 3]
               + 0.2 * x[:, 4] * x[:, 5])
        y = rng.poisson(e * np.exp(eta)).astype(np.float32)
        logits = np.c_[x[:, 0], -x[:, 0] + 0.8 * x[:, 1] * x[:, 2], np.zeros(n)]
        p = np.exp(logits)
        p /= p.sum(1, keepdims=True)
        c = (rng.uniform(size=(n, 1)) > p.cumsum(1)).sum(1).astype(np.float32)
        district = list(rng.choice([f"d{k:02d}" for k in range(40)], n))
        return dict(x=x, y=y, e=e, w=np.ones(n, np.float32), c=c, c32=c.astype(np.uint32),
                    sel=list(range(0, n, 3)), fold_of=(np.arange(n) % 3).astype(np.int64), district=district)


    SMALL, LARGE = design(3000, 1), design(BIG, 2)
    # Members whose work is a few passes over the rows get four times as many.
    HUGE = {k: np.tile(LARGE[k], 4) for k in ("y", "e", "w")}
    HUGE["x"] = np.tile(LARGE["x"], (4, 1))
    poisson = _Booster(objective="poisson", n_trees=200, learning_rate=0.1, max_depth=3, seed=1,
                       validation_fraction=None)
    softmax = _Booster(n_trees=30, learning_rate=0.2, max_depth=3, seed=1, validation_fraction=None)
    s = SMALL
    model = poisson.fit(s["x"], s["y"], exposure=s["e"])
    tm, _ = model.prune_to_tables(s["x"], s["y"], s["w"], s["sel"], exposure=s["e"])
    # The monotone repair's work grows with the tables of the constrained
    # features, not with the rows: a richer model for it.
    rich = _Booster(objective="poisson", n_trees=300, learning_rate=0.1, max_depth=3, seed=2,
                    validation_fraction=None).fit(s["x"], s["y"], exposure=s["e"])
    rich_tm, _ = rich.prune_to_tables(s["x"], s["y"], s["w"], s["sel"], exposure=s["e"])
    mc = softmax.fit_multiclass(s["x"], s["c"], 3, LABELS)
    mctm = mc.to_tables(s["x"], s["w"])
    supports = model.table_supports(s["x"])
    keep = [u for u in supports if len(u) <= 2]
    mc_keep = [u for u, _ in mc.mc_supports(s["x"])]
    updates = [(t, list(np.asarray(v) * 0.9)) for t, _, _, v, _, _ in tm.graduation_tables()]
    mc_updates = [(k, t, list(np.asarray(v) * 0.9)) for k, per in enumerate(mctm.graduation_tables())
                  for t, _, _, v, _, _ in per]
    # The small design constrains one feature of few tables.
    SMALL["signs"], LARGE["signs"] = [0, 0, 0, 0, 0, 1], [1, -1, 1, -1, 1, -1]
    for d in (SMALL, LARGE):
        d["target"] = tm.predict_raw(d["x"]).astype(np.float64)
        d["mass"] = d["e"].astype(np.float64)
        d["h"] = d["mass"] * np.exp(d["target"])
    slow = dict(objective="poisson", n_trees=100, learning_rate=0.05, max_depth=3, seed=1,
                validation_fraction=None)
    # Deep trees of up to eight features: with sparse tables their cells run
    # into the billions, walked whatever the rows.
    deep = _Booster(n_trees=60, max_depth=8, max_interaction_order=8, learning_rate=0.3, seed=1,
                    validation_fraction=None).fit(s["x"], s["y"])

    MEMBERS = {
        # The ordered encodings of a categorical column, one permutation at a
        # time (about half a second each on the large design).
        "_Booster.fit": lambda d: _Booster(n_trees=2, max_depth=3, seed=1, cat_leakage="ordered",
                                           cat_n_perms=1 if d is SMALL else 100).fit(
            d["x"], d["y"], cat_x=[d["district"]]),
        "_Model.prune_to_tables": lambda d: model.prune_to_tables(d["x"], d["y"], d["w"], d["sel"], exposure=d["e"]),
        "_Model.explain": lambda d: model.explain(d["x"]),
        "_Model.explain (sparse tables)":
            lambda d: (deep if d is LARGE else model).explain(d["x"], overflow="sparse"),
        "_Model.apply_keepset": lambda d: model.apply_keepset(d["x"], d["y"], d["w"], keep, exposure=d["e"]),
        "_TableModel.band": lambda d: tm.band(d["x"], d["h"], d["mass"], d["target"], 0.05),
        "_TableModel.enforce_monotone":
            lambda d: rich_tm.enforce_monotone(d["x"], d["h"], d["signs"], d["y"], d["w"], exposure=d["e"]),
        "_TableModel.apply_graduation":
            lambda d: tm.apply_graduation(d["x"], d["y"], d["w"], updates, exposure=d["e"]),
        "_TableModel.apply_high_order_graduation":
            lambda d: tm.apply_high_order_graduation(d["x"], d["y"], d["w"], [], 0.25, exposure=d["e"]),
        "_MultiClassModel.prune_to_tables": lambda d: mc.prune_to_tables(d["x"], d["c32"], d["w"], d["sel"]),
        "_MultiClassModel.band_tables": lambda d: mc.band_tables(mctm, d["x"], d["c"], d["w"], 0.75, 0.002),
        "_MultiClassModel.mc_apply_keepset": lambda d: mc.mc_apply_keepset(d["x"], d["c"], d["w"], mc_keep),
        "_MultiClassTableModel.apply_graduation": lambda d: mctm.apply_graduation(d["x"], d["c"], d["w"], mc_updates),
        "_MultiClassTableModel.effect_contributions": lambda d: mctm.effect_contributions(d["x"]),
        # Rating tables re-centred on the rows, then re-projected on their
        # joint cell measure.
        "_TableModel.tables": lambda d: tm.tables(d["x"], ref_measure="joint", exposure=d["e"]),
        "_MultiClassTableModel.tables": lambda d: mctm.tables(d["x"], ref_measure="joint", exposure=d["e"]),
        "_Booster.fit_prune_folds":
            lambda d: _Booster(**slow).fit_prune_folds(d["x"], d["y"], d["fold_of"], 3, exposure=d["e"]),
        "_Booster.fit_prune_selection": lambda d: _Booster(**slow).fit_prune_selection(
            d["x"], d["y"], d["fold_of"], 3, supports, exposure=d["e"]),
        "_Booster.fit_multiclass_pruned": lambda d: _Booster(n_trees=100, learning_rate=0.05, max_depth=3, seed=1,
                                                             validation_fraction=None).fit_multiclass_pruned(
            d["x"], d["c"], 3, LABELS, d["sel"]),
    }
    # Members that run the same engine job as one above, for a look by hand.
    EXTRA = {
        "_Model.tables": lambda d: model.tables(d["x"]),
        "_MultiClassModel.tables": lambda d: mc.tables(d["x"]),
    }
    MEMBERS_BY_NAME = {**MEMBERS, **EXTRA}
    ON_HUGE = {"_Model.apply_keepset", "_TableModel.apply_graduation", "_TableModel.apply_high_order_graduation",
               "_TableModel.tables", "_MultiClassTableModel.tables"}


    def large(name):
        return HUGE if name in ON_HUGE else LARGE


    def plain(v):
        # Results as comparable values: documents as bytes, arrays as bytes.
        if isinstance(v, (tuple, list)):
            return [plain(i) for i in v]
        if hasattr(v, "to_bytes"):
            return v.to_bytes()
        if hasattr(v, "sobol"):  # a table bank
            return [v.f0, v.n_tables, v.sobol()]
        if isinstance(v, np.ndarray):
            return v.tobytes()
        return v


    def threads():
        return len(os.listdir("/proc/self/task"))


    def settled_threads():
        # The pool's workers start on demand and one by one: on a loaded host a
        # short parallel call can end before the last of them has started. And
        # a job thread just joined can still be listed for a moment after. Keep
        # the default pool busy until the count has held still, and take that.
        last, still, start = threads(), 0, time.monotonic()
        while still < 8 and time.monotonic() - start < 30:
            model.predict(LARGE["x"])
            now = threads()
            last, still = now, (still + 1 if now == last else 0)
        return last


    names = sys.argv[3:] or list(MEMBERS)
    if sys.argv[2] == "time":  # uninterrupted durations on the large design
        for name in names:
            t = time.monotonic()
            MEMBERS_BY_NAME[name](large(name))
            print(json.dumps({"name": name, "seconds": time.monotonic() - t}), flush=True)
        sys.exit(0)

    before = {name: plain(MEMBERS_BY_NAME[name](SMALL)) for name in names}
    threads_before = settled_threads()  # every worker of the default pool started
    for name in names:
        print("go " + name, flush=True)
        try:
            MEMBERS_BY_NAME[name](large(name))
            outcome = "finished"
            time.sleep(10)  # the signal is still to come
        except KeyboardInterrupt:
            outcome = "interrupted"
        caught = time.monotonic()
        same = plain(MEMBERS_BY_NAME[name](SMALL)) == before[name]
        print(json.dumps({"name": name, "outcome": outcome, "caught": caught, "same": same}), flush=True)
    # Counted the same way after: a pool worker that starts late on a loaded
    # host is not taken for a thread left behind, which still shows.
    print(json.dumps({"threads": [threads_before, settled_threads()]}), flush=True)
    """
)

# Rows of the large design: every member then runs for seconds (most for
# many), long past the signal.
BIG_ROWS = 1_000_000


def run_child(mode, *names, big=BIG_ROWS):
    return subprocess.Popen([sys.executable, "-c", CHILD, str(big), mode, *names], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def interrupt_each(*names):
    """Runs the child in interrupt mode: the report line of every member (with
    its latency, from the signal to the KeyboardInterrupt), the thread counts
    before and after, and the child's exit status and stderr."""
    child = run_child("interrupt", *names)
    # A hung child is ended, with whatever it started: its output ends and
    # its status is not 0.
    watchdog = threading.Timer(600, os.killpg, (child.pid, signal.SIGKILL))
    watchdog.start()
    results, threads = [], None
    try:
        for line in child.stdout:
            if line.startswith("go "):
                time.sleep(0.5)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                reply = child.stdout.readline()
                if not reply:  # the child died: its status and stderr tell
                    break
                result = json.loads(reply)
                result["latency"] = result["caught"] - sent
                results.append(result)
            else:
                threads = json.loads(line)["threads"]
        child.wait(timeout=60)
    finally:
        watchdog.cancel()
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        err = child.stderr.read()
        child.wait()
    return results, threads, child.returncode, err


def test_ctrl_c_stops_every_long_member():
    results, threads, status, err = interrupt_each()
    assert status == 0, err[-3000:]
    failures = [r["name"] for r in results if r["outcome"] != "interrupted" or not r["same"]]
    slow = {r["name"]: round(r["latency"], 2) for r in results if r["latency"] >= 3.0}
    assert not failures and not slow, (failures, slow)
    assert threads[0] == threads[1]


if __name__ == "__main__":
    # Uninterrupted durations and Ctrl-C latencies, for a look by hand:
    # python tests/python/test_interrupt.py [member ...]
    timing = run_child("time", *sys.argv[1:])
    seconds = {json.loads(line)["name"]: json.loads(line)["seconds"] for line in timing.stdout}
    print(timing.stderr.read()[-3000:])
    results, threads, status, err = interrupt_each(*sys.argv[1:])
    for r in results:
        print(f"{r['name']:45} {seconds.get(r['name'], float('nan')):7.2f} s  {r['latency']:6.2f} s  "
              f"{r['outcome']} same={r['same']}")
    print("threads", threads, "status", status, err[-3000:])
