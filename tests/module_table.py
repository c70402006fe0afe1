"""The module's function table: every function with its parameters, their
kinds and defaults, and its result kind, in registration order.

The surface, stub, leak and fuzz tests all check the module against this one
table.
"""

from typing import NamedTuple

REQUIRED = object()

# Parameter kinds, with the type text nanobind renders for each.
F1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
F2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
I2 = "ndarray[dtype=int32, shape=(*, *), order='C', device='cpu']"
INTS = "collections.abc.Sequence[int]"
INT = "int"
FLOAT = "float"
BOOL = "bool"
WEIGHT = "bool | str"
OBJECT = "object"

# Result kinds, with their type texts.
ARRAY_1D = "numpy.ndarray[dtype=float64, shape=(*)]"
ARRAY_2D = "numpy.ndarray[dtype=float64, shape=(*, *)]"
DICT = "dict"
RESULT_NDIM = {ARRAY_1D: 1, ARRAY_2D: 2}


class Param(NamedTuple):
    name: str
    kind: str
    default: object = REQUIRED


class Function(NamedTuple):
    name: str
    params: list
    result: str

    @property
    def param_names(self):
        return [p.name for p in self.params]

    @property
    def defaults(self):
        return {p.name: p.default for p in self.params if p.default is not REQUIRED}


_TENSOR_ARGS = [Param("tensor", F1), Param("dims", INTS), Param("dims_sender", INTS),
                Param("dims_receiver", INTS), Param("dims_mode", INTS),
                Param("context_lookup", I2), Param("unit_rows", INTS), Param("codes", F2),
                Param("times", F1)]
_ROW_CONN = [Param("row_conn", F2), Param("n_codes", INT), Param("ordered", BOOL, False),
             Param("weight", WEIGHT, "binary")]

FUNCTIONS = [
    Function("connection_matrix",
             [Param("ground", F1), Param("response", F1), Param("response_weight", FLOAT, 1.0),
              Param("ordered", BOOL, True)], ARRAY_2D),
    Function("accumulate_stanza",
             [Param("codes", F2), Param("window_back", INT, 1), Param("window_forward", INT, 0),
              Param("binary", BOOL, True), Param("ordered", BOOL, False)], ARRAY_2D),
    Function("row_connections", [Param("codes", F2), Param("binary", BOOL, True)], ARRAY_2D),
    Function("rolling_window_sum", [Param("codes", F2), Param("window_size", INT, 1)], ARRAY_2D),
    Function("flat_index", [Param("indices", INTS), Param("dims", INTS)], INT),
    Function("accumulate_unit",
             [Param("codes", F2), Param("unit_rows", INTS), Param("decay_fn", OBJECT),
              Param("ordered", BOOL, False)], ARRAY_1D),
    Function("accumulate_unit_with_rows",
             [Param("codes", F2), Param("unit_rows", INTS), Param("decay_fn", OBJECT),
              Param("ordered", BOOL, False)], DICT),
    Function("apply_tensor_unit",
             _TENSOR_ARGS + [Param("ordered", BOOL, True), Param("misses", BOOL, False)], DICT),
    Function("aggregate_row_connections", _ROW_CONN + [Param("diagonal", BOOL, False)], ARRAY_1D),
    Function("finalize_row_connections", _ROW_CONN + [Param("diagonal", BOOL, False)], ARRAY_2D),
    Function("finalize_self_connections", _ROW_CONN, ARRAY_2D),
    Function("aggregate_self_connections", _ROW_CONN, ARRAY_1D),
    Function("accumulate_unit_networks",
             _TENSOR_ARGS + [Param("ordered", BOOL, False), Param("weight", WEIGHT, "binary"),
                             Param("misses", BOOL, True), Param("diagonal", BOOL, False)], DICT),
    Function("weight_rows",
             [Param("rows", F2), Param("ordered", BOOL, False), Param("weight", WEIGHT, "binary")],
             ARRAY_2D),
]

NAMES = [f.name for f in FUNCTIONS]
BY_NAME = {f.name: f for f in FUNCTIONS}
