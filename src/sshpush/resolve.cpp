/*
 * Tries the host as a numeric address on the calling thread, and only when getaddrinfo answers
 * EAI_NONAME repeats the call without AI_NUMERICHOST, under callWithin and the deadline.
 */
#include "sshpush/resolve.h"

#include <optional>

#include "platform/call_within.h"

namespace velmora::sshpush {

Lookup resolve(const std::string& host, int port, std::chrono::steady_clock::time_point deadline) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;

  Lookup lookup;
  addrinfo* result = nullptr;
  lookup.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (lookup.rc != EAI_NONAME) {
    lookup.addresses.reset(result);
    return lookup;
  }

  // A name: the system resolver cannot be interrupted, so the deadline is kept by callWithin.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // The lambda holds copies because it may still be running after resolve has returned.
  std::optional<Lookup> found = callWithin(
      [host, service, hints] {
        Lookup answer;
        addrinfo* list = nullptr;
        answer.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        answer.addresses.reset(list);
        return answer;
      },
      deadline);
  if (!found) {
    // rc still holds EAI_NONAME from the numeric try, so a caller has to look at failure first.
    lookup.failure = TcpFailure::kTimedOut;
    return lookup;
  }
  return std::move(*found);
}

}  // namespace velmora::sshpush
