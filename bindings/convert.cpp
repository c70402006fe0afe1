#include "convert.h"

// NumPy's C interface, for the result arrays that are made by the thousand
// (dict results, decay arguments): it makes an array over the core's buffer
// directly, where going through numpy.asarray costs several times as much.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

namespace {

// Moves a core value onto the heap and hands it to a capsule that deletes it
// when the last array referring to its memory goes away.
template <class Value>
std::pair<Value*, nb::capsule> owned(Value&& value) {
    auto held = std::make_unique<Value>(std::move(value));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<Value*>(p); });
    return {held.release(), std::move(owner)};
}

// A C-contiguous, writable NumPy array of `type` over `data`, whose memory
// `owner` keeps alive for as long as the array (or a view of it) lives.
nb::object numpy_array(void* data, int type, std::initializer_list<npy_intp> shape,
                       nb::capsule owner) {
    PyObject* array = PyArray_New(&PyArray_Type, static_cast<int>(shape.size()),
                                  const_cast<npy_intp*>(shape.begin()), type, nullptr, data, 0,
                                  NPY_ARRAY_CARRAY, nullptr);
    if (!array) throw nb::python_error();
    // The array takes over the capsule's reference, whatever the outcome.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release().ptr()) < 0) {
        Py_DECREF(array);
        throw nb::python_error();
    }
    return nb::steal(array);
}

template <class Vector>
nb::object numpy_vector(Vector&& v, int type = NPY_DOUBLE) {
    const auto n = static_cast<npy_intp>(v.n_elem);
    auto [held, owner] = owned(std::move(v));
    return numpy_array(held->memptr(), type, {n}, std::move(owner));
}

template <class Value>
nb::object numpy_vector_of(std::vector<Value>&& v, int type) {
    const auto n = static_cast<npy_intp>(v.size());
    auto [held, owner] = owned(std::move(v));
    return numpy_array(held->data(), type, {n}, std::move(owner));
}

nb::object numpy_lines(libquorl::Lines&& lines) {
    const auto n = static_cast<npy_intp>(lines.n_lines());
    const auto width = static_cast<npy_intp>(lines.width());
    auto [held, owner] = owned(std::move(lines));
    return numpy_array(held->values(), NPY_DOUBLE, {n, width}, std::move(owner));
}

// dst = transpose of the row-major rows x cols block src, written row-major
// (cols x rows): the conversion between a NumPy array and a column-major
// matrix. It goes block by block so that reads and writes both stay within a
// few cache lines.
template <class Src, class Dst>
void transpose(const Src* src, std::size_t rows, std::size_t cols, Dst* dst) {
    constexpr std::size_t block = 32;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    for (std::size_t i0 = 0; i0 < rows; i0 += block) {
        const std::size_t i1 = std::min(rows, i0 + block);
        for (std::size_t j0 = 0; j0 < cols; j0 += block) {
            const std::size_t j1 = std::min(cols, j0 + block);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) {
                    // A NumPy array need not be aligned (a view at a byte
                    // offset of a buffer), so values are read through memcpy.
                    Src value;
                    std::memcpy(&value, bytes + (i * cols + j) * sizeof(Src), sizeof(Src));
                    dst[j * rows + i] = static_cast<Dst>(value);
                }
        }
    }
}

// The view is C-contiguous (the ndarray constraint), so its rows lie one
// after another; element (i, j) goes to the matrix's (i, j).
template <class M, class Array>
M matrix_from(const Array& a) {
    M m(a.shape(0), a.shape(1), arma::fill::none);
    transpose(a.data(), a.shape(0), a.shape(1), m.memptr());
    return m;
}

// A copy of the array's lines, of their own.
template <class T, class Array>
libquorl::LineMajor<T> copied_lines(const Array& a) {
    libquorl::LineMajor<T> copy(a.shape(1), a.shape(0), arma::fill::none);
    if (copy.n_values()) std::memcpy(copy.values(), a.data(), copy.n_values() * sizeof(T));
    return copy;
}

// Whether data lies at an address unfit for its type (a NumPy view may start
// at any byte).
template <class T>
bool misaligned(const T* data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0;
}

// A C-contiguous (n x width) array is already laid out line by line, so the
// core reads it where it lies, as lines over the array's memory. That is
// safe for the length of the call: the binding holds a reference to the array
// and runs no Python code, so the module frees nothing meanwhile (the caller
// must not modify the array from another thread during the call, as with
// NumPy). A view at an address unfit for its element type is copied instead.
template <class T, class Array>
libquorl::LineMajor<T> lines_of(const Array& a) {
    T* data = a.data();
    if (misaligned(data)) return copied_lines<T>(a);
    return libquorl::LineMajor<T>::of_columns(
        arma::Mat<T>(data, a.shape(1), a.shape(0), /*copy_aux_mem=*/false, /*strict=*/true));
}

template <class V>
V vector_from(const double* data, std::size_t n) {
    V v(n, arma::fill::none);
    if (v.n_elem) std::memcpy(v.memptr(), data, v.n_elem * sizeof(double));
    return v;
}

// A vector over the array's memory, on the terms of lines_of.
arma::vec vector_over(const FloatArray1D& a) {
    double* data = a.data();
    if (misaligned(data)) return vector_from<arma::vec>(data, a.shape(0));
    return arma::vec(data, a.shape(0), /*copy_aux_mem=*/false, /*strict=*/true);
}

}  // namespace

arma::mat mat_from_array(const FloatArray2D& a) { return matrix_from<arma::mat>(a); }

arma::vec vec_from_array(const FloatArray1D& a) {
    return vector_from<arma::vec>(a.data(), a.shape(0));
}

arma::rowvec rowvec_from_array(const FloatArray1D& a) {
    return vector_from<arma::rowvec>(a.data(), a.shape(0));
}

libquorl::Lines lines_from_array(const FloatArray2D& a) { return lines_of<double>(a); }

libquorl::Lines lines_copied_from_array(const FloatArray2D& a) { return copied_lines<double>(a); }

libquorl::TensorUnitInput tensor_unit_input(const FloatArray1D& tensor, libquorl::IntList dims,
                                            libquorl::IntList dims_sender,
                                            libquorl::IntList dims_receiver,
                                            libquorl::IntList dims_mode,
                                            const IntArray2D& context_lookup,
                                            libquorl::IntList unit_rows, const FloatArray2D& codes,
                                            const FloatArray1D& times) {
    return {vector_over(tensor),
            std::move(dims),
            std::move(dims_sender),
            std::move(dims_receiver),
            std::move(dims_mode),
            lines_of<std::int32_t>(context_lookup),
            std::move(unit_rows),
            lines_from_array(codes),
            vector_over(times)};
}

ResultArray2D array_from_mat(const arma::mat& m) {
    // A fresh row-major block: row i of m becomes line i.
    libquorl::Lines rows(m.n_cols, m.n_rows, arma::fill::none);
    transpose(m.memptr(), m.n_cols, m.n_rows, rows.values());
    return array_from_lines(std::move(rows));
}

ResultArray2D array_from_lines(libquorl::Lines&& lines) {
    const std::size_t n = lines.n_lines(), width = lines.width();
    auto [held, owner] = owned(std::move(lines));
    return ResultArray2D(held->values(), {n, width}, owner);
}

ResultArray1D array_from_vec(arma::vec&& v) {
    auto [held, owner] = owned(std::move(v));
    return ResultArray1D(held->memptr(), {held->n_elem}, owner);
}

ResultArray1D array_from_vec(arma::rowvec&& v) {
    auto [held, owner] = owned(std::move(v));
    return ResultArray1D(held->memptr(), {held->n_elem}, owner);
}

nb::object array_from_vector(std::vector<std::int64_t>&& v) {
    return numpy_vector_of(std::move(v), NPY_INT64);
}

nb::object array_from_vector(std::vector<std::int32_t>&& v) {
    return numpy_vector_of(std::move(v), NPY_INT32);
}

void* numpy_array_data(PyObject* object, ElementType type, int ndim, std::size_t* shape) noexcept {
    if (!PyArray_CheckExact(object)) return nullptr;
    auto* a = reinterpret_cast<PyArrayObject*>(object);
    const int wanted = type == ElementType::Float64 ? NPY_DOUBLE : NPY_INT32;
    if (PyArray_NDIM(a) != ndim || PyArray_TYPE(a) != wanted || !PyArray_ISNOTSWAPPED(a) ||
        !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a))
        return nullptr;
    for (int i = 0; i < ndim; ++i) shape[i] = static_cast<std::size_t>(PyArray_DIM(a, i));
    return PyArray_DATA(a);
}

void import_numpy() {
    if (_import_array() < 0) throw nb::python_error();
}

namespace {

// A result key as a Python string, made once per key (they are literals):
// results are built by the thousand, and decoding and hashing each key anew
// showed in the time of small calls. Used with the interpreter lock held; the
// strings live as long as the process, so nothing is released after the
// interpreter has gone.
nb::handle key_object(const char* key) {
    // A dozen keys: found by their address faster than through a hash.
    static auto* keys = new std::vector<std::pair<const char*, PyObject*>>();
    for (const auto& [text, object] : *keys)
        if (text == key) return object;
    PyObject* object = PyUnicode_InternFromString(key);
    if (!object) throw nb::python_error();
    keys->emplace_back(key, object);
    return object;
}

}  // namespace

DictBuilder& DictBuilder::add(const char* key, arma::rowvec&& v) {
    set(key, numpy_vector(std::move(v)));
    return *this;
}

DictBuilder& DictBuilder::add(const char* key, libquorl::Lines&& lines) {
    set(key, numpy_lines(std::move(lines)));
    return *this;
}

void DictBuilder::set(const char* key, const nb::object& value) {
    if (PyDict_SetItem(dict_.ptr(), key_object(key).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

namespace {

// A decay result must be a writable 1-D float64 array (or convertible to one);
// anything else is a failed cast, whatever this nanobind version reports.
arma::vec weights_from(const nb::object& result) {
    FloatArray1D view;
    if (!nb::try_cast(result, view, true)) throw std::bad_cast();
    return vec_from_array(view);
}

}  // namespace

libquorl::DecayFunction decay_function(nb::handle fn) {
    return [fn](arma::vec distances) {
        nb::object arg = numpy_vector(std::move(distances));
        return weights_from(fn(arg));
    };
}

libquorl::RowDecayFunction row_decay_function(nb::handle fn) {
    return [fn](std::int32_t row, arma::uvec ground_rows) {
        // Indices are 64-bit unsigned; NumPy reads the same bits as int64.
        nb::object arg = numpy_vector(std::move(ground_rows), NPY_INT64);
        return weights_from(fn(row, arg));
    };
}
