#include "convert.h"

#include <algorithm>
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

// dst = transpose of the row-major rows x cols block src, written row-major
// (cols x rows). Every conversion between NumPy's row-major arrays and the
// core's column-major matrices is such a transpose; it goes block by block so
// that reads and writes both stay within a few cache lines.
template <class Src, class Dst>
void transpose(const Src* src, std::size_t rows, std::size_t cols, Dst* dst) {
    constexpr std::size_t block = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += block) {
        const std::size_t i1 = std::min(rows, i0 + block);
        for (std::size_t j0 = 0; j0 < cols; j0 += block) {
            const std::size_t j1 = std::min(cols, j0 + block);
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) dst[j * rows + i] = static_cast<Dst>(src[i * cols + j]);
        }
    }
}

// The view is C-contiguous (the ndarray constraint), so its rows lie one
// after another; element (i, j) goes to the matrix's (i, j).
template <class M, class Array>
M matrix_from(const Array& a) {
    M m(a.shape(0), a.shape(1));
    transpose(a.data(), a.shape(0), a.shape(1), m.memptr());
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
    transpose(m.memptr(), cols, rows, dst);  // column-major r x c is row-major c x r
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
