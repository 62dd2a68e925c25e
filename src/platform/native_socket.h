// The system's handle of an open socket, as Asio's native_handle() gives it.
#ifndef VELMORA_PLATFORM_NATIVE_SOCKET_H_
#define VELMORA_PLATFORM_NATIVE_SOCKET_H_

#include <cstdint>

namespace velmora {

#ifdef _WIN32
using NativeSocket = uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

}  // namespace velmora

#endif  // VELMORA_PLATFORM_NATIVE_SOCKET_H_
