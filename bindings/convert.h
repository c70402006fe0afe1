// Conversions between Python values and the core's owned values, shared by
// every binding: one routine per kind of value.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <initializer_list>
#include <utility>

#include "libquorl.h"

namespace nb = nanobind;

// Accepted arrays: writable (non-const), C-contiguous, on the CPU. Arrays of
// another dtype or memory order are converted by their framework first.
using FloatArray2D = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatArray1D = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IntArray2D = nb::ndarray<std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Results: NumPy arrays over buffers owned by a capsule.
using ResultArray2D = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using ResultArray1D = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

using WeightArg = std::variant<bool, std::string>;

// A 2-D array as a column-major matrix with the same rows (a copy): the code
// matrix of the row kernels, the stanza and the decay accumulation.
arma::mat mat_from_array(const FloatArray2D& a);
// A 2-D array of lines (one per row) as the core's line-major values. They
// read the array's memory in place: valid while the array is, they must not
// outlive the binding's call, which runs no Python code.
libquorl::Lines lines_from_array(const FloatArray2D& a);
// The same lines as a copy of their own, for a core that calls Python code
// meanwhile, which could change the array.
libquorl::Lines lines_copied_from_array(const FloatArray2D& a);
arma::vec vec_from_array(const FloatArray1D& a);
arma::rowvec rowvec_from_array(const FloatArray1D& a);

// The nine tensor arguments of apply_tensor_unit and accumulate_unit_networks
// as the core's record, the arrays read in place as lines_from_array does.
libquorl::TensorUnitInput tensor_unit_input(const FloatArray1D& tensor, libquorl::IntList dims,
                                            libquorl::IntList dims_sender,
                                            libquorl::IntList dims_receiver,
                                            libquorl::IntList dims_mode,
                                            const IntArray2D& context_lookup,
                                            libquorl::IntList unit_rows, const FloatArray2D& codes,
                                            const FloatArray1D& times);

// A column-major matrix as a row-major array with the same rows.
ResultArray2D array_from_mat(const arma::mat& m);
// The exports below take over the core's buffer: the capsule owns the moved
// value and NumPy refers to its memory without a copy.
ResultArray2D array_from_lines(libquorl::Lines&& lines);
ResultArray1D array_from_vec(arma::vec&& v);
ResultArray1D array_from_vec(arma::rowvec&& v);
// Whole numbers as a NumPy array of int64 or int32 over the vector's buffer.
nb::object array_from_vector(std::vector<std::int64_t>&& v);
nb::object array_from_vector(std::vector<std::int32_t>&& v);

// Makes NumPy's C interface available to the conversions; called once, when
// the module is imported.
void import_numpy();

// Builds a dict of result arrays in the given key order.
class DictBuilder {
public:
    DictBuilder& add(const char* key, arma::rowvec&& v);
    DictBuilder& add(const char* key, libquorl::Lines&& lines);
    nb::dict build() { return std::move(dict_); }

private:
    void set(const char* key, const nb::object& value);

    nb::dict dict_;
};

// Runs a core computation without the interpreter lock, so that other Python
// threads go on meanwhile. The computation must not touch Python objects: it
// reads the argument arrays' memory, which their references keep alive.
template <class Compute>
auto without_gil(Compute&& compute) {
    nb::gil_scoped_release release;
    return compute();
}

// Wrap a Python callable for the core. The closures borrow the caller's
// reference, which outlives every call the core makes.
libquorl::DecayFunction decay_function(nb::handle fn);
libquorl::RowDecayFunction row_decay_function(nb::handle fn);
