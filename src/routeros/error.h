// The API client's error: the delivery error (platform/error.h) under the client's own name.
// Connect gives kRefused and kTimeout, an exchange kTimeout, kRestricted (closed before any
// reply) and kProtocol, Login kAuth, RunScript kCommand.
#ifndef VELMORA_ROUTEROS_ERROR_H_
#define VELMORA_ROUTEROS_ERROR_H_

#include "platform/error.h"

namespace velmora::routeros {

using Error = velmora::Error;
using ErrorKind = velmora::ErrorKind;

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_ERROR_H_
