// The SSH push's error: the delivery error (platform/error.h) under the push's own name. The
// push gives kAuth (every login method rejected), kRefused, kTimeout, kProtocol and kCommand
// (the shell ran, the script failed); never kRestricted.
#ifndef VELMORA_SSHPUSH_ERROR_H_
#define VELMORA_SSHPUSH_ERROR_H_

#include "platform/error.h"

namespace velmora::sshpush {

using Error = velmora::Error;
using ErrorKind = velmora::ErrorKind;

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_ERROR_H_
