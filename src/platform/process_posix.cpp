#include <signal.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace velmora {

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velmora
