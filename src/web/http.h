// The plain request and reply values that handlers see. The HTTP front turns each request on
// the wire into a Request and writes the Reply back; handlers never touch sockets.
#ifndef VELMORA_WEB_HTTP_H_
#define VELMORA_WEB_HTTP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target exactly as it came
  std::string path;    // path of the target, still percent-encoded
  std::string query;   // text after '?', without it; empty when there is none
  std::string host;    // Host header; for an absolute-form target, that URL's authority
  std::vector<HeaderField> headers;
  std::string body;
  // True when the body was longer than the front keeps; `body` then holds only its start and
  // the connection is closed after the reply.
  bool bodyTooLarge = false;
  // The port the connection came in on, the helper's own; 0 when the request did not come
  // over a connection.
  uint16_t localPort = 0;

  // First value of the named header (names compare without regard to case), or "".
  std::string_view header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  // Replaces every earlier value of the header.
  void setHeader(std::string_view name, std::string value);
  // First value of the named header, or "".
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(Reply&, const Request&)>;

// The body of an event stream, which its handler writes in pieces while it runs. The front sends
// the head at once, then each piece as it comes, and ends the reply (closes the connection) when
// the handler returns. Safe to use from the handler's thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Queues `piece` behind what came before. False once the client has gone, or has fallen so far
  // behind that the front gave up on it: the handler should stop.
  virtual bool write(std::string_view piece) = 0;
  // Runs `gone`, quickly, when the client goes away before the handler returns: on the front's
  // thread, or at once when it has already gone. Replaces the earlier one; an empty one disarms
  // it, and once that call returns none runs any more.
  virtual void whenGone(std::function<void()> gone) = 0;
};

using StreamHandler = std::function<void(ReplyStream&, const Request&)>;

// The plain-text error reply: drops any Content-Length, sets a text/plain content type and
// nosniff, the status, and the message followed by a line feed.
void httpError(Reply& w, std::string_view message, int status);

// The reply for a path that nothing serves: httpError with 404.
void notFound(Reply& w);

// A redirect reply: Location set to `url`, and for GET and HEAD a short HTML body that links
// to it.
void redirect(Reply& w, const Request& r, std::string_view url, int status);

// The reason phrase of a status code ("See Other"), or "" for one we never send.
std::string_view statusText(int status);

// Decodes %XX escapes; with `plusIsSpace` (form data) "+" reads as a space. Fails on a "%"
// that is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace velmora

#endif  // VELMORA_WEB_HTTP_H_
