"""The tables half against the fit on the Belgian MTPL claim frequencies.

A Poisson frequency fit (exposure offset, five native categorical columns,
500 trees, learning rate 0.05, default interaction cap) at the given depth,
then `explain` on the fit rows, `tables` on the held-out rows and
`prune_to_tables` on the fit and selection rows. Rows whose id is 0 mod 5 are
held out, 1 mod 5 are the prune's selection rows, the rest fit the trees.
Prints each step's wall time beside the fit's. The work runs on every thread
the process may use (run under `taskset -c 0` for one thread). With --save
DIR the explain bank's Sobol shares, the tables text, the prune report and
the pruned model are written there, for comparing two builds byte for byte.
Skips when ../shared/data is absent. Never asserts on time.

    .venv/bin/python bench/bench_tables_claims.py [--depth 3] [--runs 1] [--save DIR]
"""

import argparse
import os
import pathlib
import time

import numpy as np

from _quorvel import _Booster
from bench_bagged_fit import DATA, load


def ids(n):
    return np.arange(1, n + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--save", type=pathlib.Path)
    a = ap.parse_args()
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    x, cat, y, e = load()
    k = ids(len(y)) % 5
    held, sel, fit = k == 0, k == 1, k >= 2
    prune_rows = np.flatnonzero(fit | sel)
    cols = lambda mask: [[v for v, t in zip(col, mask) if t] for col in cat]  # noqa: E731
    threads = len(os.sched_getaffinity(0))
    print(f"beMTPL97 depth {a.depth}: {fit.sum()} fit rows, {sel.sum()} selection rows, {held.sum()} held-out rows, "
          f"{threads} threads, load {' '.join(open('/proc/loadavg').read().split()[:3])}")
    b = _Booster(objective="poisson", n_trees=500, learning_rate=0.05, max_depth=a.depth, n_jobs=threads, seed=0)
    cat_fit, cat_held, cat_prune = cols(fit), cols(held), cols(fit | sel)
    sel_pos = [int(i) for i in np.flatnonzero(sel[prune_rows])]
    for run in range(a.runs):
        times = {}
        t0 = time.perf_counter()
        m = b.fit(x[fit], y[fit], exposure=e[fit], cat_x=cat_fit)
        times["fit"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        bank = m.explain(x[fit], cat_x=cat_fit)
        times["explain"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        text = m.tables(x[held], cat_x=cat_held)
        times["tables"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        pruned, report = m.prune_to_tables(x[prune_rows], y[prune_rows], np.ones(len(prune_rows), np.float32), sel_pos,
                                      exposure=e[prune_rows], cat_x=cat_prune)
        times["prune_to_tables"] = time.perf_counter() - t0
        print("  ".join(f"{name} {t:6.3f}s" + ("" if name == "fit" else f" ({t / times['fit']:.2f}x)")
                        for name, t in times.items()), flush=True)
        if a.save and run == 0:
            a.save.mkdir(parents=True, exist_ok=True)
            (a.save / f"explain_d{a.depth}.txt").write_text(repr((bank.f0, bank.n_tables, bank.sobol())))
            (a.save / f"tables_d{a.depth}.json").write_text(text)
            (a.save / f"prune_d{a.depth}.json").write_text(report)
            (a.save / f"pruned_d{a.depth}.json").write_text(pruned.to_json())


if __name__ == "__main__":
    main()
