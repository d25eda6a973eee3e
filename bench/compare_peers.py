#!/usr/bin/env python3
"""Fit time, held-out deviance and training-row calibration of quorvel against CatBoost, LightGBM and XGBoost.

Two data sets, one Poisson frequency model with a log-exposure offset each:

* the generated data of ``bench_fit`` (1,000,000 training rows x 20 numeric
  features, 200,000 held-out rows), written once by the C++ benchmark;
* the Belgian motor portfolio ``beMTPL97`` (``nclaims`` with offset
  log(``expo``)), read from ../shared/data relative to the repository root
  and skipped when absent. Text factors become integer codes (sorted
  labels), the same columns for every library; rows are split 80/20 with a
  fixed seed.

Every library fits 500 trees of depth 6 over 254 bins at learning rate 0.05
with L2 leaf penalty 1 and the Poisson leaf-step cap 0.7 where it has one, no
row subsampling, on all threads and on one thread, and every library starts
from the same intercept, ln(Σy / Σexposure) of the training rows, added to its
offsets (quorvel fits that intercept itself). Our side runs the ``bench_fit``
binary on the same data file. Fit times include each library's own binning of
the training data. Each table gives the ratio ours/peer of fit times measured
in the same run, and the load average of the machine when the table started.

On beMTPL97 a last table gives every library's calibration on its own training
rows (served total / observed claim total) from the all-threads fits, and, when
the ``_quorvel`` module is importable, quorvel with the five text factors as
native categorical columns.

The script installs nothing. The peers are optional benchmark dependencies
(``pip install lightgbm xgboost-cpu catboost`` into the project environment);
a peer that does not import is skipped with a line saying so.

    python3 bench/compare_peers.py [--bench build/rel/bench_fit] [--runs 3] [--threads all,1]
"""
from __future__ import annotations

import argparse
import csv
import gzip
import importlib
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[1]
BELGIAN = REPO.parent / "shared" / "data" / "beMTPL97.csv.gz"
# (import name, what to pip-install for it)
PEERS = [("catboost", "catboost"), ("lightgbm", "lightgbm"), ("xgboost", "xgboost-cpu")]
FACTORS = ["coverage", "sex", "fuel", "use", "fleet"]


def import_peers(wanted: set[str]) -> dict:
    """The peers importable in this interpreter; the others are named and skipped."""
    found = {}
    for module, pip_name in PEERS:
        if module not in wanted:
            continue
        try:
            found[module] = importlib.import_module(module)
        except ImportError as e:
            print(f"[peers] {module}: not importable ({e}); skipped. Install it with: "
                  f"{sys.executable} -m pip install {pip_name}", flush=True)
    return found


def load_average() -> str:
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


# ---------------------------------------------------------------- data files

def read_qvbench(path: Path) -> dict:
    with open(path, "rb") as f:
        if f.read(8) != b"QVBENCH1":
            raise ValueError(f"{path} is not a benchmark data file")
        n_train, n_test, p = (int(v) for v in np.frombuffer(f.read(24), dtype="<u8"))
        out = {}
        for part, n in (("train", n_train), ("test", n_test)):
            x = np.frombuffer(f.read(4 * n * p), dtype="<f4").reshape(n, p)
            y = np.frombuffer(f.read(4 * n), dtype="<f4")
            e = np.frombuffer(f.read(4 * n), dtype="<f4")
            out[part] = (x, y, e)
    return out


def write_qvbench(path: Path, data: dict) -> None:
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    with open(path, "wb") as f:
        f.write(b"QVBENCH1")
        f.write(np.array([len(ytr), len(yte), xtr.shape[1]], dtype="<u8").tobytes())
        for x, y, e in ((xtr, ytr, etr), (xte, yte, ete)):
            f.write(np.ascontiguousarray(x, dtype="<f4").tobytes())
            f.write(np.ascontiguousarray(y, dtype="<f4").tobytes())
            f.write(np.ascontiguousarray(e, dtype="<f4").tobytes())


def load_belgian(path: Path) -> dict:
    numeric = ["ageph", "bm", "power", "agec", "postcode", "long", "lat"]
    with gzip.open(path, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    cols = []
    for name in numeric:
        cols.append(np.array([float(r[name]) if r[name] != "" else np.nan for r in rows], dtype=np.float32))
    labels = [[r[name] for r in rows] for name in FACTORS]
    for column in labels:
        code = {lab: float(i) for i, lab in enumerate(sorted({v for v in column if v != ""}))}
        cols.append(np.array([code.get(v, np.nan) for v in column], dtype=np.float32))
    x = np.column_stack(cols).astype(np.float32)
    y = np.array([float(r["nclaims"]) for r in rows], dtype=np.float32)
    e = np.array([float(r["expo"]) for r in rows], dtype=np.float32)
    test = np.random.default_rng(2026).random(len(y)) < 0.2
    out = {"train": (x[~test], y[~test], e[~test]), "test": (x[test], y[test], e[test])}
    # The text factors as labels, for the native categorical fit.
    out["labels"] = {part: [list(np.asarray(c, dtype=object)[mask]) for c in labels]
                     for part, mask in (("train", ~test), ("test", test))}
    out["n_numeric"] = len(numeric)
    return out


def start_offsets(data: dict) -> tuple[np.ndarray, np.ndarray]:
    """Training and held-out offsets: log exposure plus the shared intercept."""
    _, ytr, etr = data["train"]
    _, _, ete = data["test"]
    init = np.log(np.sum(ytr, dtype=np.float64) / np.sum(etr, dtype=np.float64))
    return np.log(etr.astype(np.float64)) + init, np.log(ete.astype(np.float64)) + init


def poisson_deviance(y: np.ndarray, mu: np.ndarray) -> float:
    y = y.astype(np.float64)
    mu = mu.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y > 0, y * np.log(y / mu), 0.0)
    return float(np.mean(2.0 * (t - (y - mu))))


def train_ratio(y: np.ndarray, mu: np.ndarray) -> float:
    """Served total over observed total on the training rows."""
    return float(np.sum(mu, dtype=np.float64) / np.sum(y, dtype=np.float64))


# ---------------------------------------------------------------- fitters
# Each returns (fit seconds, held-out deviance, training-row served/observed).

def fit_ours(bench: Path, path: Path, s: dict) -> tuple[float, float, float]:
    cmd = [str(bench), "--data", str(path), "--threads", str(s["threads"]), "--trees", str(s["trees"]),
           "--depth", str(s["depth"]), "--lr", str(s["lr"]), "--bins", str(s["bins"])]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT .*bin_seconds=(\S+) fit_seconds=(\S+) .*test_deviance=(\S+) train_ratio=(\S+)", out)
    if not m:
        raise RuntimeError(f"unexpected bench_fit output:\n{out}")
    return float(m.group(1)) + float(m.group(2)), float(m.group(3)), float(m.group(4))


def fit_lightgbm(lgb, data: dict, s: dict) -> tuple[float, float, float]:
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    otr, ote = start_offsets(data)
    params = dict(objective="poisson", learning_rate=s["lr"], max_depth=s["depth"], num_leaves=2 ** s["depth"],
                  max_bin=s["bins"], lambda_l2=1.0, poisson_max_delta_step=0.7, num_threads=s["threads"],
                  seed=0, verbose=-1)
    t0 = time.perf_counter()
    ds = lgb.Dataset(xtr, ytr, init_score=otr, params={"max_bin": s["bins"], "verbose": -1})
    booster = lgb.train(params, ds, num_boost_round=s["trees"])
    t = time.perf_counter() - t0
    mu = np.exp(booster.predict(xte, raw_score=True) + ote)
    mu_tr = np.exp(booster.predict(xtr, raw_score=True) + otr)
    return t, poisson_deviance(yte, mu), train_ratio(ytr, mu_tr)


def fit_xgboost(xgb, data: dict, s: dict) -> tuple[float, float, float]:
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    otr, ote = start_offsets(data)
    params = dict(objective="count:poisson", tree_method="hist", max_depth=s["depth"], eta=s["lr"],
                  max_bin=s["bins"], reg_lambda=1.0, max_delta_step=0.7, nthread=s["threads"], seed=0)
    t0 = time.perf_counter()
    dtr = xgb.QuantileDMatrix(xtr, ytr, base_margin=otr, max_bin=s["bins"], nthread=s["threads"])
    booster = xgb.train(params, dtr, num_boost_round=s["trees"])
    t = time.perf_counter() - t0
    mu = booster.predict(xgb.DMatrix(xte, base_margin=ote, nthread=s["threads"]))
    mu_tr = booster.predict(xgb.DMatrix(xtr, base_margin=otr, nthread=s["threads"]))
    return t, poisson_deviance(yte, mu), train_ratio(ytr, mu_tr)


def fit_catboost(cb, data: dict, s: dict) -> tuple[float, float, float]:
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    otr, ote = start_offsets(data)
    model = cb.CatBoostRegressor(loss_function="Poisson", iterations=s["trees"], depth=s["depth"],
                                 learning_rate=s["lr"], border_count=s["bins"], l2_leaf_reg=1.0,
                                 bootstrap_type="No", random_strength=0.0, thread_count=s["threads"],
                                 random_seed=0, verbose=False, allow_writing_files=False)
    t0 = time.perf_counter()
    model.fit(cb.Pool(xtr, ytr, baseline=otr))
    t = time.perf_counter() - t0
    raw = model.predict(xte, prediction_type="RawFormulaVal") + ote
    raw_tr = model.predict(xtr, prediction_type="RawFormulaVal") + otr
    return t, poisson_deviance(yte, np.exp(raw)), train_ratio(ytr, np.exp(raw_tr))


def fit_ours_categorical(qv, data: dict, s: dict) -> tuple[float, float, float]:
    """quorvel through its Python fit, the text factors as native categorical columns."""
    n_num = data["n_numeric"]
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    booster = qv._Booster(objective="poisson", n_trees=s["trees"], learning_rate=s["lr"], max_depth=s["depth"],
                          max_interaction_order=s["depth"], max_bin=s["bins"], n_jobs=s["threads"], seed=0)
    t0 = time.perf_counter()
    model = booster.fit(np.ascontiguousarray(xtr[:, :n_num]), ytr, exposure=etr, cat_x=data["labels"]["train"])
    t = time.perf_counter() - t0
    mu = model.predict(np.ascontiguousarray(xte[:, :n_num]), cat_x=data["labels"]["test"]) * ete
    mu_tr = model.predict(np.ascontiguousarray(xtr[:, :n_num]), cat_x=data["labels"]["train"]) * etr
    return t, poisson_deviance(yte, mu), train_ratio(ytr, mu_tr)


FITTERS = {"catboost": fit_catboost, "lightgbm": fit_lightgbm, "xgboost": fit_xgboost}


def compare(name: str, path: Path, data: dict, peers: dict, bench: Path, s: dict) -> dict:
    """One table: every library at one thread count. Returns the training-row ratios."""
    n_tr, n_te = len(data["train"][1]), len(data["test"][1])
    print(f"\n{name}: {n_tr} train rows x {data['train'][0].shape[1]} features, {n_te} held-out rows; "
          f"{s['trees']} trees, depth {s['depth']}, {s['bins']} bins, lr {s['lr']}, {s['threads']} threads; "
          f"load average {load_average()}", flush=True)
    ratios = {}
    t_ours, d_ours, ratios["quorvel"] = fit_ours(bench, path, s)
    print(f"  {'library':10} {'fit s':>8} {'held-out dev':>13} {'ours/peer time':>15}")
    print(f"  {'quorvel':10} {t_ours:8.2f} {d_ours:13.6f} {'':>15}", flush=True)
    for module, mod in peers.items():
        try:
            t, d, ratios[module] = FITTERS[module](mod, data, s)
        except Exception as e:  # a failing peer is reported, not fatal
            print(f"  {module:10} failed: {e}")
            continue
        print(f"  {module:10} {t:8.2f} {d:13.6f} {t_ours / t:15.2f}", flush=True)
    return ratios


def calibration_table(data: dict, ratios: dict, s: dict) -> None:
    print(f"\nbeMTPL97 training-row calibration (served total / observed total), {s['threads']} threads:")
    for lib, r in ratios.items():
        print(f"  {lib:22} {r:.5f}")
    try:
        qv = importlib.import_module("_quorvel")
    except ImportError as e:
        print(f"  quorvel (cat_x): _quorvel not importable ({e}); skipped")
        return
    t, d, r = fit_ours_categorical(qv, data, s)
    print(f"  {'quorvel (cat_x)':22} {r:.5f}   (fit {t:.2f} s, held-out dev {d:.6f})", flush=True)


def thread_counts(text: str) -> list[int]:
    return [os.cpu_count() or 1 if t.strip() == "all" else int(t) for t in text.split(",")]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", default=str(REPO / "build" / "rel" / "bench_fit"))
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--lr", type=float, default=0.05)
    ap.add_argument("--bins", type=int, default=254)
    ap.add_argument("--threads", default="all,1", help="comma-separated thread counts; 'all' is every core")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--peers", default=",".join(m for m, _ in PEERS), help="comma-separated peers to fit")
    ap.add_argument("--skip-generated", action="store_true")
    ap.add_argument("--skip-belgian", action="store_true")
    args = ap.parse_args()
    bench = Path(args.bench)
    if not bench.exists():
        print(f"{bench} not found: build with -DQUORVEL_BUILD_BENCH=ON", file=sys.stderr)
        return 1
    peers = import_peers({p.strip() for p in args.peers.split(",") if p.strip()})
    with tempfile.TemporaryDirectory() as tmp:
        sets = []
        if not args.skip_generated:
            gen = Path(tmp) / "generated.bin"
            subprocess.run([str(bench), "--write-data", str(gen)], check=True, capture_output=True)
            sets.append(("generated", gen, read_qvbench(gen)))
        if args.skip_belgian:
            pass
        elif BELGIAN.exists():
            data = load_belgian(BELGIAN)
            be = Path(tmp) / "bemtpl97.bin"
            write_qvbench(be, data)
            sets.append(("beMTPL97", be, data))
        else:
            print(f"\nbeMTPL97: {BELGIAN} not found, skipped")
        for run in range(args.runs):
            print(f"\n==== run {run + 1} of {args.runs}", flush=True)
            for name, path, data in sets:
                for threads in thread_counts(args.threads):
                    s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins, threads=threads)
                    ratios = compare(name, path, data, peers, bench, s)
                    if name == "beMTPL97" and run == 0 and threads == thread_counts(args.threads)[0]:
                        calibration_table(data, ratios, s)
    return 0


if __name__ == "__main__":
    sys.exit(main())
