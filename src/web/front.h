// The HTTP front: a listening socket on IPv4 loopback and the loop that serves it. Every
// connection runs on its own coroutine; requests reach the route table as plain values.
#ifndef VELMORA_WEB_FRONT_H_
#define VELMORA_WEB_FRONT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/routes.h"

namespace velmora {

class HttpFront;

// A listening front, or why the port could not be had.
struct ListenResult {
  std::unique_ptr<HttpFront> front;  // null when `error` is set
  std::optional<std::string> error;
};

class HttpFront {
 public:
  // Listens on 127.0.0.1:`port` (0: a port the system picks).
  static ListenResult listen(uint16_t port);
  ~HttpFront();

  // Public for tests: how many blocking handlers (scans, configures) may run at once; a request
  // for one more is answered 503 at once. A user runs one or two.
  static constexpr int kBlockingLimit = 8;

  // The port actually bound.
  uint16_t port() const;

  // Serves until accepting fails and returns that failure's text: it returns only on failure,
  // so the text itself is the error. Connections that arrive before this call wait in the
  // listen queue.
  std::string serve(const RouteTable& routes);

 private:
  struct State;
  explicit HttpFront(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora

#endif  // VELMORA_WEB_FRONT_H_
