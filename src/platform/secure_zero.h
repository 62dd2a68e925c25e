// Overwriting secrets (a router password, the request that carried it) before their memory goes
// back to the allocator, in a way the compiler may not drop as a dead store.
#ifndef VELMORA_PLATFORM_SECURE_ZERO_H_
#define VELMORA_PLATFORM_SECURE_ZERO_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/port.h"  // secureZero

namespace velmora {

// Zeroes all of `s`'s storage, also what lies past its end from earlier, longer contents, and
// leaves it empty with its storage kept.
template <class Char, class Traits, class Alloc>
void wipe(std::basic_string<Char, Traits, Alloc>& s) {
  s.resize(s.capacity());
  secureZero(s.data(), s.size() * sizeof(Char));
  s.clear();
}

// An allocator that zeroes every block before giving it back, for buffers that may grow while
// they hold a secret: each move to a larger block would otherwise leave a copy behind.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmora

#endif  // VELMORA_PLATFORM_SECURE_ZERO_H_
