"""Plain references of the module's computations, for the tests to compare
against: layout helpers, and NumPy versions of the kernels that round as the
module does (the stanza and window sums in two lanes, the connection cells in
the module's order). The tensor reference scans every earlier row; with
weights whose sums are exact it agrees with the module bit for bit.
"""

import math

import numpy as np

UNLIMITED = 2**31 - 1


# ---------------------------------------------------------------------------
# Layout helpers


def pairs(p, diagonal=False):
    """(i, j) of every entry of the unordered layout, in layout order."""
    return [(i, j) for j in range(p) for i in range(j + 1 if diagonal else j)]


def diagonal_positions(p):
    """Positions of (j, j) in the unordered layout with diagonal."""
    return [j * (j + 1) // 2 + j for j in range(p)]


def directed(m):
    """A p x p matrix (rows ground, columns response) as a directed row."""
    return m.flatten(order="F")


def layout_width(p, ordered, diagonal):
    if ordered:
        return p * p
    return p * (p + 1) // 2 if diagonal else p * (p - 1) // 2


def fold_fails(p, ordered, diagonal):
    """An unordered fold without diagonal needs at least two codes."""
    return not ordered and not diagonal and p <= 1


# ---------------------------------------------------------------------------
# NumPy references that round exactly as the module does


def lane_sums(X):
    """Column sums of row ranges, rounded as the two-accumulator sum.

    colsum(first, last) adds rows first, first+2, ... into one accumulator and
    first+1, first+3, ... into another, each in ascending order, and returns
    their sum: the matrix library's sum(X, 0) on the block of rows.
    """
    cache = {}

    def colsum(first, last):
        if first not in cache:
            cache[first] = (
                np.add.accumulate(X[first::2], axis=0),
                np.add.accumulate(X[first + 1 :: 2], axis=0),
            )
        even_acc, odd_acc = cache[first]
        m = last - first + 1
        n_even, n_odd = (m + 1) // 2, m // 2
        zero = np.zeros(X.shape[1])
        even = zero + even_acc[n_even - 1] if n_even else zero
        odd = zero + odd_acc[n_odd - 1] if n_odd else zero
        return even + odd

    return colsum


def pair_products(v):
    p = len(v)
    return np.array([v[j] * v[i] for i, j in pairs(p)], dtype=np.float64)


def connection_reference(g, r, w, ordered):
    """The connection matrix cell by cell, with the module's order of operations."""
    a = np.multiply.outer(r, r)
    b = np.multiply.outer(g, r)
    if ordered:
        h = w * 0.5
        m = a * h + b
        idx = np.arange(len(r))
        m[idx, idx] = 0.0 * h + g * r
        return m
    return (a * w + b) + b.T


def binarized(x):
    x = x.copy()
    x[x > 0] = 1.0
    return x


def window_start(i, window_back):
    if window_back == 0:
        return i
    if window_back == UNLIMITED:
        return 0
    return max(0, i - window_back + 1)


def stanza_reference(codes, window_back, window_forward, binary, ordered):
    n, p = codes.shape
    colsum = lane_sums(codes)
    rows = []
    for i in range(n):
        start = window_start(i, window_back)
        x = codes[i]
        if ordered:
            g = colsum(start, i - 1) if start < i else np.zeros(p)
            rows.append(directed(connection_reference(g, x, 1.0, True)))
            continue
        end = i if window_forward <= 0 else min(i + window_forward, n - 1)
        t = pair_products(colsum(start, end))
        if start < i:
            t = t - pair_products(colsum(start, i - 1))
        if end > i:
            t = t - pair_products(colsum(i + 1, end))
        rows.append(t)
    width = p * p if ordered else p * (p - 1) // 2
    out = np.array(rows, dtype=np.float64).reshape(n, width)
    return binarized(out) if binary else out


def rolling_reference(codes, window_size):
    n, p = codes.shape
    colsum = lane_sums(codes)
    rows = [colsum(max(0, k - window_size + 1) if window_size > 0 else k, k) for k in range(n)]
    return np.array(rows, dtype=np.float64).reshape(n, p)


def flat_index(indices, dims):
    index, stride = 0, 1
    for i, d in zip(indices, dims):
        index += i * stride
        stride *= d
    return index


def tensor_reference(call, ordered, misses):
    """apply_tensor_unit by a plain scan of every earlier row."""
    tensor, dims = call["tensor"], call["dims"]
    context, codes, times = call["context_lookup"], call["codes"], call["times"]
    receivers = set(call["dims_receiver"])
    n_factors = context.shape[1]
    p = codes.shape[1]
    default = list(dims) == [2]

    def cell(k, i, kind):
        levels = [int(context[i if a in receivers else k, a]) for a in range(n_factors)]
        return tensor[flat_index(levels + [kind], dims)]

    def own_cell(i, kind):
        return tensor[flat_index([int(v) for v in context[i]] + [kind], dims)]

    rows, miss_rows = [], []
    for i in call["unit_rows"]:
        ground = np.zeros(p)
        for k in range(i - 1, -1, -1):
            window = float(math.trunc(tensor[1])) if default else cell(k, i, 1)
            if times[k] + window > times[i]:
                weight = float(math.trunc(tensor[0])) if default else cell(k, i, 0)
                ground = ground + weight * codes[k]
        response_weight = float(math.trunc(tensor[0] if default else own_cell(i, 0)))
        r = codes[i]
        rows.append(directed(connection_reference(ground, r, response_weight, ordered)))
        miss_rows.append(directed(np.multiply.outer(ground, (r == 0.0).astype(np.float64))))
    width = p * p
    rows = np.array(rows, dtype=np.float64).reshape(len(rows), width)
    out = {"connection_counts": rows.sum(axis=0), "row_connection_counts": rows}
    if misses and width:
        miss_rows = np.array(miss_rows, dtype=np.float64).reshape(len(miss_rows), width)
        out["miss_counts"] = miss_rows.sum(axis=0)
        out["row_miss_counts"] = miss_rows
    return out


def decay_reference(codes, unit_rows, weights, skip_zero):
    """Per-row directed connection rows of a decay-weighted unit (ground weights
    weights(r) for the rows before r), summed in NumPy's order."""
    p = codes.shape[1]
    rows = []
    for r in unit_rows:
        if skip_zero and r == 0:
            continue
        w = weights(r)
        g = (w[:r, None] * codes[:r]).sum(axis=0)
        x = codes[r]
        m = np.outer(g, x) + 0.5 * np.outer(x, x)
        m[np.diag_indices(p)] = g * x
        rows.append(m.flatten(order="F"))
    return np.array(rows).reshape(-1, p * p)


def fold_reference(directed, p, diagonal=False):
    """A directed row folded to the unordered layout (with the diagonal on
    request: pair (j, j) holds the directed cell (j, j) once)."""
    d = directed.reshape(p, p, order="F")
    return np.array([d[i, j] + d[j, i] if i != j else d[j, j] for i, j in pairs(p, diagonal)])
