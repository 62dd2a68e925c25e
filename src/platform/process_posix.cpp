#include <signal.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace velmora {

void prepareProcess() {
  signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // Large blocks (a router's long output, a big reply) come straight from the system and go
  // back to it when freed. By default the allocator raises this threshold as such blocks are
  // freed, and later ones then stay in its heap after the request is over.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velmora
