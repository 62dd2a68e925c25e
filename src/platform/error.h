// The error value of a delivery to a router, by either route: a message for the router owner and
// the kind of failure that callers branch on (only "refused" and "restricted" from the API send a
// delivery on to SSH). The API client and the SSH push each give it their own name
// (routeros::Error in routeros/client.h, sshpush::Error in sshpush/config.h); the record and its
// kinds are this one.
#ifndef VELMORA_PLATFORM_ERROR_H_
#define VELMORA_PLATFORM_ERROR_H_

#include <string>
#include <string_view>

namespace velmora {

enum class ErrorKind {
  kRefused,     // nothing listens on the port
  kRestricted,  // the API closed the connection before any reply
  kTimeout,     // no answer in time
  kProtocol,    // anything else on the way in
  kAuth,        // the login was refused
  kCommand,     // the script was not stored, or it ran and failed
};

// The kind's word in the helper's JSON replies; the one place a kind becomes text.
inline std::string_view kindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kRestricted:
      return "restricted";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kAuth:
      return "auth";
    case ErrorKind::kCommand:
      return "command";
  }
  return "protocol";
}

struct Error {
  std::string Message;  // one or more sentences fit to show to the user
  ErrorKind Kind;
  // Set by the SSH push once any byte of the script has gone to the router's shell: from then
  // on the script may have run, in part or whole. False when it failed before typing.
  bool scriptTyped = false;

  // The error's text is the message alone; the kind is not part of it.
  const std::string& text() const { return Message; }
  const char* what() const noexcept { return Message.c_str(); }
};

}  // namespace velmora

#endif  // VELMORA_PLATFORM_ERROR_H_
