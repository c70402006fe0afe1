/*
 * Validates a tensor's shape and receiver axes, turns cell indices into a linear offset and
 * narrows tensor values to 32 bits. scan_unit_rows runs both checks before its first lookup;
 * flat_index then serves the lookups that cannot use precomputed offsets.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include "messages.h"
#include "tensor/tensor.h"

namespace libquorl {

std::int32_t flat_index(const IntList& indices, const IntList& dims) {
    if (indices.size() != dims.size())
        throw std::invalid_argument(messages::index_count_mismatch);
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    std::int64_t index = 0, stride = 1;
    for (std::size_t a = 0; a < dims.size(); ++a) {
        if (dims[a] <= 0 || indices[a] < 0 || indices[a] >= dims[a])
            throw std::out_of_range(messages::tensor_index_out_of_range);
        // The first axis varies fastest: indices {2, 1} in dims {3, 2} give 2 * 1 + 1 * 3 = 5.
        index += std::int64_t(indices[a]) * stride;
        // Once the stride passes the 32-bit range any further non-zero index
        // overflows the result; capping it keeps the 64-bit arithmetic exact.
        stride = std::min(stride * dims[a], limit + 1);
        index = std::min(index, limit + 1);
    }
    if (index > limit)
        throw std::overflow_error(messages::tensor_index_too_large);
    return static_cast<std::int32_t>(index);
}

bool check_tensor_shape(const arma::vec& tensor, const IntList& dims, arma::uword n_factors) {
    const bool default_mode = dims.size() == 1 && dims[0] == 2;
    // The product saturates just past the tensor's length: beyond it the
    // lengths differ whatever the remaining entries are.
    const std::uint64_t length = tensor.n_elem;
    std::uint64_t product = 1;
    for (std::int32_t d : dims) {
        if (d < 1) throw std::invalid_argument(messages::tensor_dims_not_positive);
        // Once saturated, the product stays put, but the loop goes on so that a later non-positive
        // entry is still reported first.
        if (product <= length) {
            const std::uint64_t factor = static_cast<std::uint64_t>(d);
            // Dividing avoids an overflowing product: for length 6 and dims {2, 4}, 2 > 6 / 4 = 1,
            // so the product becomes 7.
            product = product > length / factor ? length + 1 : product * factor;
        }
    }
    if (product != length)
        throw std::invalid_argument(messages::tensor_length_mismatch);
    // The extra axis, the last one, selects weight or window.
    if (!default_mode && dims.size() != n_factors + 1)
        throw std::invalid_argument(messages::dims_per_factor);
    return default_mode;
}

void check_receiver_dims(const IntList& dims_receiver, arma::uword n_factors) {
    for (std::int32_t axis : dims_receiver)
        if (axis < 0 || static_cast<arma::uword>(axis) > n_factors)
            throw std::out_of_range(messages::receiver_out_of_range);
}

std::int32_t truncate_to_int32(double x) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(x);
}

}  // namespace libquorl
