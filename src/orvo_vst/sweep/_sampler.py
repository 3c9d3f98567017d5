"""Where item i lies in the space: a point of [0, 1)^d, a pure function of the
sampler, its seed, its count and i.

grid: the mixed-radix digits of i over the axes' levels (the last axis moves
fastest). random: numpy.random.default_rng([seed, i]). lhs and sobol: row i of
the design scipy.stats.qmc makes from (seed, count) (Sobol: of its first
2^ceil(log2 count) points, whose first rows are the same for every count), made
once per (sampler, d, seed, count) and kept.
"""
import functools

__all__ = ["point", "grid_digits"]


def grid_digits(sizes, i):
    """The level index along each axis of grid point i (the last axis fastest)."""
    digits = []
    for size in reversed(sizes):
        i, digit = divmod(i, size)
        digits.append(digit)
    return tuple(reversed(digits))


@functools.lru_cache(maxsize=8)
def _design(kind, d, seed, count):
    from scipy.stats import qmc   # the "datasets" extra

    if kind == "lhs":
        return qmc.LatinHypercube(d, seed=seed).random(count)
    m = max(0, (count - 1).bit_length())
    return qmc.Sobol(d, scramble=True, seed=seed).random_base2(m)[:count]


def point(sweep, i):
    """The coordinates (floats in [0, 1)) of item i along each of the sweep's axes."""
    if not 0 <= i < sweep.count:
        raise IndexError("item %d: this sweep has items 0 to %d" % (i, sweep.count - 1))
    d = len(sweep.axes)
    if sweep.sampler == "grid":
        sizes = [axis.size() for axis in sweep.axes]
        return tuple((k + 0.5) / n for k, n in zip(grid_digits(sizes, i), sizes))
    if d == 0:
        return ()
    if sweep.sampler == "random":
        import numpy

        return tuple(float(u) for u in numpy.random.default_rng([sweep.seed, i]).random(d))
    return tuple(float(u) for u in _design(sweep.sampler, d, sweep.seed, sweep.count)[i])
