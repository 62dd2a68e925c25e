#include <windows.h>

#include "platform/secure_zero.h"

namespace velmora {

void secureZero(void* data, size_t size) {
  SecureZeroMemory(data, size);
}

}  // namespace velmora
