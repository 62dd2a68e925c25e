#include <dlfcn.h>

#include "platform/lazy_library.h"

namespace velmora {

void* lazySymbol(const char* library, const char* symbol) {
  // Loading an already loaded library only counts a reference, and nothing is ever unloaded.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  return handle ? dlsym(handle, symbol) : nullptr;
}

}  // namespace velmora
