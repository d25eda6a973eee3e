#!/usr/bin/env python3
"""Wall time of every step of the main road, each against the fit of the same run.

Data sets (a Poisson frequency model with exposure each; 500 trees at
learning rate 0.05, the default interaction cap):

* beMTPL97 at depth 3 and at depth 6, read from ../shared/data relative to
  the repository root and skipped with a line saying so when absent. Rows
  whose id is 0 mod 5 are held out, rows whose id is 1 mod 5 are the prune's
  selection rows, the other 97,927 rows fit the trees; the five text factors
  are native categorical columns (`cat_x`).
* the generated 1,000,000 x 20 set of `bench_fit` at depth 6 (its 200,000
  held-out rows are the selection and held-out rows), written by the
  `bench_fit` binary (build with -DQUORVEL_BUILD_BENCH=ON); skipped with a
  line saying so when the binary is absent.

Steps: fit; `explain` on the fit rows; `tables` on the held-out rows;
`prune_to_tables` (default one-SE rule, and without it so that interaction
tables remain); `band` of the pruned model that keeps interaction tables;
`enforce_monotone` of it in a rising numeric factor; `apply_graduation` of it
with smoothed main-effect tables; the multiclass claim classes 0 / 1 / 2+
(claims clipped to 2): `fit_multiclass`, the lossless `to_tables` and
`band_tables`. Serving (`predict_raw` on every row, best of a few calls): a
table model with its categorical columns as labels and as codes
(`cat_codes`), the table model against the tree model it came from, and the
lossless multiclass tables against their multiclass tree model.

Every configuration runs in a fresh interpreter, because the module's default
pool (used by the steps that take no `n_jobs`) keeps the width of its first
use for the life of the process. Prints figures only; never asserts on time.

    .venv/bin/python bench/bench_main_road.py [--threads 8,1] [--depths 3,6] [--runs N] [--quick]
                                              [--skip-generated] [--skip-belgian] [--bench PATH]

Each step's ratio is over the fit it follows: the single-output steps over `fit`, the multiclass ones over
`fit_multiclass`. The last lines give every figure's range over the runs.
"""
from __future__ import annotations

import argparse
import csv
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
BELGIAN = REPO.parent / "shared" / "data" / "beMTPL97.csv.gz"
NUMERIC = ["ageph", "bm", "power", "agec", "long", "lat"]
FACTORS = ["coverage", "sex", "fuel", "use", "fleet"]
LABELS = ["0", "1", "2+"]
TREES, LEARNING_RATE = 500, 0.05
SERVE_REPEATS = 5


def load_average() -> str:
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


# ---------------------------------------------------------------- data

def belgian() -> dict:
    with gzip.open(BELGIAN, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    ids = np.array([int(r["id"]) for r in rows])
    x = np.array([[float(r[c]) if r[c] != "" else np.nan for c in NUMERIC] for r in rows], np.float32)
    return dict(ids=ids, x=x, cats=[np.array([r[c] for r in rows], dtype=object) for c in FACTORS],
                y=np.array([float(r["nclaims"]) for r in rows], np.float32),
                e=np.array([float(r["expo"]) for r in rows], np.float32),
                names=NUMERIC + FACTORS, rising=NUMERIC.index("bm"),
                held=ids % 5 == 0, select=ids % 5 == 1)


def generated(path: Path) -> dict:
    """The `bench_fit` data file: training rows fit, held-out rows select and are held out."""
    with open(path, "rb") as f:
        if f.read(8) != b"QVBENCH1":
            raise ValueError(f"{path} is not a benchmark data file")
        n_train, n_test, p = (int(v) for v in np.frombuffer(f.read(24), dtype="<u8"))
        parts = []
        for n in (n_train, n_test):
            x = np.frombuffer(f.read(4 * n * p), dtype="<f4").reshape(n, p)
            y = np.frombuffer(f.read(4 * n), dtype="<f4")
            e = np.frombuffer(f.read(4 * n), dtype="<f4")
            parts.append((x, y, e))
    test = np.r_[np.zeros(n_train, bool), np.ones(n_test, bool)]
    return dict(x=np.ascontiguousarray(np.vstack([parts[0][0], parts[1][0]])), cats=[],
                y=np.r_[parts[0][1], parts[1][1]], e=np.r_[parts[0][2], parts[1][2]],
                names=[f"x{j}" for j in range(p)], rising=0, held=test, select=test)


# ---------------------------------------------------------------- one configuration (worker process)

def emit(**record) -> None:
    print(json.dumps(record), flush=True)


def timed(name: str, fn):
    start = time.perf_counter()
    out = fn()
    emit(kind="step", name=name, seconds=time.perf_counter() - start)
    return out


def best_of(fn) -> float:
    best = float("inf")
    for _ in range(SERVE_REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def smoothed(values, shape):
    """A [1, 2, 1] / 4 moving average of a main-effect table (ends kept); wider tables as they are."""
    v = np.asarray(values, np.float64)
    if len(shape) != 1 or len(v) < 3:
        return list(v)
    out = v.copy()
    out[1:-1] = 0.25 * v[:-2] + 0.5 * v[1:-1] + 0.25 * v[2:]
    return list(out)


def run_config(config: dict) -> None:
    from _quorvel import _Booster

    threads, depth = config["threads"], config["depth"]
    d = belgian() if config["data"] == "beMTPL97" else generated(Path(config["path"]))
    x, y, e, cats = d["x"], d["y"], d["e"], d["cats"]
    held, select = d["held"], d["select"]
    fitting = ~held & ~select
    design = fitting | select

    def cat(rows):
        return [list(c[rows]) for c in cats] if cats else None

    all_rows = np.ones(len(y), bool)
    emit(kind="shape", fit_rows=int(fitting.sum()), design_rows=int(design.sum()), held_rows=int(held.sum()),
         features=x.shape[1] + len(cats), categorical=len(cats), serve_rows=len(y))
    booster = _Booster(objective="poisson", n_trees=TREES, learning_rate=LEARNING_RATE, max_depth=depth, seed=0,
                       n_jobs=threads)
    model = timed("fit", lambda: booster.fit(x[fitting], y[fitting], exposure=e[fitting], cat_x=cat(fitting),
                                             feature_names=d["names"]))
    timed("explain (fit rows)", lambda: model.explain(x[fitting], cat_x=cat(fitting)))
    timed("tables (held-out rows)", lambda: model.tables(x[held], cat_x=cat(held)))
    xd, yd, ed, cd = x[design], y[design], e[design], cat(design)
    wd = np.ones(len(yd), np.float32)
    sel_rows = [int(i) for i in np.flatnonzero(select[design])]
    timed("prune_to_tables", lambda: model.prune_to_tables(xd, yd, wd, sel_rows, exposure=ed, cat_x=cd))
    tm, _ = timed("prune_to_tables se_rule=0",
                  lambda: model.prune_to_tables(xd, yd, wd, sel_rows, exposure=ed, cat_x=cd, se_rule=0.0))
    census = tm.deployed_census()
    emit(kind="note", text=f"pruned model (se_rule=0): tables by order {census['tables']}, cells {census['cells']}")
    raw = tm.predict_raw(xd, cat_x=cd).astype(np.float64)
    mass = ed.astype(np.float64)
    h = mass * np.exp(raw)
    timed("band", lambda: tm.band(xd, h, mass, raw, 0.05, cat_x=cd, n_jobs=threads))
    signs = [0] * tm.n_features
    signs[d["rising"]] = 1
    timed(f"enforce_monotone ({d['names'][d['rising']]} rising)",
          lambda: tm.enforce_monotone(xd, h, signs, yd, wd, exposure=ed, cat_x=cd, n_jobs=threads))
    updates = [(t, smoothed(v, shape)) for t, _, shape, v, _, _ in tm.graduation_tables()]
    timed(f"apply_graduation ({len(updates)} tables)",
          lambda: tm.apply_graduation(xd, yd, wd, updates, exposure=ed, cat_x=cd, n_jobs=threads))

    # Claim classes: exposure is a feature (a softmax fit takes no offset).
    xm = np.ascontiguousarray(np.column_stack([x, e]).astype(np.float32))
    ym = np.minimum(y, 2).astype(np.float32)
    wm = np.ones(int(fitting.sum()), np.float32)
    mc_booster = _Booster(n_trees=TREES, learning_rate=LEARNING_RATE, max_depth=depth, seed=0, n_jobs=threads)
    mc = timed("fit_multiclass (0 / 1 / 2+)", lambda: mc_booster.fit_multiclass(
        xm[fitting], ym[fitting], 3, LABELS, cat_x=cat(fitting)))
    mc_tables = timed("to_tables (multiclass, lossless)", lambda: mc.to_tables(xm[fitting], wm, cat_x=cat(fitting)))
    timed("band_tables (multiclass)",
          lambda: mc.band_tables(mc_tables, xm[fitting], ym[fitting], wm, 0.75, 0.001, cat_x=cat(fitting)))

    # Serving every row, after a first call that builds each model's serving cache.
    xs, cs = x, cat(all_rows)
    pairs = []
    if cats:
        codes = []
        for c in cats:
            distinct = sorted(set(c))
            index = {v: i for i, v in enumerate(distinct)}
            codes.append((np.array([index[v] for v in c], np.uint32), distinct))
        pairs.append(("table model: codes / labels", lambda: tm.predict_raw(xs, cat_codes=codes, n_jobs=threads),
                      lambda: tm.predict_raw(xs, cat_x=cs, n_jobs=threads)))
    pairs.append(("tree model / table model", lambda: model.predict_raw(xs, cat_x=cs, n_jobs=threads),
                  lambda: tm.predict_raw(xs, cat_x=cs, n_jobs=threads)))
    pairs.append(("multiclass trees / lossless tables", lambda: mc.predict_raw(xm, cat_x=cs, n_jobs=threads),
                  lambda: mc_tables.predict_raw(xm, cat_x=cs, n_jobs=threads)))
    for name, first, second in pairs:
        first()
        second()
        emit(kind="serve", name=name, first=best_of(first), second=best_of(second))


# ---------------------------------------------------------------- driver

def print_config(title: str, lines, summary: dict) -> None:
    """Prints one configuration's figures; a step's ratio is over the fit it follows (the multiclass steps over
    `fit_multiclass`). Each ratio is also kept in `summary` for the table of ranges at the end."""
    print(f"\n{title}; load average {load_average()}", flush=True)
    fit = None
    header = False
    figures = summary.setdefault(title, {})
    for line in lines:
        try:
            r = json.loads(line)
        except json.JSONDecodeError:
            print(f"  | {line.rstrip()}", flush=True)
            continue
        if r["kind"] == "shape":
            print(f"  {r['fit_rows']} fit rows, {r['design_rows']} fit + selection rows, {r['held_rows']} held-out "
                  f"rows; {r['features']} features ({r['categorical']} categorical); serving {r['serve_rows']} rows",
                  flush=True)
        elif r["kind"] == "note":
            print(f"  {r['text']}", flush=True)
        elif r["kind"] == "step":
            if not header:
                print(f"  {'step':40} {'seconds':>9} {'/ fit':>8}")
                header = True
            if r["name"].startswith("fit"):
                fit = r["seconds"]
            print(f"  {r['name']:40} {r['seconds']:9.3f} {r['seconds'] / fit:8.3f}", flush=True)
            figures.setdefault(r["name"], []).append(r["seconds"] if r["name"].startswith("fit") else r["seconds"] / fit)
        elif r["kind"] == "serve":
            a, b = r["name"].split(": ")[-1].split(" / ")
            prefix = r["name"].split(": ")[0] + ": " if ": " in r["name"] else ""
            print(f"  serve {prefix}{a} {1e3 * r['first']:.1f} ms, {b} {1e3 * r['second']:.1f} ms, "
                  f"{b} / {a} {r['second'] / r['first']:.3f}", flush=True)
            figures.setdefault(f"serve {prefix}{b} / {a}", []).append(r["second"] / r["first"])


def print_summary(summary: dict) -> None:
    """Each figure as its range over the runs: seconds for the fits, ratios for everything else."""
    print("\n==== ranges over the runs (fits in seconds; every other step over the fit it follows)", flush=True)
    for title, figures in summary.items():
        print(f"\n{title}")
        for name, values in figures.items():
            low, high = min(values), max(values)
            print(f"  {name:58} {low:8.3f} - {high:.3f}" if len(values) > 1 else f"  {name:58} {low:8.3f}")


def run_worker(config: dict, title: str, summary: dict) -> int:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", json.dumps(config)]
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) as proc:
        print_config(title, proc.stdout, summary)
        rc = proc.wait()
    if rc != 0:
        print(f"  (exited with status {rc})", flush=True)
    return rc


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--threads", default="8,1", help="comma-separated n_jobs values")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--depths", default="3,6", help="comma-separated tree depths on beMTPL97")
    ap.add_argument("--quick", action="store_true", help="beMTPL97 at depth 3 on the first thread count only")
    ap.add_argument("--bench", help="the bench_fit binary that writes the generated set "
                    "(default: build/rel/bench_fit or build/bench_fit)")
    ap.add_argument("--skip-generated", action="store_true")
    ap.add_argument("--skip-belgian", action="store_true")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        run_config(json.loads(args.worker))
        return 0
    threads = [int(t) for t in args.threads.split(",")]
    depths = [int(t) for t in args.depths.split(",")]
    configs = []
    if args.skip_belgian:
        pass
    elif BELGIAN.exists():
        configs += [dict(data="beMTPL97", depth=depth) for depth in ((3,) if args.quick else depths)]
    else:
        print(f"beMTPL97: {BELGIAN} not found, skipped")
    if args.quick:
        threads = threads[:1]
    with tempfile.TemporaryDirectory() as tmp:
        if not (args.quick or args.skip_generated):
            candidates = [Path(args.bench)] if args.bench else [REPO / "build" / "rel" / "bench_fit",
                                                                 REPO / "build" / "bench_fit"]
            bench = next((c for c in candidates if c.exists()), candidates[0])
            if bench.exists():
                path = Path(tmp) / "generated.bin"
                subprocess.run([str(bench), "--write-data", str(path)], check=True, capture_output=True)
                configs.append(dict(data="generated 1M x 20", depth=6, path=str(path)))
            else:
                print(f"generated 1M x 20: {bench} not found (build with -DQUORVEL_BUILD_BENCH=ON), skipped")
        if not configs:
            print("nothing to run")
            return 0
        status = 0
        summary = {}
        for run in range(args.runs):
            print(f"\n==== run {run + 1} of {args.runs}; {TREES} trees, learning rate {LEARNING_RATE}", flush=True)
            for config in configs:
                for n in threads:
                    job = dict(config, threads=n)
                    title = f"{job['data']}, depth {job['depth']}, n_jobs {n}"
                    status |= run_worker(job, title, summary)
        print_summary(summary)
    return status


if __name__ == "__main__":
    sys.exit(main())
