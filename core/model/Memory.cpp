#include "core/model/Memory.h"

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
