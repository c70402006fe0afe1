// log1p with a memory of recent arguments.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "kernels/bits.h"

namespace libquorl {

// Lines of counts hold few distinct values (a few dozen in a whole study),
// and the library's log1p costs far more than a look-up, so the value last
// computed for each of 64 slots is kept, the slot chosen by the argument's
// bits. The same argument gives the same bits either way.
class RecentLog1p {
public:
    // A look-up per value: line sums skip runs of +0.0 (sums.h).
    static constexpr bool skips_zeros = true;

    double operator()(double x) {
        const std::uint64_t bits = bits_of(x);
        Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ULL) >> 58];
        if (slot.bits != bits) slot = {bits, std::log1p(x)};
        return slot.value;
    }

private:
    struct Slot {
        std::uint64_t bits;
        double value;
    };
    // Every slot starts as +0, whose log1p is +0.
    std::array<Slot, 64> slots_{};
};

}  // namespace libquorl
