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

// Under AddressSanitizer or ThreadSanitizer another allocator serves every block and takes over
// mallopt, so glibc's heap is never set up; malloc_trim would set it up on first use, and two
// request threads doing that at once crash inside it. There is nothing of glibc's to give back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_ALLOCATOR 1
#endif
#endif

void releaseFreeMemory() {
#if defined(__GLIBC__) && !defined(VELMORA_SANITIZER_ALLOCATOR)
  malloc_trim(0);
#endif
}

}  // namespace velmora
