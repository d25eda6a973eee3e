"""Example job: a claim-frequency model for a motor portfolio.

A portfolio is generated with a known claim frequency: each policy has a
driver age (U-shaped effect), a vehicle power (rising), a bonus-malus level
(rising), a vehicle age (falling), a region and a vehicle brand, and is
insured for part of a year (its exposure). A Poisson frequency model is
fitted on 80% of the policies and judged on the other 20%: how much better
it predicts claims than one average frequency for everyone, and how well it
recovers the effect of each rating factor that the generator used.

The fitted trees are then turned into a tariff of rating tables: their exact
table form is pruned on selection policies the trees were not fitted on, the
tables-only model is judged on the same held-out policies, one of its rating
tables is printed, and the saved tariff is loaded back and checked to
predict exactly as before.
"""
import json
import time

import numpy as np

import _quorvel

REGIONS = ["R11", "R24", "R31", "R52", "R53", "R72", "R82", "R91", "R93", "R94"]
BRANDS = ["B1", "B2", "B3", "B4", "B5", "B6", "B10", "B11", "B12", "B13", "B14"]
NUMERIC = ["driver age", "vehicle power", "bonus-malus", "vehicle age"]


def portfolio(n, rng):
    """Policies with their rating factors, exposure, claims and the true frequency."""
    age = rng.uniform(18, 90, n)
    power = rng.integers(4, 16, n).astype(float)
    bonus = np.clip(rng.gamma(2.0, 12.0, n) + 50, 50, 230)
    veh_age = rng.exponential(6.0, n).clip(0, 30)
    region_share = np.linspace(2, 1, len(REGIONS))
    region = rng.choice(REGIONS, n, p=region_share / region_share.sum())
    brand = rng.choice(BRANDS, n)
    exposure = rng.uniform(0.05, 1.0, n)
    region_rel = dict(zip(REGIONS, np.linspace(0.8, 1.35, len(REGIONS))))
    brand_rel = dict(zip(BRANDS, rng.uniform(0.85, 1.2, len(BRANDS))))
    frequency = np.exp(  # claims per policy-year
        np.log(0.06)
        + 0.0003 * (age - 45) ** 2
        + 0.06 * (power - 4)
        + 0.008 * (bonus - 50)
        - 0.03 * veh_age
        + np.log([region_rel[r] for r in region])
        + np.log([brand_rel[b] for b in brand])
    )
    claims = rng.poisson(exposure * frequency)
    return {
        "x": np.column_stack([age, power, bonus, veh_age]).astype(np.float32),
        "region": region,
        "brand": brand,
        "exposure": exposure.astype(np.float32),
        "claims": claims.astype(np.float32),
        "frequency": frequency,
    }


def subset(data, rows):
    return {k: v[rows] for k, v in data.items()}


def poisson_deviance(claims, expected):
    """Mean Poisson deviance per policy (lower is better)."""
    ratio = np.where(claims > 0, claims / expected, 1.0)
    return float(np.mean(2.0 * (np.where(claims > 0, claims * np.log(ratio), 0.0) - (claims - expected))))


def bands(data):
    """(factor, band, row mask) for a few bands of every rating factor."""
    x = data["x"]
    numeric_cuts = [
        [18, 26, 41, 61, 91],  # driver age
        [4, 7, 11, 16],        # vehicle power
        [50, 70, 100, 231],    # bonus-malus
        [0, 4, 11, 31],        # vehicle age
    ]
    for j, cuts in enumerate(numeric_cuts):
        for lo, hi in zip(cuts[:-1], cuts[1:]):
            label = f"{lo}" if hi == lo + 1 else f"{lo}-{hi - 1}"
            yield NUMERIC[j], label, (x[:, j] >= lo) & (x[:, j] < hi)
    for name, column, levels in (("region", data["region"], REGIONS), ("vehicle brand", data["brand"], BRANDS)):
        # The lowest, a middle and the highest level by the generator's order.
        for level in (levels[0], levels[len(levels) // 2], levels[-1]):
            yield name, level, column == level


def effect_table(held_out, predicted):
    rows = [("rating factor", "band", "policy-years", "true", "fitted", "observed")]
    for factor, band, mask in bands(held_out):
        years = held_out["exposure"][mask].sum()
        rows.append((
            factor,
            band,
            f"{years:,.0f}",
            f"{np.average(held_out['frequency'][mask], weights=held_out['exposure'][mask]):.3f}",
            f"{np.average(predicted[mask], weights=held_out['exposure'][mask]):.3f}",
            f"{held_out['claims'][mask].sum() / years:.3f}",
        ))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for i, r in enumerate(rows):
        left = "  ".join(r[k].ljust(widths[k]) for k in range(2))
        right = "  ".join(r[k].rjust(widths[k]) for k in range(2, len(r)))
        lines.append(f"  {left}  {right}")
        if i == 0:
            lines.append("  " + "-" * (len(lines[0]) - 2))
    return lines


def band_label(lower, upper):
    """A band of a numeric factor: its cell covers lower < value <= upper."""
    if lower is None:
        return f"up to {upper:g}"
    if upper is None:
        return f"over {lower:g}"
    return f"{lower:g} to {upper:g}"


def rating_table_lines(model, factor="vehicle power"):
    """The rating table of one numeric factor of a tables-only model: each
    band of the factor with its multiplicative relativity."""
    export = json.loads(model.tables())
    table = next((t for t in export["tables"] if t["feature_names"] == [factor]), None)
    if table is None:
        return []
    borders = table["axes"][0]["borders"]
    lines = [f"Rating table: {factor} (base frequency {np.exp(export['f0']):.4f} claims per policy-year)"]
    # Cell 0 holds missing values; cell k covers borders[k-2] < value <= borders[k-1].
    for cell in range(1, table["shape"][0]):
        lower = borders[cell - 2] if cell >= 2 else None
        upper = borders[cell - 1] if cell - 1 < len(borders) else None
        lines.append(f"  {band_label(lower, upper):>16}  x {table['relativities'][cell]:.3f}")
    return lines


def tariff(model, train, held_out, cat):
    """Prunes the trees into rating tables on selection policies they were
    not fitted on; returns the tables-only model and its held-out deviance."""
    sel_rows = [int(i) for i in np.flatnonzero(train["select"])]
    start = time.perf_counter()
    tables, _ = model.prune_to_tables(
        train["x"], train["claims"], np.ones(len(train["claims"]), np.float32), sel_rows,
        exposure=train["exposure"], cat_x=cat(train),
    )
    seconds = time.perf_counter() - start
    expected = tables.predict(held_out["x"], cat_x=cat(held_out)) * held_out["exposure"]
    return tables, poisson_deviance(held_out["claims"], expected), seconds


def main():
    rng = np.random.default_rng(2024)
    n = 100_000
    data = portfolio(n, rng)
    held = rng.uniform(size=n) < 0.2
    # One in six training policies is kept out of the fit to select tables on.
    data["select"] = rng.uniform(size=n) < 1 / 6
    train, held_out = subset(data, ~held), subset(data, held)
    fitting = subset(train, ~train["select"])

    def cat(part):
        return [list(part["region"]), list(part["brand"])]

    print("Generated motor portfolio")
    print(f"  {n:,} policies, {data['exposure'].sum():,.0f} policy-years of exposure, "
          f"{int(data['claims'].sum()):,} claims")
    print(f"  rating factors: {', '.join(NUMERIC)}, region ({len(REGIONS)} levels), "
          f"vehicle brand ({len(BRANDS)} levels)")
    print(f"  model fitted on {len(fitting['claims']):,} policies, tables selected on "
          f"{int(train['select'].sum()):,} more, judged on the {len(held_out['claims']):,} held out")

    booster = _quorvel._Booster(
        objective="poisson",
        n_trees=400,
        learning_rate=0.1,
        max_depth=3,
        validation_fraction=0.15,
        early_stopping_rounds=50,
        seed=7,
    )
    start = time.perf_counter()
    model = booster.fit(
        fitting["x"],
        fitting["claims"],
        exposure=fitting["exposure"],
        cat_x=cat(fitting),
        monotone=[0, 1, 1, 0, 0, 0],  # frequency never falls with power or bonus-malus
        feature_names=NUMERIC + ["region", "vehicle brand"],
    )
    seconds = time.perf_counter() - start
    print(f"  fitted in {seconds:.1f} s ({model.n_trees} trees)")

    # Predicted claims per policy-year for each held-out policy.
    predicted = model.predict(held_out["x"], cat_x=cat(held_out))
    expected = predicted * held_out["exposure"]
    average = train["claims"].sum() / train["exposure"].sum()
    base = poisson_deviance(held_out["claims"], average * held_out["exposure"])
    fitted = poisson_deviance(held_out["claims"], expected)

    print()
    print("How well it predicts claims on held-out policies (Poisson deviance per policy, lower is better)")
    print(f"  one average frequency for all  {base:.4f}")
    print(f"  fitted model                   {fitted:.4f}  ({100 * (base - fitted) / base:.1f}% lower)")

    years = held_out["exposure"].sum()
    print()
    print("Claim frequency on held-out policies (claims per policy-year)")
    print(f"  observed {held_out['claims'].sum() / years:.4f}, predicted {expected.sum() / years:.4f}, "
          f"true {np.sum(held_out['frequency'] * held_out['exposure']) / years:.4f}")

    print()
    print("Claim frequency by rating factor, held-out policies (claims per policy-year):")
    print("true = the generator's frequency, fitted = the model's, observed = claims / policy-years")
    for line in effect_table(held_out, predicted):
        print(line)

    tables, tables_fitted, seconds = tariff(model, train, held_out, cat)
    print()
    print(f"Tariff of rating tables (pruned in {seconds:.1f} s)")
    print(f"  held-out deviance: trees {fitted:.4f}, rating tables {tables_fitted:.4f} "
          f"({100 * (tables_fitted - fitted) / fitted:+.2f}%), {len(tables.deployed_supports())} tables kept")
    for line in rating_table_lines(tables):
        print(f"  {line}")

    saved = tables.to_bytes()
    reloaded = _quorvel._TableModel.from_bytes(saved)
    same = np.array_equal(reloaded.predict_raw(held_out["x"], cat_x=cat(held_out)),
                          tables.predict_raw(held_out["x"], cat_x=cat(held_out)))
    print(f"  saved tariff ({len(saved):,} bytes) reloaded: "
          f"{'predicts identically' if same else 'PREDICTIONS DIFFER'}")


if __name__ == "__main__":
    main()
