// A plain HTTP/1.x exchange over a real TCP socket, for tests that need to send exactly the
// bytes they choose (absolute targets, no Host, garbage) and read exactly what comes back.
#ifndef VELMORA_TESTS_SUPPORT_RAW_HTTP_H_
#define VELMORA_TESTS_SUPPORT_RAW_HTTP_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test_support {

struct RawReply {
  bool ok = false;  // a complete status line and header block arrived
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of the named header (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// Sends `request` to 127.0.0.1:`port` and reads until the server closes the connection or the
// time-out passes, then parses one reply (a HEAD reply's body is left empty).
RawReply rawExchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The reply's bytes as they came, without parsing: up to the end of the first whole reply, or
// with `untilClose` everything until the server closes the connection.
std::string rawBytes(uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     bool untilClose = false);

RawReply parseReply(const std::string& bytes, bool head = false);

// True once `bytes` hold a whole reply: the header block and as much body as Content-Length
// announces (a reply without one ends when the server closes).
bool replyComplete(const std::string& bytes, bool head);

}  // namespace velmora::test_support

#endif  // VELMORA_TESTS_SUPPORT_RAW_HTTP_H_
