// The HTTP front fed raw request bytes: one front with the helper's quick handlers serves on a
// loopback port in a background thread; each input goes over a fresh connection whose sending
// side is then shut. Whatever the bytes, the front answers with an HTTP reply or closes the
// connection within a few seconds, and afterwards still answers a ping. The scan and configure
// routes are stand-ins that answer at once on their own thread, so no input makes the helper
// scan or dial anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/handoff.h"
#include "service/ping.h"
#include "web/front.h"
#include "web/json.h"
#include "web/local_only.h"
#include "web/page.h"
#include "web/routes.h"

namespace {

void answerAtOnce(velmora::Reply& w, const velmora::Request& r) {
  velmora::writeJSON(w, 200, velmora::JsonMap{{"bytes", std::to_string(r.body.size())}});
}

uint16_t startFront() {
  static velmora::ListenResult listening = velmora::HttpFront::listen(0);
  if (listening.error) {
    std::fprintf(stderr, "cannot listen: %s\n", listening.error->c_str());
    abort();
  }
  // Never destroyed: the serving thread runs until the process ends.
  static velmora::HttpFront* front = listening.front.release();
  static velmora::RouteTable routes = [] {
    velmora::RouteTable t;
    t.handle("/", velmora::localOnly(velmora::handlePage));
    t.handle("POST /api/discover", velmora::localOnly(answerAtOnce, velmora::Acts::kYes),
             /*blocking=*/true);
    t.handle("POST /api/configure", velmora::localOnly(answerAtOnce, velmora::Acts::kYes),
             /*blocking=*/true);
    t.handle("/api/ping", velmora::localOnly(velmora::handlePing));
    t.handle("GET /setup", velmora::localOnly(velmora::handleSetup));
    t.handle("GET /api/handoff", velmora::localOnly(velmora::handleHandoff));
    return t;
  }();
  std::thread([] { front->serve(routes); }).detach();
  return front->port();
}

// Sends `bytes`, shuts the sending side and returns everything read until the front closes.
// Aborts when the front neither answers nor closes in time.
std::string exchange(uint16_t port, std::string_view bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    abort();
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    abort();
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;  // the front may close early on a request it refuses
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == ECONNRESET)
        break;
      std::fprintf(stderr, "the front neither answered nor closed the connection\n");
      abort();
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t kPort = startFront();
  std::string reply = exchange(kPort, std::string_view(reinterpret_cast<const char*>(data), size));
  // An HTTP/1.0 request is answered in HTTP/1.0.
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0 && reply.rfind("HTTP/1.0 ", 0) != 0)
    abort();
  std::string ping =
      exchange(kPort, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (ping.rfind("HTTP/1.1 200 ", 0) != 0) {
    std::fprintf(stderr, "no ping reply after the input: %s\n", ping.c_str());
    abort();
  }
  return 0;
}
