// The error value of SSH delivery: a message for the router owner and the kind of failure.
#ifndef VELMORA_SSHPUSH_ERROR_H_
#define VELMORA_SSHPUSH_ERROR_H_

#include <string>
#include <string_view>

namespace velmora::sshpush {

enum class ErrorKind {
  kAuth,      // every login method rejected
  kRefused,   // nothing listens on the port
  kTimeout,   // no answer in time
  kProtocol,  // anything else on the way in
  kCommand,   // the shell ran, the script failed
};

// The kind's word in the helper's JSON replies.
inline std::string_view kindWord(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kAuth:
      return "auth";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kCommand:
      return "command";
  }
  return "protocol";
}

struct Error {
  std::string Message;  // one or more sentences fit to show to the user
  ErrorKind Kind;

  // The error's text is the message alone; the kind is not part of it.
  const std::string& text() const { return Message; }
  const char* what() const noexcept { return Message.c_str(); }
};

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_ERROR_H_
