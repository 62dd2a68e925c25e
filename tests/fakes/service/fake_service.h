// A stand-in for the hosted service's API host in tests: an HTTP/1.1 server on 127.0.0.1,
// plain or TLS, serving setup scripts and the failures a download must cope with. It records
// every request it reads.
//
// Paths:
//   /script, /api/v1/public/router-setup/<token>.rsc   200 with kFakeScript (with
//                          Options::oneTimeLinks, a setup link answers 404 after its first 200)
//   /empty                  200 with an empty body
//   /big[?bytes=N]          200 with fakeBigBody() (2 MiB), or its first N bytes
//   /gzip[?bytes=N]         the same, sent gzip-encoded
//   /endless                200 with a body that never ends
//   /missing, /error, /nocontent                      404, 500, 204
//   /redirect?to=URL[&status=N]   N (default 302) with Location: URL, as given
//   /loop                   302 to itself, for ever
//   /slow                   200 with kFakeScript after Options::slowDelay
#ifndef VELMORA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_
#define VELMORA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::fakes {

inline constexpr std::string_view kFakeScript =
    "/interface wireguard add name=velmora listen-port=13231 \\\r\n"
    "    private-key=\"placeholder\"\r\n"
    "/ip address add address=10.255.0.2/32 \\\r\n"
    "    interface=velmora\r\n"
    ":put \"Velmora tunnel is up\"\r\n";

// 2 MiB of numbered text lines.
const std::string& fakeBigBody();

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of the named header (any letter case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A certificate authority made for one test run, and a server certificate it signed for
// "localhost" and 127.0.0.1. Nothing on the system trusts the authority.
struct TestCertificates {
  std::string caPem;
  std::string certPem;  // the server certificate
  std::string keyPem;   // its private key
};
TestCertificates makeTestCertificates();

class FakeService {
 public:
  struct Options {
    bool tls = false;  // then certPem and keyPem are served
    std::string certPem;
    std::string keyPem;
    std::chrono::milliseconds slowDelay{25000};
    // As the service's setup links are: each one works once.
    bool oneTimeLinks = false;
  };

  // Listens on 127.0.0.1, port chosen by the system, and serves on a thread of its own.
  static std::unique_ptr<FakeService> start(const Options& options);
  ~FakeService();

  uint16_t port() const;
  // "http://localhost:PORT" + path (https for TLS).
  std::string url(std::string_view path) const;
  std::vector<RecordedRequest> requests() const;

  struct State;

 private:
  explicit FakeService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_SERVICE_FAKE_SERVICE_H_
