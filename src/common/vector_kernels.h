#pragma once

// ZELK_SSE2 is 1 where the x86 vector kernels are built: the compiler targets SSE2 (every
// x86-64 compiler does) and the build did not ask for the plain kernels alone (cmake
// -DZELK_VECTOR=OFF defines ZELK_PLAIN_KERNELS). Everywhere else, an ARM processor for one,
// the plain kernels are the program's path.
#if defined(__SSE2__) && !defined(ZELK_PLAIN_KERNELS)
#define ZELK_SSE2 1
#include <emmintrin.h>
#else
#define ZELK_SSE2 0
#endif
