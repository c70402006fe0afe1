// A double's bits, for tests that must tell values apart exactly as stored
// (the sign of zero, a NaN, a value's round trip through another type).
#pragma once

#include <cstdint>
#include <cstring>

namespace libquorl {

inline std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace libquorl
