// The system's handle of an open socket, as Asio's native_handle() gives it.
#ifndef VELMORA_PLATFORM_NATIVE_SOCKET_H_
#define VELMORA_PLATFORM_NATIVE_SOCKET_H_

#include <cstdint>

namespace velmora {

#ifdef _WIN32
using NativeSocket = uintptr_t;                              // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace velmora

#endif  // VELMORA_PLATFORM_NATIVE_SOCKET_H_
