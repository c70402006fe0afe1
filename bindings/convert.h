// Conversions between Python values and the core's owned values, shared by
// every binding: one routine per kind of value.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "libquorl.h"

namespace nb = nanobind;

// The element types of the arrays the module takes.
enum class ElementType { Float64, Int32 };

template <class T>
constexpr ElementType element_type() {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int32_t>);
    return std::is_same_v<T, double> ? ElementType::Float64 : ElementType::Int32;
}

// Whether `object` is a NumPy array (not a subclass) of `ndim` dimensions and
// elements of `type`, writable, C-contiguous and in the machine's byte order;
// if so, its data, and its shape into `shape`.
void* numpy_array_data(PyObject* object, ElementType type, int ndim, std::size_t* shape) noexcept;

// An array argument as the core reads it, where it lies, for the length of
// the call: writable (non-const), C-contiguous, on the CPU. Arrays of another
// dtype or memory order are converted by their framework first. An argument
// that is already a NumPy array of that kind is read through NumPy's C
// interface (nanobind would ask it for a DLPack capsule, which showed in the
// time of small calls); anything else goes through nanobind's conversion,
// with its conversions and its errors.
template <class T, std::size_t Dims>
class ArrayArg {
public:
    using Checked = nb::ndarray<T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;

    ArrayArg() = default;
    ArrayArg(T* data, const std::size_t* shape, nb::handle array)
        : data_(data), array_(nb::borrow(array)) {
        std::copy(shape, shape + Dims, shape_);
    }
    explicit ArrayArg(Checked&& checked) : data_(checked.data()), checked_(std::move(checked)) {
        for (std::size_t i = 0; i < Dims; ++i) shape_[i] = checked_.shape(i);
    }

    T* data() const { return data_; }
    std::size_t shape(std::size_t i) const { return shape_[i]; }

private:
    T* data_ = nullptr;
    std::size_t shape_[Dims] = {};
    nb::object array_;  // the NumPy array read directly
    Checked checked_;   // or nanobind's view of another argument
};

using FloatArray2D = ArrayArg<double, 2>;
using FloatArray1D = ArrayArg<double, 1>;
using IntArray2D = ArrayArg<std::int32_t, 2>;

namespace nanobind::detail {

template <class T, std::size_t Dims>
struct type_caster<ArrayArg<T, Dims>> {
    using Arg = ArrayArg<T, Dims>;
    using Checked = typename Arg::Checked;
    NB_TYPE_CASTER(Arg, make_caster<Checked>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        std::size_t shape[Dims];
        if (void* data = numpy_array_data(src.ptr(), element_type<T>(), int(Dims), shape)) {
            value = Arg(static_cast<T*>(data), shape, src);
            return true;
        }
        make_caster<Checked> checked;
        if (!checked.from_python(src, flags, cleanup)) return false;
        value = Arg(std::move(checked.value));
        return true;
    }
};

}  // namespace nanobind::detail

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
