"""Bag evidence of an 8-bag Poisson soup on the Belgian MTPL portfolio.

Fits an 8-bag frequency soup on the first 100,000 rows and prints the wall
time of every bag evidence member on those fit rows, then the spread of the
per-bag scores (the soup's noise) and the out-of-bag deviance against the
in-sample one. Skips when ../shared/data is absent. Never asserts on time.

    .venv/bin/python bench/bench_bag_evidence.py [n_jobs]
"""

import sys
import time

import numpy as np

from _quorvel import _Booster
from bench_bagged_fit import DATA, deviance, load

N_ROWS = 100_000


def timed(name, call):
    t0 = time.perf_counter()
    out = call()
    print(f"{name:34s} {time.perf_counter() - t0:8.3f}s")
    return out


def main():
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    x, cat, y, e = load()
    x, y, e = x[:N_ROWS], y[:N_ROWS], e[:N_ROWS]
    cat = [col[:N_ROWS] for col in cat]
    b = _Booster(objective="poisson", n_trees=150, learning_rate=0.1, seed=11, n_bags=8, n_jobs=n_jobs)
    m = timed(f"fit ({N_ROWS} rows, 8 bags)", lambda: b.fit(x, y, exposure=e, cat_x=cat))
    print(f"trees {m.n_trees}, n_jobs={n_jobs}")

    supports = m.table_supports(x, cat_x=cat)
    mains = [s for s in supports if len(s) == 1]
    groups = [[s] for s in supports]
    timed("bag_oob_available", m.bag_oob_available)
    mask = timed("bag_in_bag_mask", m.bag_in_bag_mask)
    raw = timed("bag_raw_scores", lambda: m.bag_raw_scores(x, cat_x=cat, n_jobs=n_jobs))
    var, n_bags = timed("bag_score_variance", lambda: m.bag_score_variance(x, cat_x=cat, n_jobs=n_jobs))
    full, f0, sums, counts = timed(f"bag_oob_group_raw ({len(groups)} groups)",
                                   lambda: m.bag_oob_group_raw(x, groups, cat_x=cat, n_jobs=n_jobs))
    timed(f"  same, with_full=False", lambda: m.bag_oob_group_raw(x, groups, cat_x=cat, n_jobs=n_jobs,
                                                                  with_full=False))
    texts = timed(f"bag_bank_jsons ({len(mains)} main effects)",
                  lambda: m.bag_bank_jsons(x, mains, cat_x=cat, n_jobs=n_jobs))

    sd = np.sqrt(var)
    q = np.percentile(sd, [50, 90, 99])
    print(f"\n{n_bags} bags, out-of-bag share per bag {(~mask).mean():.3f}, JSON {sum(map(len, texts)) / 1e3:.0f} kB")
    print("per-row sd of the bag scores (log scale): median {:.4f}  p90 {:.4f}  p99 {:.4f}".format(*q))
    print("as a factor on the rate: median ±{:.1%}  p90 ±{:.1%}; sd of the soup mean: median ±{:.1%}".format(
        np.expm1(q[0]), np.expm1(q[1]), np.expm1(np.median(sd) / np.sqrt(n_bags))))
    log_e = np.log(e.astype(np.float64))
    seen = counts > 0
    oob = full[seen] / counts[seen] + log_e[seen]
    soup = raw.mean(axis=0)[seen] + log_e[seen]
    print(f"rows with out-of-bag evidence {seen.mean():.3f}; deviance on them: in-sample "
          f"{deviance(y[seen], np.exp(soup)):.6f}, out-of-bag {deviance(y[seen], np.exp(oob)):.6f}")


if __name__ == "__main__":
    main()
