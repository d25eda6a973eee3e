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

With ``--memory`` the script prints peak-memory tables instead: the generated
data of ``bench_fit`` at each size of ``--memory-rows`` (2M and 4M training
rows by default), the same fit settings as the timing tables unless given
(``--trees 200 --lr 0.1 --threads 4`` reproduce the usual memory figure),
and for every library a fresh process per size and task, so that no library
inherits another's heap. A task's figure is its peak resident memory above
the caller's arrays: the process reads the data, builds the arrays every
library is given (features, targets, exposures and, for the peers, the offset
scores), resets its high-water mark (``/proc/self/clear_refs``), runs the
task and reports VmHWM minus the resident size at the reset. The tasks: the
Poisson fit with exposure (``fit``), a 3-class softmax fit of
min(claims, 2) (``multiclass``), and prediction of every training row by a
model of that fit loaded from a file (``predict``; the model is fitted on the
first 200,000 rows in a process of its own). quorvel runs through its Python
module (``_quorvel``), which must be importable; ``--memory-also FOLDER`` adds
a column for another build of that module (a folder holding its ``.so``),
measured in the same run.

    python3 bench/compare_peers.py --memory --trees 200 --lr 0.1 --threads 4 [--memory-rows 2000000,4000000]
        [--memory-tasks fit,multiclass,predict]

With ``--predict`` the script prints the predict-time table instead: every
library fits the generated data's first 200,000 rows (500 trees of depth 6
by default) in a process of its own and predicts the next 1,000,000 rows as
link-scale scores at each thread count of ``--threads`` (all cores and one
by default), best of three calls or of ``--runs``; quorvel also serves the
tariff of its trees (``prune_to_tables``). quorvel's fit runs through its
Python module, which must be importable.

    python3 bench/compare_peers.py --predict [--threads all,1]
"""
from __future__ import annotations

import argparse
import csv
import gzip
import importlib
import json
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


# ---------------------------------------------------------------- peak memory
# Each measurement runs in a child process of its own (this script with
# --memory-child), one at a time, so that every figure starts from a fresh
# heap and no two large processes share the machine's memory.

MODEL_ROWS = 200_000  # rows the prediction models are fitted on


def status_kb(key: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{key} not in /proc/self/status")


def read_train_arrays(path: Path, rows: int | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The training part of a data file as fresh writable arrays (x row-major)."""
    with open(path, "rb") as f:
        if f.read(8) != b"QVBENCH1":
            raise ValueError(f"{path} is not a benchmark data file")
        n, _, p = (int(v) for v in np.frombuffer(f.read(24), dtype="<u8"))
    k = n if rows is None else min(rows, n)
    x = np.fromfile(path, dtype="<f4", count=n * p, offset=32)
    y = np.fromfile(path, dtype="<f4", count=n, offset=32 + 4 * n * p)
    e = np.fromfile(path, dtype="<f4", count=n, offset=32 + 4 * n * p + 4 * n)
    x = x.reshape(n, p)
    if k < n:
        x, y, e = np.ascontiguousarray(x[:k]), y[:k].copy(), e[:k].copy()
    return x, y, e


def qv_booster(qv, s: dict):
    return qv._Booster(objective="poisson", n_trees=s["trees"], learning_rate=s["lr"], max_depth=s["depth"],
                       max_interaction_order=s["depth"], max_bin=s["bins"], n_jobs=s["threads"], seed=0)


def lgb_params(s: dict, multiclass: bool) -> dict:
    p = dict(objective="poisson", learning_rate=s["lr"], max_depth=s["depth"], num_leaves=2 ** s["depth"],
             max_bin=s["bins"], lambda_l2=1.0, poisson_max_delta_step=0.7, num_threads=s["threads"], seed=0,
             verbose=-1)
    if multiclass:
        p.update(objective="multiclass", num_class=3)
        del p["poisson_max_delta_step"]
    return p


def xgb_params(s: dict, multiclass: bool) -> dict:
    p = dict(objective="count:poisson", tree_method="hist", max_depth=s["depth"], eta=s["lr"], max_bin=s["bins"],
             reg_lambda=1.0, max_delta_step=0.7, nthread=s["threads"], seed=0)
    if multiclass:
        p.update(objective="multi:softprob", num_class=3)
        del p["max_delta_step"]
    return p


def memory_child(task: str, lib: str, data: Path, model: Path, s: dict) -> dict:
    """Runs one task of one library in this process; returns its figures."""
    mod = importlib.import_module("_quorvel" if lib == "quorvel" else lib)
    if task == "train-model":
        x, y, e = read_train_arrays(data, MODEL_ROWS)
    else:
        x, y, e = read_train_arrays(data)
    classes = np.minimum(y, 2.0).astype(np.float32)
    offset = None
    if lib != "quorvel" and task in ("fit", "train-model"):
        init = np.log(np.sum(y, dtype=np.float64) / np.sum(e, dtype=np.float64))
        offset = np.log(e.astype(np.float64)) + init
    loaded = None
    if task == "predict":
        if lib == "quorvel":
            loaded = mod._Model.from_bytes(model.read_bytes())
        elif lib == "lightgbm":
            loaded = mod.Booster(model_file=str(model))
        else:
            loaded = mod.Booster()
            loaded.load_model(str(model))
            loaded.set_param({"nthread": s["threads"]})

    def run():
        if lib == "quorvel":
            if task == "multiclass":
                return qv_booster(mod, s).fit_multiclass(x, classes, 3, ["0", "1", "2+"])
            if task == "predict":
                return loaded.predict(x, n_jobs=s["threads"])
            return qv_booster(mod, s).fit(x, y, exposure=e)
        if lib == "lightgbm":
            if task == "predict":
                return loaded.predict(x, num_threads=s["threads"])
            multi = task == "multiclass"
            ds = mod.Dataset(x, classes if multi else y, init_score=None if multi else offset,
                             params={"max_bin": s["bins"], "verbose": -1})
            return mod.train(lgb_params(s, multi), ds, num_boost_round=s["trees"])
        if task == "predict":
            return loaded.inplace_predict(x)
        multi = task == "multiclass"
        d = mod.QuantileDMatrix(x, classes if multi else y, base_margin=None if multi else offset,
                                max_bin=s["bins"], nthread=s["threads"])
        return mod.train(xgb_params(s, multi), d, num_boost_round=s["trees"])

    import gc
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")
    base = status_kb("VmRSS")
    t0 = time.perf_counter()
    out = run()
    seconds = time.perf_counter() - t0
    peak = status_kb("VmHWM")
    if task == "train-model":
        if lib == "quorvel":
            model.write_bytes(out.to_bytes())
        else:
            out.save_model(str(model))
    return {"rows": len(y), "baseline_mb": base / 1024, "peak_mb": (peak - base) / 1024, "seconds": seconds}


def run_memory_child(args_list: list[str], module_dir: str | None = None) -> dict | None:
    cmd = [sys.executable, str(Path(__file__).resolve())] + args_list
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    for line in done.stdout.splitlines():
        if line.startswith("MEMORY "):
            return json.loads(line[len("MEMORY "):])
    print(f"    child failed ({' '.join(args_list[:3])}): {done.stderr.strip()[-400:]}", flush=True)
    return None


def memory_tables(bench: Path, peers: list[str], rows_list: list[int], tasks: list[str], s: dict,
                  other_builds: list[str]) -> None:
    """One table per task and size; `other_builds` are folders holding another build of the
    _quorvel module, each measured as a column of its own (``quorvel@FOLDER``)."""
    columns = [("quorvel", "quorvel", None)] + [(f"quorvel@{Path(d).name}", "quorvel", d) for d in other_builds]
    columns += [(p, p, None) for p in peers if p != "catboost"]
    if "catboost" in peers:
        print("[memory] catboost: no memory figures (not wired into the memory tables)")
    flags = ["--trees", str(s["trees"]), "--depth", str(s["depth"]), "--lr", str(s["lr"]), "--bins", str(s["bins"]),
             "--threads", str(s["threads"])]
    print(f"\npeak memory above the caller's arrays (MB), each figure a process of its own; {s['trees']} trees, "
          f"depth {s['depth']}, {s['bins']} bins, lr {s['lr']}, {s['threads']} threads; "
          f"load average {load_average()}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for rows in rows_list:
            data = Path(tmp) / f"rows{rows}.bin"
            subprocess.run([str(bench), "--write-data", str(data), "--train-rows", str(rows), "--test-rows", "0"],
                           check=True, capture_output=True)
            for task in tasks:
                print(f"  {task:10} rows {rows:>9}   " + "".join(f"{name:>22}" for name, _, _ in columns), flush=True)
                cells = []
                for k, (name, lib, module_dir) in enumerate(columns):
                    model = Path(tmp) / f"model-{k}.bin"
                    if task == "predict":
                        r = run_memory_child(["--memory-child", "train-model", lib, str(data), str(model)] + flags,
                                             module_dir)
                        if r is None:
                            cells.append("failed")
                            continue
                    r = run_memory_child(["--memory-child", task, lib, str(data), str(model)] + flags, module_dir)
                    cells.append("failed" if r is None else f"{r['peak_mb']:8.0f} MB {r['seconds']:6.2f} s")
                print(f"  {'':10} {'':15}" + "".join(f"{c:>22}" for c in cells), flush=True)
            data.unlink()


# ---------------------------------------------------------------- predict time
# Every library fits the generated Poisson book (500 trees of depth 6 unless
# given) on its first 200,000 rows with exposure, then predicts the next
# PREDICT_ROWS rows as link-scale scores, best of --runs calls (at least
# three), at each thread count. Each library runs in a child process of its
# own (this script with --predict-child). quorvel also serves the tariff of
# the same trees: prune_to_tables selected on SELECT_ROWS held-out rows that
# follow the training rows.

PREDICT_ROWS = 1_000_000
SELECT_ROWS = 50_000


def predict_child(lib: str, data: Path, s: dict, thread_list: list[int], runs: int) -> dict:
    mod = importlib.import_module("_quorvel" if lib == "quorvel" else lib)
    x, y, e = read_train_arrays(data)
    xtr, ytr, etr = np.ascontiguousarray(x[:MODEL_ROWS]), y[:MODEL_ROWS].copy(), e[:MODEL_ROWS].copy()
    held = slice(MODEL_ROWS, MODEL_ROWS + SELECT_ROWS)
    xsel, ysel, esel = np.ascontiguousarray(x[:held.stop]), y[:held.stop].copy(), e[:held.stop].copy()
    xte = np.ascontiguousarray(x[held.stop:held.stop + PREDICT_ROWS])
    del x
    init = np.log(np.sum(ytr, dtype=np.float64) / np.sum(etr, dtype=np.float64))
    offset = np.log(etr.astype(np.float64)) + init
    fit_s = dict(s, threads=os.cpu_count() or 1)
    models = {}
    if lib == "quorvel":
        trees = qv_booster(mod, fit_s).fit(xtr, ytr, exposure=etr)
        tariff, _ = trees.prune_to_tables(xsel, ysel, np.ones(len(ysel), np.float32),
                                          list(range(MODEL_ROWS, MODEL_ROWS + SELECT_ROWS)), exposure=esel)
        models["trees"] = lambda t: trees.predict_raw(xte, n_jobs=t)
        models[f"tariff ({tariff.deployed_table_count()} tables)"] = lambda t: tariff.predict_raw(xte, n_jobs=t)
    elif lib == "catboost":
        model = mod.CatBoostRegressor(loss_function="Poisson", iterations=s["trees"], depth=s["depth"],
                                      learning_rate=s["lr"], border_count=s["bins"], l2_leaf_reg=1.0,
                                      bootstrap_type="No", random_strength=0.0, thread_count=fit_s["threads"],
                                      random_seed=0, verbose=False, allow_writing_files=False)
        model.fit(mod.Pool(xtr, ytr, baseline=offset))
        models["trees"] = lambda t: model.predict(xte, prediction_type="RawFormulaVal", thread_count=t)
    elif lib == "lightgbm":
        ds = mod.Dataset(xtr, ytr, init_score=offset, params={"max_bin": s["bins"], "verbose": -1})
        booster = mod.train(lgb_params(fit_s, False), ds, num_boost_round=s["trees"])
        models["trees"] = lambda t: booster.predict(xte, raw_score=True, num_threads=t)
    else:
        d = mod.QuantileDMatrix(xtr, ytr, base_margin=offset, max_bin=s["bins"], nthread=fit_s["threads"])
        booster = mod.train(xgb_params(fit_s, False), d, num_boost_round=s["trees"])

        def xgb_predict(t):
            booster.set_param({"nthread": t})
            return booster.inplace_predict(xte, predict_type="margin")

        models["trees"] = xgb_predict
    out = {}
    for name, call in models.items():
        for t in thread_list:
            best = float("inf")
            for _ in range(max(runs, 3)):
                t0 = time.perf_counter()
                call(t)
                best = min(best, time.perf_counter() - t0)
            out[f"{name}|{t}"] = best
    return out


def predict_table(bench: Path, peers: list[str], thread_list: list[int], runs: int, s: dict) -> None:
    print(f"\npredict {PREDICT_ROWS:,} rows (link-scale scores), best of {max(runs, 3)} calls, seconds; models "
          f"fitted on {MODEL_ROWS:,} rows, {s['trees']} trees of depth {s['depth']}, {s['bins']} bins, "
          f"lr {s['lr']}; load average {load_average()}", flush=True)
    flags = ["--trees", str(s["trees"]), "--depth", str(s["depth"]), "--lr", str(s["lr"]), "--bins", str(s["bins"]),
             "--threads", ",".join(str(t) for t in thread_list), "--runs", str(runs)]
    print(f"  {'library':32}" + "".join(f"{f'{t} threads':>12}" for t in thread_list), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "predict.bin"
        subprocess.run([str(bench), "--write-data", str(data), "--train-rows", str(MODEL_ROWS + SELECT_ROWS + PREDICT_ROWS),
                        "--test-rows", "0"], check=True, capture_output=True)
        for lib in ["quorvel"] + peers:
            done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--predict-child", lib, str(data)]
                                  + flags, capture_output=True, text=True)
            lines = [ln for ln in done.stdout.splitlines() if ln.startswith("PREDICT ")]
            if not lines:
                print(f"  {lib:32} failed: {done.stderr.strip()[-400:]}", flush=True)
                continue
            times = json.loads(lines[-1][len("PREDICT "):])
            for name in dict.fromkeys(k.split("|")[0] for k in times):
                label = lib if name == "trees" else f"{lib} {name}"
                print(f"  {label:32}" + "".join(f"{times[f'{name}|{t}']:12.3f}" for t in thread_list), flush=True)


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
    ap.add_argument("--memory", action="store_true", help="peak-memory tables instead of the timing tables")
    ap.add_argument("--memory-rows", default="2000000,4000000", help="comma-separated training row counts")
    ap.add_argument("--memory-tasks", default="fit,multiclass,predict", help="comma-separated: fit,multiclass,predict")
    ap.add_argument("--memory-also", action="append", default=[], metavar="FOLDER",
                    help="a folder holding another build of the _quorvel module, measured as a column of its own")
    ap.add_argument("--memory-child", nargs=4, metavar=("TASK", "LIB", "DATA", "MODEL"), help=argparse.SUPPRESS)
    ap.add_argument("--predict", action="store_true", help="the predict-time table instead of the fit tables")
    ap.add_argument("--predict-child", nargs=2, metavar=("LIB", "DATA"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.predict_child:
        lib, data = args.predict_child
        s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins)
        times = predict_child(lib, Path(data), s, thread_counts(args.threads), args.runs)
        print("PREDICT " + json.dumps(times), flush=True)
        return 0
    if args.memory_child:
        task, lib, data, model = args.memory_child
        s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins, threads=int(args.threads))
        print("MEMORY " + json.dumps(memory_child(task, lib, Path(data), Path(model), s)), flush=True)
        return 0
    bench = Path(args.bench)
    if not bench.exists():
        print(f"{bench} not found: build with -DQUORVEL_BUILD_BENCH=ON", file=sys.stderr)
        return 1
    peers = import_peers({p.strip() for p in args.peers.split(",") if p.strip()})
    if args.predict:
        s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins)
        predict_table(bench, list(peers), thread_counts(args.threads), args.runs, s)
        return 0
    if args.memory:
        threads = thread_counts(args.threads)[0]
        s = dict(trees=args.trees, depth=args.depth, lr=args.lr, bins=args.bins, threads=threads)
        memory_tables(bench, list(peers), [int(r) for r in args.memory_rows.split(",")],
                      [t.strip() for t in args.memory_tasks.split(",") if t.strip()], s, args.memory_also)
        return 0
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
