#!/usr/bin/env python3
"""The replay report's statistics (tools/replay/replay_stats.py): the per-repetition ratio and the
range of its middle 95 %, the decimals that range allows, outward rounding, and "within
noise"."""

import math
import os
import random
import sys

# The module under test is named on the command line: its folder goes first on the path
# (and no bytecode is left beside it in the source tree).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
import replay_stats as stats  # noqa: E402

failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


# Decimals from the half-width: one significant digit, two when it begins with 1 to 3.54.
for low, high, want in [
    (2.9, 3.4, 2),         # half-width 0.25
    (1.6, 2.8, 1),         # 0.6
    (0.95, 1.05, 2),       # 0.05
    (1.0, 1.12, 2),        # 0.06
    (1.3, 4.9, 1),         # 1.8: not "4x (1-5x)"
    (10.0, 22.0, 0),       # 6
    (1.0, 1.0004, 3),      # no more than three, however narrow
    (1.0, 1.0, 3),         # no spread at all
]:
    expect(f"decimals_for({low}, {high})", stats.decimals_for(low, high), want)

# Rounding outwards keeps the computed bound inside the shown one; float noise does not
# push an exact value one step out.
for value, decimals, direction, want in [
    (0.9949, 2, "down", 0.99),
    (1.0001, 2, "up", 1.01),
    (1.1, 1, "up", 1.1),
    (1.1, 1, "down", 1.1),
    (3.449, 1, None, 3.4),
]:
    expect(f"rounded({value}, {decimals}, {direction})", stats.rounded(value, decimals, direction), want)

# Within noise where the interval as shown holds 1.0, bounds included.
for interval, want in [
    ((0.9, 1.1), True),
    ((1.0, 1.2), True),
    ((1.01, 1.2), False),
    ((0.8, 0.99), False),
    (None, False),
]:
    expect(f"within_noise({interval})", stats.within_noise(interval), want)

# The shown figure: an interval just short of 1.0 that rounds up to it is within noise as
# printed; one clearly above is not; no interval means no claim either way.
for value, interval, want in [
    (0.95, (0.90, 0.9995), {"low": 0.9, "high": 1.0, "decimals": 2, "within_noise": True}),
    (3.2, (2.73, 3.61), {"low": 2.7, "high": 3.7, "decimals": 1, "within_noise": False}),
    (2.0, None, {"low": None, "high": None, "decimals": None, "within_noise": None}),
]:
    got = stats.shown_figure(value, interval)
    expect(f"shown_figure({value}, {interval})", {k: got[k] for k in want}, want)

for figure, want in [
    (stats.shown_figure(3.21, (2.73, 3.61)), "3.2x (2.7-3.7x)"),
    (stats.shown_figure(1.004, (0.93, 1.07)), "1.00x (0.93-1.07x), within noise"),
    (stats.shown_figure(2.0, None), "2.00x (too few repetitions for an interval)"),
]:
    expect("format_ratio", stats.format_ratio(figure), want)

# The interval: it holds the median ratio; fewer than five repetitions give none; lists
# of different lengths are refused.
w = [4.1, 3.9, 4.4, 5.0, 4.0, 3.8, 4.2]
p = [1.3, 1.2, 1.5, 1.1, 1.3, 1.4, 1.2]
low, high = stats.ratio_interval(w, p)
ratio = stats.ratio_of_repetitions(w, p)
if not low < ratio < high:
    failures.append(f"interval {low:.3f}-{high:.3f} does not hold the median ratio {ratio:.3f}")
expect("four repetitions", stats.ratio_interval(w[:4], p[:4]), None)
try:
    stats.ratio_interval(w, p[:6])
    failures.append("unequal repetitions were accepted")
except ValueError:
    pass

# Quantiles interpolate between order statistics.
for values, fraction, want in [([3.0, 1.0, 2.0], 0.5, 2.0), ([1.0, 2.0, 3.0, 4.0, 5.0], 0.025, 1.1),
                               ([1.0, 2.0, 3.0, 4.0, 5.0], 0.975, 4.9), ([7.0], 0.975, 7.0)]:
    got = stats.quantile(values, fraction)
    if abs(got - want) > 1e-12:
        failures.append(f"quantile({values}, {fraction}): got {got}, want {want}")

# Ratios are taken within a repetition: a change of the machine's speed that scales both
# ways of a repetition alike leaves the ratio exact, however much it moves the times.
drift = [1.0, 2.5, 0.7, 1.8, 3.0, 1.1, 0.9, 2.2, 1.4]
expect("paired drift", stats.ratio_interval([2.0 * d for d in drift], drift), (2.0, 2.0))
expect("paired drift, median", stats.ratio_of_repetitions([2.0 * d for d in drift], drift), 2.0)
# One repetition caught in a stall moves the range, not the median.
expect("one stalled repetition", stats.ratio_of_repetitions([2.0] * 6 + [20.0], [1.0] * 7), 2.0)

# Each run is judged against the median of the others, never against itself.
expect("others_medians", stats.others_medians([1.0, 2.0, 3.0, 4.0, 50.0]), [3.5, 3.5, 3.0, 2.5, 2.5])

# Coverage: timings with independent noise around a true ratio of 2. The range of 15
# repetitions must hold the ratio of one further repetition in most of 400 runs (a range
# that is too narrow, the interquartile one say, holds it about half the time), and must
# not be so wide that it holds 1 as well.
rng = random.Random(7)
held = held_one = 0
for _ in range(400):
    den = [math.exp(rng.gauss(0, 0.15)) for _ in range(15)]
    num = [2.0 * math.exp(rng.gauss(0, 0.15)) for _ in range(15)]
    low, high = stats.ratio_interval(num, den)
    held += low <= 2.0 * math.exp(rng.gauss(0, 0.15)) / math.exp(rng.gauss(0, 0.15)) <= high
    held_one += low <= 1.0 <= high
if held < 300:
    failures.append(f"the range held a further repetition's ratio in only {held} of 400 runs")
if held_one:
    failures.append(f"the range held 1.0 in {held_one} of 400 runs of a ratio of 2")

if failures:
    sys.exit("check_replay_stats:\n  " + "\n  ".join(failures))
print("check_replay_stats: all cases hold")
