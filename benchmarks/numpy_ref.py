"""Vectorised NumPy versions of the module's computations.

This is what a competent NumPy user would write instead of calling the
compiled module: prefix sums for window sums, broadcasting for the per-row
connection matrices, and one matrix product for all ground vectors of a unit.
The functions take the same arguments as the module's functions of the same
name and return the same values (up to the rounding of a different summation
order), so that the benchmark compares equal work. They do not validate their
arguments the way the module does: they are meant for well-formed input.

Differences in rounding that are worth knowing:

* window sums come from prefix sums, exact for integer-valued codes but
  subject to cancellation for large real-valued ones (a NaN in ``codes``
  spreads to every later window);
* ground vectors come from a matrix product, so rows are summed in BLAS order.
"""

from __future__ import annotations

from functools import lru_cache

import numpy as np

INT32_MAX = 2147483647

_MODELS = {"binary": "binary", "product": "product", "sqrt": "sqrt", "log1p": "log1p",
           "log": "log1p"}


def parse_weight(weight) -> str:
    """'binary', 'product', 'sqrt' or 'log1p' from a bool or a model name."""
    if isinstance(weight, bool):
        return "binary" if weight else "product"
    # only ASCII letters are lowered, as the module does
    lowered = weight.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                             "abcdefghijklmnopqrstuvwxyz"))
    try:
        return _MODELS[lowered]
    except KeyError:
        raise ValueError(f"Unknown weight model '{weight}'; expected one of 'binary', "
                         "'product', 'sqrt', 'log1p'.") from None


def layout_width(p: int, ordered: bool, diagonal: bool) -> int:
    if ordered:
        return p * p
    return p * (p + 1) // 2 if diagonal else p * (p - 1) // 2


@lru_cache(maxsize=None)
def pair_index(p: int, diagonal: bool = False):
    """(lo, hi) code numbers of the unordered layout, sorted by hi then lo."""
    hi, lo = np.tril_indices(p, 0 if diagonal else -1)
    return lo, hi


@lru_cache(maxsize=None)
def _fold_columns(p: int, diagonal: bool):
    """Directed columns to add for every unordered entry, and which have a partner."""
    lo, hi = pair_index(p, diagonal)
    first = lo + hi * p
    second = hi + lo * p
    off = lo != hi
    return first, second[off], np.flatnonzero(off)


def binarize(x: np.ndarray) -> np.ndarray:
    """Every entry > 0 becomes 1.0, in place; zero, negative and NaN stay."""
    x[x > 0] = 1.0
    return x


def apply_weight(x: np.ndarray, model: str, ordered: bool) -> np.ndarray:
    """The weight model, in place where possible; returns the weighted array."""
    if model == "binary":
        return x if ordered else binarize(x)
    if model == "product":
        return x
    with np.errstate(invalid="ignore", divide="ignore"):
        if model == "sqrt":
            return np.sqrt(x, out=x)
        return np.log1p(x, out=x)


def fold(rows: np.ndarray, diagonal: bool = False) -> np.ndarray:
    """Directed rows (n x p^2, entry g + r*p) to the unordered layout."""
    rows = np.asarray(rows, dtype=np.float64)
    c = rows.shape[1]
    p = int(round(np.sqrt(c)))
    if c != p * p:  # lay the first p^2 entries, pad with zeros
        fixed = np.zeros((rows.shape[0], p * p))
        m = min(c, p * p)
        fixed[:, :m] = rows[:, :m]
        rows = fixed
    first, second, off = _fold_columns(p, diagonal)
    out = rows[:, first]
    out[:, off] += rows[:, second]
    return out


# ----------------------------------------------------------------- kernels

def connection_matrix(ground, response, response_weight=1.0, ordered=True):
    g = np.asarray(ground, dtype=np.float64)
    r = np.asarray(response, dtype=np.float64)
    a = np.multiply.outer(r, r)
    b = np.multiply.outer(g, r)
    if ordered:
        np.fill_diagonal(a, 0.0)
        a *= response_weight * 0.5
        a += b
        return a
    a *= response_weight
    a += b
    a += b.T
    return a


def row_connections(codes, binary=True):
    codes = np.asarray(codes, dtype=np.float64)
    lo, hi = pair_index(codes.shape[1])
    out = codes[:, lo] * codes[:, hi]
    return binarize(out) if binary else out


def _prefix(codes):
    c = np.zeros((codes.shape[0] + 1, codes.shape[1]))
    np.cumsum(codes, axis=0, out=c[1:])
    return c


def rolling_window_sum(codes, window_size=1):
    codes = np.asarray(codes, dtype=np.float64)
    n = codes.shape[0]
    if window_size <= 1 or n == 0:
        return codes.copy()
    c = _prefix(codes)
    k = np.arange(n)
    start = np.maximum(0, k - window_size + 1)
    return c[k + 1] - c[start]


def _window_start(n, window_back):
    i = np.arange(n, dtype=np.int64)
    if window_back == INT32_MAX:
        return np.zeros(n, dtype=np.int64)
    if window_back == 0:
        return i
    return np.maximum(0, i - window_back + 1)


def accumulate_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False,
                      chunk=8192):
    codes = np.asarray(codes, dtype=np.float64)
    n, p = codes.shape
    start = _window_start(n, window_back)
    c = _prefix(codes)
    if ordered:
        out = np.empty((n, p * p))
        diag = np.arange(p)
        for s in range(0, n, chunk):
            e = min(n, s + chunk)
            i = np.arange(s, e)
            st = np.minimum(start[s:e], i)  # start > i (negative window): no ground
            g = c[i] - c[st]
            r = codes[s:e]
            o = out[s:e].reshape(e - s, p, p)  # o[u, response, ground]
            np.multiply(r[:, :, None], g[:, None, :], out=o)
            rr = r[:, :, None] * r[:, None, :]
            rr[:, diag, diag] = 0.0
            rr *= 0.5
            o += rr
        return binarize(out) if binary else out

    if window_back < 0 and n > 0:
        raise IndexError("negative window_back")
    lo, hi = pair_index(p)
    out = np.empty((n, lo.size))
    for s in range(0, n, chunk):
        e = min(n, s + chunk)
        i = np.arange(s, e)
        x = codes[s:e]
        back = c[i] - c[start[s:e]]
        xl, xh = x[:, lo], x[:, hi]
        o = out[s:e]
        np.multiply(xl, xh, out=o)
        if window_forward > 0:
            end = np.minimum(i + min(window_forward, n), n - 1)
            fwd = c[end + 1] - c[i + 1]
            both = back + fwd
            o += xl * both[:, hi] + both[:, lo] * xh
            o += back[:, lo] * fwd[:, hi] + fwd[:, lo] * back[:, hi]
        else:
            o += xl * back[:, hi] + back[:, lo] * xh
    return binarize(out) if binary else out


# ------------------------------------------------------ tensor accumulation

def _is_default(dims):
    return len(dims) == 1 and dims[0] == 2


def ground_weights(tensor, dims, dims_receiver, context_lookup, rows, times):
    """Weight of every candidate ground row k < max(rows) for every unit row.

    Returns (W, response_weight): W is len(rows) x max(rows), zero where k is no
    ground row of that unit row, so that W @ codes[:max(rows)] is every
    ground vector of the unit at once.
    """
    tensor = np.asarray(tensor, dtype=np.float64)
    kmax = int(rows.max()) if rows.size else 0
    k = np.arange(kmax)
    t_resp = times[rows][:, None]
    before = k[None, :] < rows[:, None]
    if _is_default(dims):
        weight = np.trunc(tensor[0])
        window = np.trunc(tensor[1])
        inside = before & (times[:kmax][None, :] + window > t_resp)
        return inside * weight, np.full(rows.size, weight)
    n = len(dims) - 1
    strides = np.cumprod([1] + list(dims[:-1])).astype(np.int64)
    lookup = np.asarray(context_lookup, dtype=np.int64)
    recv = np.zeros(n, dtype=bool)
    recv[[a for a in dims_receiver if a < n]] = True
    # cell of the pair (k, i): the ground row's levels, receiver axes from row i
    base_k = lookup[:kmax][:, ~recv] @ strides[:n][~recv]
    base_i = lookup[rows][:, recv] @ strides[:n][recv]
    cell = base_i[:, None] + base_k[None, :]
    window = tensor[cell + strides[n]]
    inside = before & (times[:kmax][None, :] + window > t_resp)
    w = np.where(inside, tensor[cell], 0.0)
    resp = np.trunc(tensor[lookup[rows] @ strides[:n]])
    return w, resp


def _tensor_rows(tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times,
                 ordered, misses):
    codes = np.asarray(codes, dtype=np.float64)
    times = np.asarray(times, dtype=np.float64)
    rows = np.asarray(unit_rows, dtype=np.int64).reshape(-1)
    p = codes.shape[1]
    w, resp = ground_weights(tensor, dims, dims_receiver, context_lookup, rows, times)
    g = w @ codes[:w.shape[1]]
    r = codes[rows]
    out = np.empty((rows.size, p, p))  # out[u, response, ground]: entry g + r*p
    np.multiply(r[:, :, None], g[:, None, :], out=out)
    rr = r[:, :, None] * r[:, None, :]
    if ordered:
        diag = np.arange(p)
        rr[:, diag, diag] = 0.0
        rr *= (0.5 * resp)[:, None, None]
        out += rr
    else:
        rr *= resp[:, None, None]
        out += rr
        out += g[:, :, None] * r[:, None, :]
    miss = None
    if misses:
        miss = (r == 0.0)[:, :, None] * g[:, None, :]
        miss = miss.reshape(rows.size, p * p)
    return out.reshape(rows.size, p * p), miss


def apply_tensor_unit(tensor, dims, dims_sender, dims_receiver, dims_mode, context_lookup,
                      unit_rows, codes, times, ordered=True, misses=False):
    rows, miss = _tensor_rows(tensor, dims, dims_receiver, context_lookup, unit_rows, codes,
                              times, ordered, misses)
    res = {"connection_counts": rows.sum(axis=0), "row_connection_counts": rows}
    if misses and rows.shape[1] > 0:
        res["miss_counts"] = miss.sum(axis=0)
        res["row_miss_counts"] = miss
    return res


# ------------------------------------------------------------ finalisation

def finalize_row_connections(row_conn, n_codes, ordered=False, weight="binary",
                             diagonal=False):
    model = parse_weight(weight)
    row_conn = np.asarray(row_conn, dtype=np.float64)
    width = layout_width(n_codes, ordered, diagonal)
    if row_conn.shape[0] == 0:
        return np.zeros((0, width))
    if ordered:
        lines = row_conn.copy()
    else:
        lines = fold(row_conn, diagonal)
    if lines.shape[1] != width:
        raise RuntimeError(f"copy into submatrix: incompatible matrix dimensions: 1x{width} "
                           f"and 1x{lines.shape[1]}")
    return apply_weight(lines, model, ordered)


def aggregate_row_connections(row_conn, n_codes, ordered=False, weight="binary",
                              diagonal=False):
    return finalize_row_connections(row_conn, n_codes, ordered, weight, diagonal).sum(axis=0)


def weight_rows(rows, ordered=False, weight="binary"):
    return apply_weight(np.array(rows, dtype=np.float64), parse_weight(weight), ordered)


def finalize_self_connections(row_conn, n_codes, ordered=False, weight="binary"):
    model = parse_weight(weight)
    row_conn = np.asarray(row_conn, dtype=np.float64)
    if row_conn.shape[1] != n_codes * n_codes:
        raise ValueError("row_conn must have n_codes^2 columns")
    return apply_weight(row_conn[:, ::n_codes + 1][:, :n_codes].copy(), model, ordered)


def aggregate_self_connections(row_conn, n_codes, ordered=False, weight="binary"):
    row_conn = np.asarray(row_conn, dtype=np.float64)
    if row_conn.shape[0] == 0:
        parse_weight(weight)
        return np.zeros(n_codes)
    return finalize_self_connections(row_conn, n_codes, ordered, weight).sum(axis=0)


def accumulate_unit_networks(tensor, dims, dims_sender, dims_receiver, dims_mode,
                             context_lookup, unit_rows, codes, times, ordered=False,
                             weight="binary", misses=True, diagonal=False):
    model = parse_weight(weight)
    p = np.shape(codes)[1]
    hits, miss = _tensor_rows(tensor, dims, dims_receiver, context_lookup, unit_rows, codes,
                              times, True, misses)
    res = {}
    kinds = [("connection_counts", "self_connection_counts", hits)]
    if misses and layout_width(p, ordered, diagonal) > 0:
        kinds.append(("miss_counts", "self_miss_counts", miss))
    for name, self_name, rows in kinds:
        # fold once; the raw lines are returned, weighted copies are summed
        lines = rows if ordered else fold(rows, diagonal)
        diag = rows[:, ::p + 1][:, :p] if p else rows[:, :0]
        res[name] = apply_weight(lines.copy(), model, ordered).sum(axis=0)
        res["row_" + name] = lines
        res[self_name] = apply_weight(diag.copy(), model, ordered).sum(axis=0)
        res["row_" + self_name] = np.ascontiguousarray(diag)
    if len(kinds) == 1:
        return res
    order = ["connection_counts", "row_connection_counts", "self_connection_counts",
             "row_self_connection_counts", "miss_counts", "row_miss_counts",
             "self_miss_counts", "row_self_miss_counts"]
    return {key: res[key] for key in order}


# -------------------------------------------------------- decay accumulation

def accumulate_unit(codes, unit_rows, decay_fn, ordered=False, vectorised_decay=True):
    """Decay-weighted accumulation of one unit.

    With ``vectorised_decay`` (the default) the decay function is evaluated
    once, on the matrix of distances of every unit row to every earlier row,
    which is what a NumPy user with an element-wise decay would do. Without it,
    it is called once per unit row with the 1-D distances [r, ..., 1, 0], as
    the module calls it.
    """
    codes = np.asarray(codes, dtype=np.float64)
    p = codes.shape[1]
    rows = np.asarray(unit_rows, dtype=np.int64).reshape(-1)
    rows = rows[rows != 0]
    if rows.size and (rows.min() < 0 or rows.max() >= codes.shape[0]):
        raise IndexError("Mat::row(): index out of bounds")
    acc = np.zeros((p, p))
    if rows.size:
        kmax = int(rows.max())
        if vectorised_decay:
            dist = rows[:, None] - np.arange(kmax)[None, :]
            w = np.asarray(decay_fn(np.maximum(dist, 0).astype(np.float64)))
            w = np.where(dist > 0, w, 0.0)
        else:
            w = np.zeros((rows.size, kmax))
            for u, r in enumerate(rows.tolist()):
                w[u, :r] = np.asarray(decay_fn(np.arange(r, -1, -1, dtype=np.float64)))[:r]
        g = w @ codes[:kmax]
        r = codes[rows]
        acc = g.T @ r  # acc[ground, response]
        rr = r.T @ r
        np.fill_diagonal(rr, 0.0)
        rr *= 0.5
        acc += rr
    if ordered:
        return acc.reshape(-1, order="F")
    return fold(acc.reshape(1, -1, order="F"))[0]
