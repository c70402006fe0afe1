#include "convert.h"

#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

namespace {

template <class T>
struct ExportBuffer {
    // A fresh block of n values; the request fails as an allocation failure
    // when its byte count would overflow.
    explicit ExportBuffer(std::size_t n) : data(new T[n]) {}

    // Hands the block to a capsule that frees it when the last array
    // referring to it goes away.
    nb::capsule release() {
        nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
        data.release();
        return owner;
    }

    std::unique_ptr<T[]> data;
};

template <class M, class Array>
M matrix_from(const Array& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    M m(rows, cols);
    const auto* src = a.data();
    const std::int64_t s0 = a.stride(0), s1 = a.stride(1);
    // Row-major to column-major: each source row fills one row of m.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) m.at(i, j) = src[i * s0 + j * s1];
    return m;
}

template <class V>
V vector_from(const FloatArray1D& a) {
    V v(a.shape(0));
    if (v.n_elem) std::memcpy(v.memptr(), a.data(), v.n_elem * sizeof(double));
    return v;
}

template <class V>
ResultArray1D array_from_values(const V& v) {
    ExportBuffer<double> buf(v.n_elem);
    if (v.n_elem) std::memcpy(buf.data.get(), v.memptr(), v.n_elem * sizeof(double));
    double* data = buf.data.get();
    return ResultArray1D(data, {v.n_elem}, buf.release());
}

}  // namespace

arma::mat mat_from_array(const FloatArray2D& a) { return matrix_from<arma::mat>(a); }

arma::imat imat_from_array(const IntArray2D& a) { return matrix_from<arma::imat>(a); }

arma::vec vec_from_array(const FloatArray1D& a) { return vector_from<arma::vec>(a); }

arma::rowvec rowvec_from_array(const FloatArray1D& a) { return vector_from<arma::rowvec>(a); }

ResultArray2D array_from_mat(const arma::mat& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    ExportBuffer<double> buf(rows * cols);
    double* dst = buf.data.get();
    for (std::size_t j = 0; j < cols; ++j) {
        const double* col = m.colptr(j);
        for (std::size_t i = 0; i < rows; ++i) dst[i * cols + j] = col[i];
    }
    return ResultArray2D(dst, {rows, cols}, buf.release());
}

ResultArray1D array_from_vec(const arma::vec& v) { return array_from_values(v); }
ResultArray1D array_from_vec(const arma::rowvec& v) { return array_from_values(v); }

IndexArray1D array_from_indices(const arma::uvec& v) {
    ExportBuffer<std::int64_t> buf(v.n_elem);
    for (std::size_t k = 0; k < v.n_elem; ++k) buf.data[k] = static_cast<std::int64_t>(v[k]);
    std::int64_t* data = buf.data.get();
    return IndexArray1D(data, {v.n_elem}, buf.release());
}

DictBuilder& DictBuilder::add(const char* key, const arma::rowvec& v) {
    dict_[key] = nb::cast(array_from_vec(v));
    return *this;
}

DictBuilder& DictBuilder::add(const char* key, const arma::mat& m) {
    dict_[key] = nb::cast(array_from_mat(m));
    return *this;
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
        nb::object arg = nb::cast(array_from_vec(distances));
        return weights_from(fn(arg));
    };
}

libquorl::RowDecayFunction row_decay_function(nb::handle fn) {
    return [fn](std::int32_t row, arma::uvec ground_rows) {
        nb::object arg = nb::cast(array_from_indices(ground_rows));
        return weights_from(fn(row, arg));
    };
}
