#!/usr/bin/python3
# Writes p_values.json, the reference p-values that compare_statistics_test
# checks quorvel-report's statistics against, from implementations that are
# not the report's: SciPy's (Debian's python3-scipy, 1.10), R's (Debian's
# r-base-core, 4.2) and exact rational arithmetic over every way of
# splitting the tied groups. Not run by the build or CI; run it by hand
# after changing a case, and commit both files:
#
#   apt-get install -y python3-scipy r-base-core
#   /usr/bin/python3 tests/report/compare_reference/make_p_values.py > tests/report/compare_reference/p_values.json
import itertools
import json
import subprocess
from fractions import Fraction
from math import comb

import numpy as np
from scipy import stats

# Two proportions: failed k of n judged on each side.
FISHER = [
    ("the lady tasting tea", 3, 4, 1, 4),
    ("the textbook's studying men and women", 1, 12, 9, 12),
    ("a p that is the level exactly: 1/20", 0, 38, 1, 2),
    ("six failures in six classes against none", 0, 200, 6, 200),
    ("one judged sleep against four of five failed", 0, 1, 4, 5),
    ("the least p of one sleep against five", 0, 1, 5, 5),
    ("the same rate", 5, 100, 5, 100),
    ("a third of the counter reads stayed", 0, 38, 12, 38),
    ("no failure on either side", 0, 500, 0, 400),
    ("a rare failure tripled", 2, 1000, 6, 1000),
    # More failures than the smaller side has sleeps: its tables begin at none of them failed.
    ("none of ten against fifteen of forty", 0, 10, 15, 40),
]

# Too many tables for Fisher's sum: the pooled z (R's prop.test without
# the continuity correction is its square).
POOLED_Z = [
    ("a million sleeps a side", 200_000, 1_000_000, 201_600, 1_000_000),
    ("ten million, a tenth failed", 1_000_000, 10_000_000, 1_004_000, 10_000_000),
]


def lognormal_bins(count, median_us, sigma, seed):
    rng = np.random.default_rng(seed)
    times = rng.lognormal(np.log(median_us), sigma, count)
    return [int(1 + np.floor(100 * np.log10(round(t)))) for t in times]


# Rank tests: two samples as the bins' indices (ties are equal bins).
RANKS = [
    ("R's wilcox.test example", [80, 83, 189, 104, 145, 138, 191, 164, 73, 146], [115, 88, 90, 74, 121]),
    ("fifty in one bin against one", [10] * 50, [20]),
    ("ties in both", [1, 2, 2, 3, 3, 3, 4], [3, 4, 4, 5, 5, 6, 2, 7]),
    ("five a side wholly apart", [1, 2, 3, 4, 5], [6, 7, 8, 9, 10]),
    # 18 at 10 ms and 2 at 100 ms against 18 at 13 ms and 2 at 20 ms.
    ("typical slower, tail faster", [401] * 18 + [501] * 2, [412] * 18 + [431] * 2),
    ("three bins, 30 against 30", [1] * 10 + [2] * 15 + [3] * 5, [1] * 5 + [2] * 15 + [3] * 10),
    ("eight against six of lognormal times", lognormal_bins(8, 30000, 0.4, 1), lognormal_bins(6, 45000, 0.4, 2)),
    ("ten a side of lognormal times", lognormal_bins(10, 30000, 0.4, 3), lognormal_bins(10, 30000, 0.4, 4)),
]

# Rank tests large enough for the normal approximation: a shifted ramp,
# three values a bin.
NORMAL_RANKS = [
    ("600 against 600 a fifth apart", [v // 3 for v in range(600)], [v // 3 for v in range(120, 720)]),
    # Every bin a tied pair, each side's own: the correction for ties is of pairs alone.
    ("150 against 150 in tied pairs, 10 bins apart", [2 * (v // 2) for v in range(150)],
     [2 * (v // 2) + 1 for v in range(10, 160)]),
]


def exact_conditional_p(a, b):
    """P(|U - m n / 2| >= the seen one) over every split of the tied groups
    into m and n values, each weighted by its number of orderings, in exact
    rationals."""
    values = sorted(set(a) | set(b))
    totals = [a.count(v) + b.count(v) for v in values]
    m, n = len(a), len(b)

    def u_twice(counts):
        # 2 U of the first sample: each value against those below, ties half.
        below_b, u2 = 0, 0
        for c, t in zip(counts, totals):
            u2 += c * (2 * below_b + (t - c))
            below_b += t - c
        return u2

    seen = abs(u_twice([a.count(v) for v in values]) - m * n)
    tail, all_ = 0, 0

    def splits(i, left):
        if i == len(totals) - 1:
            if left <= totals[i]:
                yield [left]
            return
        for c in range(0, min(left, totals[i]) + 1):
            for rest in splits(i + 1, left - c):
                yield [c] + rest

    for counts in splits(0, m):
        w = 1
        for c, t in zip(counts, totals):
            w *= comb(t, c)
        all_ += w
        if abs(u_twice(counts) - m * n) >= seen:
            tail += w
    assert all_ == comb(m + n, m)
    return Fraction(tail, all_)


def permutation_p(a, b):
    """SciPy's exact permutation test of |U - m n / 2|, every split enumerated."""
    m, n = len(a), len(b)

    def deviation(x, y, axis):
        return np.abs(stats.mannwhitneyu(x, y, axis=axis, method="asymptotic").statistic - m * n / 2)

    r = stats.permutation_test((a, b), deviation, permutation_type="independent", alternative="greater",
                               n_resamples=np.inf, vectorized=True, axis=-1)
    return float(r.pvalue)


def r_value(expression):
    return float(subprocess.run(["Rscript", "-e", f"cat(sprintf('%.17g', {expression}))"], check=True,
                                capture_output=True, text=True).stdout)


out = {"fisher": [], "pooled_z": [], "ranks": [], "normal_ranks": []}
for what, k1, n1, k2, n2 in FISHER:
    p = stats.fisher_exact([[k1, n1 - k1], [k2, n2 - k2]]).pvalue
    r = r_value(f"fisher.test(matrix(c({k1}, {n1 - k1}, {k2}, {n2 - k2}), 2, byrow=TRUE))$p.value")
    assert abs(p - r) <= 1e-9 * max(p, 1e-300), (what, p, r)
    out["fisher"].append({"what": what, "k1": k1, "n1": n1, "k2": k2, "n2": n2, "p": p})
for what, k1, n1, k2, n2 in POOLED_Z:
    p = r_value(f"prop.test(c({k1}, {k2}), c({n1}, {n2}), correct=FALSE)$p.value")
    out["pooled_z"].append({"what": what, "k1": k1, "n1": n1, "k2": k2, "n2": n2, "p": p})
for what, a, b in RANKS:
    exact = exact_conditional_p(a, b)
    if min(len(a), len(b)) >= 2 and comb(len(a) + len(b), len(a)) <= 200_000:
        assert abs(permutation_p(a, b) - float(exact)) < 1e-12, what
    u = stats.mannwhitneyu(a, b, method="asymptotic").statistic
    out["ranks"].append({"what": what, "a": a, "b": b, "u": float(u), "p": float(exact),
                         "p_rational": f"{exact.numerator}/{exact.denominator}"})
for what, a, b in NORMAL_RANKS:
    r = stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=True)
    out["normal_ranks"].append({"what": what, "a": a, "b": b, "u": float(r.statistic), "p": float(r.pvalue)})
print(json.dumps(out, indent=1))
