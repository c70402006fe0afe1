// Line-major data: values held one line after another, as a type of its own.
//
// A code matrix comes in two orientations. The row kernels and the stanza
// take it as an arma::mat with one code row per matrix row (p columns). The
// tensor accumulation, the decay accumulation and the finalisation read whole
// lines, so they take them line-major: line u is the contiguous block of `width`
// values starting at line(u), which is the memory layout of NumPy's row-major
// (n_lines x width) array, so such a block crosses the module boundary without
// a transpose. The two are distinct types, so that handing one where the
// other is expected does not compile.
#pragma once

#include <armadillo>
#include <cstdint>
#include <utility>
#include <vector>

namespace libquorl {

using IntList = std::vector<std::int32_t>;

template <class T>
class LineMajor {
public:
    LineMajor() = default;

    // n_lines lines of `width` values, filled as arma::fill says.
    template <class Fill>
    LineMajor(arma::uword width, arma::uword n_lines, const Fill& fill)
        : values_(width, n_lines, fill) {}

    // Takes over a matrix whose column u is line u (it may be a view over
    // memory owned elsewhere, which then has to outlive this value).
    static LineMajor of_columns(arma::Mat<T>&& columns) { return LineMajor(std::move(columns)); }

    arma::uword width() const { return values_.n_rows; }
    arma::uword n_lines() const { return values_.n_cols; }
    arma::uword n_values() const { return values_.n_elem; }

    // Line u's first value. Also valid for lines of width 0, whose memory
    // pointer is null (colptr() would bind a reference to it).
    T* line(arma::uword u) { return values_.memptr() + u * values_.n_rows; }
    const T* line(arma::uword u) const { return values_.memptr() + u * values_.n_rows; }

    T* values() { return values_.memptr(); }
    const T* values() const { return values_.memptr(); }

    // Value `k` of line `u`.
    T at(arma::uword k, arma::uword u) const { return values_.at(k, u); }

private:
    explicit LineMajor(arma::Mat<T>&& columns) : values_(std::move(columns)) {}

    arma::Mat<T> values_;
};

// Per-line values: one connection vector, one row of values, or (for the
// tensor accumulation) one code row per line.
using Lines = LineMajor<double>;
// Context factor levels line-major: line r holds row r's level on every factor.
using ContextLines = LineMajor<std::int32_t>;

// Column c of a matrix as a pointer, also when the matrix has no rows (its
// memory pointer is then null and colptr() would bind a reference to it).
template <class M>
inline auto column_of(M& m, arma::uword c) { return m.memptr() + c * m.n_rows; }

// Line u is the column of the same number.
template <class T>
inline T* column_of(LineMajor<T>& lines, arma::uword u) { return lines.line(u); }

}  // namespace libquorl
