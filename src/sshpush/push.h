// SSH delivery of a setup script: logs in to the router over SSH, types the script into the
// router's shell, logs out with "/quit" and judges the outcome from what the shell printed.
// Used when the router's API will not take the script.
//
//   sshpush::Config config{.Host = "192.168.88.1", .Username = "admin", .Password = pass};
//   if (std::optional<sshpush::Error> err = sshpush::Push(config, script)) {
//     show(err->Message);  // err->Kind: kAuth, kRefused, kTimeout, kProtocol or kCommand
//   }
#ifndef VELMORA_SSHPUSH_PUSH_H_
#define VELMORA_SSHPUSH_PUSH_H_

#include <optional>
#include <string>

#include "sshpush/config.h"

namespace velmora::sshpush {

// Public for tests: sets up the SSH library and compiles the shell-output patterns; later calls do
// nothing. Push calls it; a program that uses libssh for other ends too (the tests' fake routers)
// calls it first.
void Init();

// Runs `script` on the router that `config` names. Returns nothing when the shell's output
// carries the success marker, the Error otherwise. Blocks until the push has ended; the
// connection is closed on every path. Host keys are checked against the process's records.
// An Error's scriptTyped tells whether any of the script was handed to the router's shell.
std::optional<Error> Push(const Config& config, const std::string& script);

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_PUSH_H_
