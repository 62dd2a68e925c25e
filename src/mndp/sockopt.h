// The two socket options the discovery socket needs before it is bound: address reuse, so that
// another discovery program holding the port with reuse does not lock us out, and permission to
// send broadcasts. One implementation file per operating system.
#ifndef VELMORA_MNDP_SOCKOPT_H_
#define VELMORA_MNDP_SOCKOPT_H_

#include <system_error>

#include "platform/native_socket.h"

namespace velmora::mndp {

// Each sets its option at level SOL_SOCKET to the integer 1 and returns the system's error.
std::error_code enableReuse(NativeSocket s);
std::error_code enableBroadcast(NativeSocket s);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_SOCKOPT_H_
