// Every message the core's exceptions carry, in one place. They are part of
// the module's errors, so their texts are fixed.
#pragma once

#include <cstdint>
#include <string>

namespace libquorl {

// Largest code count whose p*p still fits a 32-bit signed integer.
constexpr std::int32_t max_codes = 46340;

namespace messages {

// The system's own messages.

inline std::string too_many_codes(std::int64_t p) {
    return "too many codes: " + std::to_string(p) + " codes exceed the supported maximum of " +
           std::to_string(max_codes) +
           " (the square of the code count must fit a 32-bit integer)";
}
inline std::string negative_n_codes(std::int32_t n_codes) {
    return "n_codes must not be negative, got " + std::to_string(n_codes);
}
inline std::string unknown_weight_model(const std::string& name) {
    return "Unknown weight model '" + name +
           "'; expected one of 'binary', 'product', 'sqrt', 'log1p'.";
}
inline constexpr char row_conn_not_square[] = "row_conn must have n_codes^2 columns";
inline constexpr char index_count_mismatch[] = "Number of indices must match number of dimensions.";
inline constexpr char tensor_index_out_of_range[] = "Tensor index out of range for its dimension.";
inline constexpr char tensor_index_too_large[] =
    "tensor index does not fit a 32-bit integer: the tensor has 2^31 cells or more";
inline constexpr char tensor_dims_not_positive[] = "tensor dims must be positive";
inline constexpr char tensor_length_mismatch[] = "tensor length does not match the product of dims";
inline constexpr char dims_per_factor[] = "dims must have one entry per context column plus one";
inline constexpr char receiver_out_of_range[] = "receiver dimension out of range";
inline constexpr char rows_not_covered[] = "times and context_lookup must cover every code row";
inline constexpr char unit_row_out_of_range[] = "unit row index out of range";

// The matrix library's messages, for the checks it used to make on the
// system's behalf: callers know these texts from it.

inline std::string incompatible_dimensions(const std::string& operation, const std::string& a,
                                           const std::string& b) {
    return operation + ": incompatible matrix dimensions: " + a + " and " + b;
}
inline std::string shape(std::uint64_t rows, std::uint64_t cols) {
    return std::to_string(rows) + "x" + std::to_string(cols);
}
inline std::string incompatible_weight_count(std::int64_t expected, std::uint64_t got) {
    return "each_col(): incompatible size; expected " + std::to_string(expected) + "x1, got " +
           std::to_string(got) + "x1";
}
inline constexpr char no_diagonal_to_fold_into[] = "trimatu_ind(): requested diagonal is out of bounds";
inline constexpr char rows_out_of_bounds[] = "Mat::rows(): indices out of bounds or incorrectly used";
inline constexpr char tail_rows_out_of_bounds[] = "Mat::tail_rows(): size out of bounds";
inline constexpr char row_out_of_bounds[] = "Mat::row(): index out of bounds";
inline constexpr char elem_out_of_bounds[] = "Mat::elem(): index out of bounds";
inline constexpr char size_too_large[] = "arma::memory::acquire(): requested size is too large";

}  // namespace messages
}  // namespace libquorl
