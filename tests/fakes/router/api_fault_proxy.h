// A fault in front of a fake router's API service: a TCP relay that passes the API's traffic
// through until a chosen request of each connection, and then closes the connection, resets it
// or stalls it (reads on, answers nothing). Requests are counted per connection from 0, so 0 is
// the login; a successful delivery is login, find, add, run, find, remove.
//
//   FakeApiRouter api(config);                 // on 127.0.0.1, any port
//   auto proxy = ApiFaultProxy::start({.address = "127.0.0.1", .upstreamPort = api.port(),
//                                      .fault = ApiFault::kReset, .atExchange = 0}, &error);
//   ... point the client at proxy->port() ...
#ifndef VELMORA_TESTS_FAKES_ROUTER_API_FAULT_PROXY_H_
#define VELMORA_TESTS_FAKES_ROUTER_API_FAULT_PROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fakes/made.h"

namespace velmora::fakes {

enum class ApiFault { kNone, kClose, kReset, kStall };

// "close", "reset", "stall" or "none"; nullopt for anything else.
std::optional<ApiFault> parseApiFault(const std::string& name);
const char* apiFaultName(ApiFault fault);

struct ApiFaultConfig {
  std::string address = "127.0.0.1";  // IPv4 address to listen on
  uint16_t port = 0;                  // 0: the system picks one
  std::string upstreamAddress = "127.0.0.1";
  uint16_t upstreamPort = 0;
  ApiFault fault = ApiFault::kNone;
  int atExchange = 0;
};

class ApiFaultProxy {
 public:
  // Listens and relays on a thread of its own until destroyed.
  static Made<ApiFaultProxy> start(const ApiFaultConfig& config);
  ~ApiFaultProxy();
  ApiFaultProxy(const ApiFaultProxy&) = delete;
  ApiFaultProxy& operator=(const ApiFaultProxy&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }  // accepted so far
  int faults() const { return faults_; }            // connections the fault struck so far
  int open() const { return open_; }                // connections not yet ended

 private:
  ApiFaultProxy(ApiFaultConfig config, int listenFd, int wakeRead, int wakeWrite);
  void serve();

  ApiFaultConfig config_;
  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> faults_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_ROUTER_API_FAULT_PROXY_H_
