// Delivering a downloaded setup script to one router: through its API first, and through its
// SSH shell when the API refused the connection or closed it without answering (as it does
// when the API service is limited to other addresses). One error fit to show to the user comes
// back when neither route worked.
#ifndef VELMORA_SERVICE_DELIVERY_H_
#define VELMORA_SERVICE_DELIVERY_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "routeros/client.h"
#include "sshpush/config.h"
#include "sshpush/error.h"

namespace velmora {

inline constexpr std::chrono::milliseconds kApiConnectTimeout{8000};

// A failure on the way to a router: the API client's error or the SSH push's. It wraps nothing:
// each route reports its own, and when both failed the API error's message joins the two
// (pushFailure).
struct DeliveryError {
  DeliveryError(routeros::Error e) : value(std::move(e)) {}
  DeliveryError(sshpush::Error e) : value(std::move(e)) {}

  std::variant<routeros::Error, sshpush::Error> value;

  const std::string& message() const;
};

// The kind's word, as the JSON reply carries it.
std::string_view kindWord(const DeliveryError& err);

// The API error that `err` is, or null.
const routeros::Error* findApiError(const DeliveryError& err);
// The SSH error that `err` is, or null.
const sshpush::Error* findSshError(const DeliveryError& err);

// Ports and time limits of one delivery. The defaults are the product's; tests point them at
// fakes and shorten them.
struct DeliveryOptions {
  int apiPort = routeros::kApiPort;
  std::chrono::milliseconds apiConnectTimeout = kApiConnectTimeout;
  routeros::Timeouts apiTimeouts;
  int sshPort = 0;                          // 0 stands for 22
  std::chrono::milliseconds sshTimeout{0};  // 0 stands for 45 seconds
  std::chrono::milliseconds sshConnectTimeout = sshpush::kConnectTimeout;
  std::chrono::milliseconds sshHandshakeTimeout = sshpush::kHandshakeTimeout;
  // Tests whose fake routers listen on this PC; the product never dials an address that
  // cannot be a router's (router_address.h).
  bool routersOnThisPc = false;
};

// The outcome of a delivery: the route that worked ("api" or "ssh"), or the error.
struct Delivery {
  std::string via;
  std::optional<DeliveryError> error;
};

inline constexpr const char* kViaApi = "api";
inline constexpr const char* kViaSsh = "ssh";

// Runs `script` on the router at `host`: API first, SSH when shouldFallBackToSSH says so. The
// API connection stays open while SSH is tried and is closed last. Neither route dials an
// address that cannot be a router's, however the host was written or what it resolves to.
Delivery configureRouter(const std::string& host, const std::string& username,
                         const std::string& password, const std::string& script,
                         const DeliveryOptions& options = {});

// True when the error is an API error of kind kRefused or kRestricted.
bool shouldFallBackToSSH(const DeliveryError& apiError);

// Public for tests: the error to report when both routes failed: an API error of the API's kind
// whose message joins the API's first sentence, what went wrong over SSH and advice for WinBox.
// When the API error is not one that leads to SSH, the SSH error unchanged, or without one the
// API error.
DeliveryError pushFailure(const DeliveryError& apiError,
                          const std::optional<DeliveryError>& sshError);

// Public for tests: what stands for the SSH failure inside the combined message.
std::string sshDetail(const std::optional<DeliveryError>& sshError);

}  // namespace velmora

#endif  // VELMORA_SERVICE_DELIVERY_H_
