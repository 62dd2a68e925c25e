// The error value of SSH delivery: a message for the router owner and the kind of failure.
#ifndef VELMORA_SSHPUSH_ERROR_H_
#define VELMORA_SSHPUSH_ERROR_H_

#include <string>

namespace velmora::sshpush {

inline constexpr const char* kKindAuth = "auth";          // every login method rejected
inline constexpr const char* kKindRefused = "refused";    // nothing listens on the port
inline constexpr const char* kKindTimeout = "timeout";    // no answer in time
inline constexpr const char* kKindProtocol = "protocol";  // anything else on the way in
inline constexpr const char* kKindCommand = "command";    // the shell ran, the script failed

struct Error {
  std::string Message;  // one or more sentences fit to show to the user
  std::string Kind;     // one of the kinds above

  // The error's text is the message alone; the kind is not part of it.
  const std::string& text() const { return Message; }
  const char* what() const noexcept { return Message.c_str(); }
};

}  // namespace velmora::sshpush

#endif  // VELMORA_SSHPUSH_ERROR_H_
