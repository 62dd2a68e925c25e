// Waiting on a socket that a library drives itself in non-blocking mode (libssh's).
#ifndef VELMORA_PLATFORM_WAIT_SOCKET_H_
#define VELMORA_PLATFORM_WAIT_SOCKET_H_

#include <chrono>

#include "platform/native_socket.h"

namespace velmora {

// Waits at most `limit` until `socket` can be read from, or also written to when `write`.
// With no socket (kNoSocket) it only sleeps, which still keeps a retry loop from spinning.
void waitForSocket(NativeSocket socket, bool write, std::chrono::milliseconds limit);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_WAIT_SOCKET_H_
