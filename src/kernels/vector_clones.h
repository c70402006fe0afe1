// Hot loops that also come in AVX2 and AVX-512 builds, one of them chosen at
// load time by what the processor has. Wider vectors round each product and
// sum exactly as narrow ones do, and nothing is fused (the build turns
// contraction off), so every build gives the same bits.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define LIBQUORL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define LIBQUORL_VECTOR_CLONES
#endif
