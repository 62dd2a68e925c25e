// Delivering a downloaded setup script to one router: through its API first, and through its
// SSH shell when the API refused the connection or closed it without answering (as it does
// when the API service is limited to other addresses). One error fit to show to the user comes
// back when neither route worked.
#ifndef VELMORA_SERVICE_DELIVERY_H_
#define VELMORA_SERVICE_DELIVERY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "routeros/client.h"
#include "sshpush/config.h"

namespace velmora {

inline constexpr std::chrono::milliseconds kApiConnectTimeout{8000};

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
  // Told the route ("api", "ssh") as each is tried, so the page can say which one is at work.
  std::function<void(const char* via)> onRoute;
};

// Said when the setup script may still be stored on the router after a delivery: appended to
// the error's message, or the warning of a delivery that worked.
inline constexpr const char* kScriptLeftStored =
    "The setup script may still be stored on the router as \"velmora-setup\": in WinBox open "
    "System \u2192 Scripts and remove it there.";

// The outcome of a delivery: the route that worked ("api" or "ssh"), or the error. `warning`
// (kScriptLeftStored or empty) goes with a delivery that worked.
struct Delivery {
  std::string via;
  std::string warning;
  std::optional<Error> error;
  // The router may hold some of the script: the API's request to run it went out, or its first
  // byte was typed into the SSH shell. Told by the routes themselves, whatever the error says.
  bool scriptSent = false;
};

// Runs `script` on the router at `host`: API first, SSH when shouldFallBackToSSH says so. The
// API connection stays open while SSH is tried and is closed last. A script that the API route
// may have left stored is removed, on a new connection when the first one is gone; when that
// fails, the outcome says so. Neither route dials an
// address that cannot be a router's, however the host was written or what it resolves to.
Delivery configureRouter(const std::string& host, const std::string& username,
                         const std::string& password, const std::string& script,
                         const DeliveryOptions& options = {});

// The API's error and the SSH push's are one record (platform/error.h): the functions below take
// each in its own argument, so which route an error came from is told by where it is passed, not
// by its type.

// Public for tests: true when the API's error is of kind kRefused or kRestricted.
bool shouldFallBackToSSH(const Error& apiError);

// Public for tests: the error to report when both routes failed: an API error of the API's kind
// whose message joins the API's first sentence, what went wrong over SSH as a sentence of its
// own, and advice for WinBox unless the script ran over SSH and failed (the advice opens the API,
// which cannot mend that). The advice ends by sending the owner back to Configure when no byte of
// the script was typed (the same setup command still works here) and to a new setup command
// otherwise. It keeps the SSH error's scriptTyped. When the API error is not one that leads to
// SSH, the SSH error unchanged, or without one the API error.
Error pushFailure(const Error& apiError, const std::optional<Error>& sshError);

// Public for tests: what stands for the SSH failure inside the combined message.
std::string sshDetail(const std::optional<Error>& sshError);

}  // namespace velmora

#endif  // VELMORA_SERVICE_DELIVERY_H_
