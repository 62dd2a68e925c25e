// The options of the HTTP front's listening socket, set after it is opened and before it is
// bound, so that a bound port keeps meaning "one helper listens here" on every system. POSIX
// systems set address reuse (a restarted helper can bind while old connections linger, and a
// second listener is still refused). Windows sets exclusive use and never address reuse: there
// address reuse lets a second process bind a port another one is listening on.
#ifndef VELMORA_PLATFORM_LISTEN_SOCKET_H_
#define VELMORA_PLATFORM_LISTEN_SOCKET_H_

#include <system_error>

#include "platform/native_socket.h"

namespace velmora {

// Sets the options on the open, unbound socket `s`; returns the system's error.
std::error_code prepareListenSocket(NativeSocket s);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_LISTEN_SOCKET_H_
