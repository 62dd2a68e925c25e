// The error value of the API client: a message for the router owner and the kind of failure
// that callers branch on (only "refused" and "restricted" send a delivery on to SSH).
#ifndef VELMORA_ROUTEROS_ERROR_H_
#define VELMORA_ROUTEROS_ERROR_H_

#include <string>
#include <string_view>

namespace velmora::routeros {

enum class ErrorKind {
  kRefused,     // Connect: port closed
  kTimeout,     // Connect or an exchange
  kRestricted,  // closed before any reply
  kProtocol,    // anything else
  kAuth,        // Login refused
  kCommand,     // store or run refused
};

// The kind's word in the helper's JSON replies.
inline std::string_view kindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kRestricted:
      return "restricted";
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
  std::string Message;  // a sentence fit to show to the user
  ErrorKind Kind;

  // The error's text is the message alone; the kind is not part of it.
  const std::string& text() const { return Message; }
  const char* what() const noexcept { return Message.c_str(); }
};

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_ERROR_H_
