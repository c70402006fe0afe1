#include <stdexcept>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/write_line.h"
#include "kernels/sums.h"
#include "kernels/vector_clones.h"
#include "layout/layout.h"
#include "messages.h"

namespace libquorl {
namespace {

constexpr std::int32_t unlimited = 2147483647;

// First row of the backward window of focal row i. Computed in 64 bits so that
// every window_back, including -2^31, keeps the meaning of its sign.
std::int64_t window_start(std::int64_t i, std::int32_t window_back) {
    if (window_back == 0) return i;
    if (window_back == unlimited) return 0;
    return std::max<std::int64_t>(0, i - window_back + 1);
}

std::int64_t window_end(std::int64_t i, std::int32_t window_forward, std::int64_t n) {
    if (window_forward <= 0) return i;
    return std::min<std::int64_t>(i + window_forward, n - 1);
}

// Rows a backward window spans at most (the focal row included).
std::int64_t back_rows(std::int32_t window_back, std::int64_t n) {
    if (window_back == unlimited) return n;
    return window_back == 0 ? 1 : std::max<std::int64_t>(window_back, 0);
}

// A backward window that starts after the focal row cannot be split into back
// and forward parts; the error names the range operation that fails.
[[noreturn]] void throw_inverted_window(std::int64_t start, std::int64_t end) {
    if (start > end) throw std::out_of_range(messages::rows_out_of_bounds);
    throw std::out_of_range(messages::tail_rows_out_of_bounds);
}

LIBQUORL_VECTOR_CLONES
Lines stanza_directed(const arma::mat& codes, std::int32_t window_back, bool binary) {
    const arma::uword n = codes.n_rows, p = codes.n_cols;
    RowRangeSums sums(codes, RowRangeSums::running_pays(codes, back_rows(window_back, n)));
    Lines out(p * p, n, arma::fill::none);
    std::vector<double> ground(p), response(p), line(p * p);
    for (arma::uword i = 0; i < n; ++i) {
        const std::int64_t start = window_start(i, window_back);
        std::fill(ground.begin(), ground.end(), 0.0);
        if (start < std::int64_t(i)) sums.sum(start, i - 1, ground.data());
        gather_row(codes, i, response.data());
        connection_matrix_into(ground.data(), response.data(), p, 1.0, true, line.data());
        write_line(line.data(), p * p, column_of(out, i), binary);
    }
    return out;
}

// Every co-occurrence in the window except those wholly inside the back part
// or wholly inside the forward part: products of the window sum, less the
// products of each part's sum. Each line is made where it goes, binarised as
// it is made: through a line in cache and a copy, it measured 5 to 20 %
// slower on a 700 MB result.
LIBQUORL_VECTOR_CLONES
Lines stanza_undirected(const arma::mat& codes, std::int32_t window_back,
                        std::int32_t window_forward, bool binary, arma::uword width) {
    const arma::uword n = codes.n_rows, p = codes.n_cols;
    const bool running = RowRangeSums::running_pays(
        codes, back_rows(window_back, n) + std::max(window_forward, 0));
    // The whole window and its two parts each move forward on their own.
    RowRangeSums whole_sums(codes, running), back_sums(codes, running), forward_sums(codes, running);
    Lines out(width, n, arma::fill::none);
    std::vector<double> whole(p), back(p), forward(p);
    for (arma::uword i = 0; i < n; ++i) {
        const std::int64_t start = window_start(i, window_back);
        const std::int64_t end = window_end(i, window_forward, n);
        if (window_back < 0) throw_inverted_window(start, end);
        const bool has_back = start < std::int64_t(i), has_forward = end > std::int64_t(i);
        whole_sums.sum(start, end, whole.data());
        if (has_back) back_sums.sum(start, i - 1, back.data());
        if (has_forward) forward_sums.sum(i + 1, end, forward.data());
        double* t = column_of(out, i);
        for (arma::uword b = 1; b < p; ++b)
            for (arma::uword a = 0; a < b; ++a) {
                double v = whole[b] * whole[a];
                if (has_back) v = v - back[b] * back[a];
                if (has_forward) v = v - forward[b] * forward[a];
                if (binary) v = v > 0.0 ? 1.0 : v;
                *t++ = v;
            }
    }
    return out;
}

}  // namespace

// Binarising each line as soon as it is written equals binarising the whole
// result at the end: the step acts on every value alone.
Lines accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                        std::int32_t window_forward, bool binary, bool ordered) {
    check_code_count(codes.n_cols);
    const std::int32_t p = static_cast<std::int32_t>(codes.n_cols);
    if (ordered) return stanza_directed(codes, window_back, binary);
    return stanza_undirected(codes, window_back, window_forward, binary,
                             static_cast<arma::uword>(layout_width(p, false, false)));
}

}  // namespace libquorl
