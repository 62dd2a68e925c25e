// The error value of the API client: a message for the router owner and the kind of failure
// that callers branch on (only "refused" and "restricted" send a delivery on to SSH).
#ifndef VELMORA_ROUTEROS_ERROR_H_
#define VELMORA_ROUTEROS_ERROR_H_

#include <string>

namespace velmora::routeros {

// The kinds this library produces.
inline constexpr const char* kKindRefused = "refused";        // Connect: port closed
inline constexpr const char* kKindTimeout = "timeout";        // Connect or an exchange
inline constexpr const char* kKindRestricted = "restricted";  // closed before any reply
inline constexpr const char* kKindProtocol = "protocol";      // anything else
inline constexpr const char* kKindAuth = "auth";              // Login refused
inline constexpr const char* kKindCommand = "command";        // store or run refused

struct Error {
  std::string Message;  // a sentence fit to show to the user
  std::string Kind;     // one of the kinds above

  // The error's text is the message alone; the kind is not part of it.
  const std::string& text() const { return Message; }
  const char* what() const noexcept { return Message.c_str(); }
};

}  // namespace velmora::routeros

#endif  // VELMORA_ROUTEROS_ERROR_H_
