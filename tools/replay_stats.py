"""How sure the replay's time ratios are: the ratio of two ways' median times, with a
bootstrap interval over the timed repetitions, printed with no more decimals than that
interval supports.

The three ways are timed interleaved, one run of each per repetition, so the runs of one
repetition share whatever the machine was doing then. The bootstrap therefore draws whole
repetitions (with replacement) and keeps each repetition's runs together. Its random
draws come from a fixed seed, so the same timings always give the same interval.
"""

import math
import random
import statistics

LEVEL = 0.95
RESAMPLES = 4000
SEED = 20_041_225
MAX_DECIMALS = 3
# Below five repetitions the bootstrap of a median holds the true value far less often than
# it claims (about three times in four with three repetitions), so no interval is given.
MIN_REPETITIONS = 5


def ratio_of_medians(numerator, denominator):
    below = statistics.median(denominator)
    return statistics.median(numerator) / below if below > 0 else None


def ratio_interval(numerator, denominator, level=LEVEL, resamples=RESAMPLES, seed=SEED):
    """(low, high): the percentile bootstrap interval of median(numerator) / median(denominator),
    the two lists paired by repetition; None for fewer than MIN_REPETITIONS."""
    n = len(numerator)
    if n != len(denominator):
        raise ValueError("the two ways were not timed equally often")
    if n < MIN_REPETITIONS:
        return None
    rng = random.Random(seed)
    ratios = []
    for _ in range(resamples):
        picks = [int(rng.random() * n) for _ in range(n)]
        ratio = ratio_of_medians([numerator[i] for i in picks], [denominator[i] for i in picks])
        ratios.append(math.inf if ratio is None else ratio)
    ratios.sort()
    tail = (1 - level) / 2
    low = ratios[int(math.floor(tail * (resamples - 1)))]
    high = ratios[int(math.ceil((1 - tail) * (resamples - 1)))]
    return low, high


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
    """The ratio of medians with its interval, as the report and its JSON give it."""
    value = ratio_of_medians(numerator, denominator)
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
    """'3.2x (2.9-3.4x)': the ratio and its interval, 'within noise' added where the interval
    holds 1.0."""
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
