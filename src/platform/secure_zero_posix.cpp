#include <string.h>

#include "platform/secure_zero.h"

namespace velmora {

void secureZero(void* data, size_t size) {
  explicit_bzero(data, size);
}

}  // namespace velmora
