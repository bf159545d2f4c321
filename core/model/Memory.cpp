#include "core/model/Memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the test below would fail.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace spendlark {

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace spendlark
