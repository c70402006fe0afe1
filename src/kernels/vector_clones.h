// Hot loops that also come in an AVX2 build, chosen at load time where the
// processor has it. Wider vectors round each product and sum exactly as
// narrow ones do, and nothing is fused (the build turns contraction off), so
// both builds give the same bits.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define LIBQUORL_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIBQUORL_AVX2_CLONES
#endif
