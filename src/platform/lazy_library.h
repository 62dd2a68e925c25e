// Shared libraries that the helper loads the first time it needs them. An idle helper serves
// only its page and a few small JSON routes; the download and SSH libraries, with everything
// they pull in, would otherwise stay resident for nothing.
#ifndef VELMORA_PLATFORM_LAZY_LIBRARY_H_
#define VELMORA_PLATFORM_LAZY_LIBRARY_H_

namespace velmora {

// The address of `symbol` in the shared library named `library`, which is loaded by the first
// call and stays loaded. nullptr when the library or the symbol cannot be found.
void* lazySymbol(const char* library, const char* symbol);

}  // namespace velmora

// Defines the C function `name`, with the signature its header declares, as a call through the
// lazily found address; `failed` is returned when the library cannot be loaded.
#define VELMORA_LAZY_FUNCTION(library, ret, name, params, args, failed)             \
  extern "C" ret name params {                                                      \
    static const auto real =                                                        \
        reinterpret_cast<decltype(&::name)>(::velmora::lazySymbol(library, #name)); \
    return real ? real args : failed;                                               \
  }

#endif  // VELMORA_PLATFORM_LAZY_LIBRARY_H_
