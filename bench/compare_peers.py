#!/usr/bin/env python3
"""Fit-time and held-out deviance of quorvel against CatBoost, LightGBM and XGBoost.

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
row subsampling, on all threads, and every library starts from the same
intercept, ln(Σy / Σexposure) of the training rows, added to its offsets
(quorvel fits that intercept itself). Our side runs the ``bench_fit`` binary on the
same data file (until the Python fit exists). Fit times include each
library's own binning of the training data.

The peers are installed with pip in this script's own setup step (never as
package dependencies of quorvel); a peer whose install or import fails is
skipped.

    python3 bench/compare_peers.py [--bench build/dev/bench_fit] [--trees 500]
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
# (import name, pip names tried in order)
PEERS = [
    ("catboost", ["catboost"]),
    ("lightgbm", ["lightgbm"]),
    ("xgboost", ["xgboost-cpu", "xgboost"]),
]


def setup_peers() -> dict:
    """Imports every peer, installing it with pip first when it is missing."""
    found = {}
    for module, pip_names in PEERS:
        try:
            found[module] = importlib.import_module(module)
            continue
        except ImportError:
            pass
        for name in pip_names:
            print(f"[setup] pip install {name}", flush=True)
            r = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", name],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print(f"[setup] {name}: install failed ({r.stderr.strip().splitlines()[-1:] or ['?']})")
                continue
            try:
                importlib.invalidate_caches()
                found[module] = importlib.import_module(module)
                break
            except ImportError as e:
                print(f"[setup] {name}: import failed ({e})")
        if module not in found:
            print(f"[setup] skipping {module}")
    return found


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
    factors = ["coverage", "sex", "fuel", "use", "fleet"]
    with gzip.open(path, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    cols = []
    for name in numeric:
        cols.append(np.array([float(r[name]) if r[name] != "" else np.nan for r in rows], dtype=np.float32))
    for name in factors:
        labels = sorted({r[name] for r in rows if r[name] != ""})
        code = {lab: float(i) for i, lab in enumerate(labels)}
        cols.append(np.array([code.get(r[name], np.nan) for r in rows], dtype=np.float32))
    x = np.column_stack(cols).astype(np.float32)
    y = np.array([float(r["nclaims"]) for r in rows], dtype=np.float32)
    e = np.array([float(r["expo"]) for r in rows], dtype=np.float32)
    test = np.random.default_rng(2026).random(len(y)) < 0.2
    return {"train": (x[~test], y[~test], e[~test]), "test": (x[test], y[test], e[test])}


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


# ---------------------------------------------------------------- fitters

def fit_ours(bench: Path, path: Path, s: dict) -> tuple[float, float]:
    cmd = [str(bench), "--data", str(path), "--threads", str(s["threads"]), "--trees", str(s["trees"]),
           "--depth", str(s["depth"]), "--lr", str(s["lr"]), "--bins", str(s["bins"])]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT .*bin_seconds=(\S+) fit_seconds=(\S+) .*test_deviance=(\S+)", out)
    if not m:
        raise RuntimeError(f"unexpected bench_fit output:\n{out}")
    return float(m.group(1)) + float(m.group(2)), float(m.group(3))


def fit_lightgbm(lgb, data: dict, s: dict) -> tuple[float, float]:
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
    return t, poisson_deviance(yte, mu)


def fit_xgboost(xgb, data: dict, s: dict) -> tuple[float, float]:
    xtr, ytr, etr = data["train"]
    xte, yte, ete = data["test"]
    otr, ote = start_offsets(data)
    params = dict(objective="count:poisson", tree_method="hist", max_depth=s["depth"], eta=s["lr"],
                  max_bin=s["bins"], reg_lambda=1.0, max_delta_step=0.7, nthread=s["threads"], seed=0)
    t0 = time.perf_counter()
    dtr = xgb.QuantileDMatrix(xtr, ytr, base_margin=otr, max_bin=s["bins"], nthread=s["threads"])
    booster = xgb.train(params, dtr, num_boost_round=s["trees"])
    t = time.perf_counter() - t0
    dte = xgb.DMatrix(xte, base_margin=ote, nthread=s["threads"])
    mu = booster.predict(dte)
    return t, poisson_deviance(yte, mu)


def fit_catboost(cb, data: dict, s: dict) -> tuple[float, float]:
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
    return t, poisson_deviance(yte, np.exp(raw))


FITTERS = {"catboost": fit_catboost, "lightgbm": fit_lightgbm, "xgboost": fit_xgboost}


def compare(name: str, path: Path, data: dict, peers: dict, bench: Path, s: dict) -> None:
    n_tr, n_te = len(data["train"][1]), len(data["test"][1])
    print(f"\n{name}: {n_tr} train rows x {data['train'][0].shape[1]} features, {n_te} held-out rows; "
          f"{s['trees']} trees, depth {s['depth']}, {s['bins']} bins, lr {s['lr']}, {s['threads']} threads", flush=True)
    t_ours, d_ours = fit_ours(bench, path, s)
    print(f"  {'library':10} {'fit s':>8} {'held-out dev':>13} {'ours/peer time':>15}")
    print(f"  {'quorvel':10} {t_ours:8.2f} {d_ours:13.6f} {'':>15}", flush=True)
    for module, mod in peers.items():
        try:
            t, d = FITTERS[module](mod, data, s)
        except Exception as e:  # a failing peer is reported, not fatal
            print(f"  {module:10} failed: {e}")
            continue
        print(f"  {module:10} {t:8.2f} {d:13.6f} {t_ours / t:15.2f}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", default=str(REPO / "build" / "dev" / "bench_fit"))
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--lr", type=float, default=0.05)
    ap.add_argument("--bins", type=int, default=254)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--skip-generated", action="store_true")
    args = ap.parse_args()
    bench = Path(args.bench)
    if not bench.exists():
        print(f"{bench} not found: build with -DQUORVEL_BUILD_BENCH=ON", file=sys.stderr)
        return 1
    s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins, threads=args.threads)
    peers = setup_peers()
    with tempfile.TemporaryDirectory() as tmp:
        if not args.skip_generated:
            gen = Path(tmp) / "generated.bin"
            subprocess.run([str(bench), "--write-data", str(gen)], check=True, capture_output=True)
            compare("generated", gen, read_qvbench(gen), peers, bench, s)
        if BELGIAN.exists():
            data = load_belgian(BELGIAN)
            be = Path(tmp) / "bemtpl97.bin"
            write_qvbench(be, data)
            compare("beMTPL97", be, data, peers, bench, s)
        else:
            print(f"\nbeMTPL97: {BELGIAN} not found, skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
