"""How sure the replay's time ratios are, and to how many decimals they are worth printing.

The three ways are timed interleaved, one run of each per repetition, so the runs of one
repetition share whatever the machine was doing then. The ratio of two ways is therefore
taken within each repetition, and a ratio is reported as the median of those per-repetition
ratios with the range that holds the middle 95 % of them: where one repetition's ratio falls.

That range is deliberately not a confidence interval of the median, which narrows as
repetitions are added: on a shared machine under wine the times change from one run to the
next by more than any one run's repetitions can show (whole runs land in a slow phase), so
an interval that narrows is soon narrower than the figure's real movement. The spread of
single repetitions is what a reader can expect a figure to move by.
"""

import math
import statistics

LEVEL = 0.95
MAX_DECIMALS = 3
# With fewer repetitions the range is little more than that of a handful of values.
MIN_REPETITIONS = 5


def repetition_ratios(numerator, denominator):
    """numerator[k] / denominator[k] for each repetition k; None when a time is not positive."""
    if len(numerator) != len(denominator):
        raise ValueError("the two ways were not timed equally often")
    if any(not d > 0 for d in denominator):
        return None
    return [n / d for n, d in zip(numerator, denominator)]


def quantile(values, fraction):
    """The `fraction` quantile of values, linearly interpolated between order statistics."""
    ordered = sorted(values)
    at = (len(ordered) - 1) * fraction
    below = math.floor(at)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (at - below)


def ratio_interval(numerator, denominator, level=LEVEL):
    """(low, high): the range of the middle `level` of the per-repetition ratios; None for
    fewer than MIN_REPETITIONS repetitions."""
    ratios = repetition_ratios(numerator, denominator)
    if ratios is None or len(ratios) < MIN_REPETITIONS:
        return None
    tail = (1 - level) / 2
    return quantile(ratios, tail), quantile(ratios, 1 - tail)


def ratio_of_repetitions(numerator, denominator):
    ratios = repetition_ratios(numerator, denominator)
    return statistics.median(ratios) if ratios else None


def decimals_for(low, high):
    """Decimals for a value known to within (low, high): the interval's half-width to one
    significant digit, or to two when it begins with 1.00 to 3.54 (rounding such a figure to
    one digit would move it by up to a third). A half-width of 0.6 gives one decimal, 0.15
    two, 0.06 two, 1.8 one, 6 none."""
    half = (high - low) / 2
    if math.isinf(half):
        return 0
    if not half > 0:
        return MAX_DECIMALS
    place = math.floor(math.log10(half))
    leading = half / 10 ** place
    decimals = -place + (1 if leading < 3.55 else 0)
    return min(MAX_DECIMALS, max(0, decimals))


def rounded(value, decimals, direction=None):
    """value at `decimals` places: to nearest, or "down" or "up" (so that a rounded
    interval still holds the one it was rounded from)."""
    scale = 10 ** decimals
    if direction == "down":
        return math.floor(value * scale + 1e-9) / scale
    if direction == "up":
        return math.ceil(value * scale - 1e-9) / scale
    return round(value, decimals)


def within_noise(interval):
    """An interval that holds 1.0 cannot tell the two ways apart."""
    return interval is not None and interval[0] <= 1.0 <= interval[1]


def ratio_figure(numerator, denominator):
    """The median ratio with its range, as the report and its JSON give it."""
    value = ratio_of_repetitions(numerator, denominator)
    return shown_figure(value, ratio_interval(numerator, denominator) if value is not None else None)


def shown_figure(value, interval):
    """A ratio and its interval as shown: the interval rounded outwards to the decimals its
    width supports, and "within noise" judged on the interval as shown."""
    if interval is None:
        return {"median": value, "low": None, "high": None, "decimals": None, "within_noise": None}
    decimals = decimals_for(*interval)
    shown = (rounded(interval[0], decimals, "down"), rounded(interval[1], decimals, "up"))
    return {"median": value, "low": shown[0], "high": shown[1], "decimals": decimals,
            "within_noise": within_noise(shown)}


def format_ratio(figure):
    """'3.2x (2.7-3.7x)': the ratio and its range, 'within noise' added where the range holds
    1.0."""
    if figure["median"] is None:
        return "-"
    if figure["decimals"] is None:
        return f"{figure['median']:.2f}x (too few repetitions for an interval)"
    d = figure["decimals"]
    text = f"{figure['median']:.{d}f}x ({figure['low']:.{d}f}-{figure['high']:.{d}f}x)"
    return text + (", within noise" if figure["within_noise"] else "")


def format_seconds(runs):
    """A way's median time, to the decimals of its runs' interquartile range."""
    middle = statistics.median(runs)
    if len(runs) < 2:
        return f"{middle:.2f}"
    q1, _, q3 = statistics.quantiles(runs, n=4, method="inclusive")
    return f"{middle:.{decimals_for(q1, q3)}f}"


def format_quartiles(runs):
    if len(runs) < 2:
        return "-"
    q1, _, q3 = statistics.quantiles(runs, n=4, method="inclusive")
    d = decimals_for(q1, q3)
    return f"{rounded(q1, d, 'down'):.{d}f}-{rounded(q3, d, 'up'):.{d}f}"


def others_medians(values):
    """For each run, the median of the other runs' values: what its interval should hold if
    it says honestly how far a run's figure moves from one run to the next."""
    return [statistics.median(values[:i] + values[i + 1:]) for i in range(len(values))]
