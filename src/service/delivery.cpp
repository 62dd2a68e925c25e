#include "service/delivery.h"

#include <string_view>
#include <utility>

#include "platform/text.h"
#include "service/router_address.h"
#include "sshpush/push.h"

namespace velmora {

namespace {

// The routes as Delivery::via names them.
constexpr const char* kViaApi = "api";
constexpr const char* kViaSsh = "ssh";

// The first sentence about the API and the advice for WinBox, by the API error's kind. Both
// advice sentences begin with a space.
constexpr const char* kRefusedFirst =
    "The router's API did not accept the connection \u2014 it may be switched off, or limited to "
    "certain addresses.";
constexpr const char* kRefusedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api, check it is enabled and clear the Available "
    "From field, or use the Velmora setup command in WinBox instead.";
constexpr const char* kRestrictedFirst = "The router's API is limited to certain addresses.";
constexpr const char* kRestrictedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api and clear the Available From field, or use "
    "the Velmora setup command in WinBox instead.";

std::optional<routeros::Error> tryApi(routeros::Client& client, const std::string& script,
                                      const DeliveryOptions& options) {
  if (auto err = client.Connect(options.apiConnectTimeout))
    return err;
  if (auto err = client.Login())
    return err;
  return client.RunScript(script, "");
}

}  // namespace

Delivery configureRouter(const std::string& host, const std::string& username,
                         const std::string& password, const std::string& script,
                         const DeliveryOptions& options) {
  const AddressCheck dialCheck = options.routersOnThisPc ? AddressCheck() : routerAddressCheck();
  routeros::Client client = routeros::Client::New(host, username, password);
  client.port = options.apiPort;
  client.timeouts = options.apiTimeouts;
  client.dialCheck = dialCheck;

  Delivery result;
  std::optional<routeros::Error> apiError = tryApi(client, script, options);
  if (!apiError) {
    result.via = kViaApi;
  } else if (!shouldFallBackToSSH(*apiError)) {
    result.error = std::move(apiError);
  } else {
    // The API connection, if still open, stays open until the SSH route is over.
    sshpush::Config config;
    config.Host = host;
    config.Port = options.sshPort;
    config.Username = username;
    config.Password = password;
    config.Timeout = options.sshTimeout;
    config.ConnectTimeout = options.sshConnectTimeout;
    config.HandshakeTimeout = options.sshHandshakeTimeout;
    config.DialCheck = dialCheck;
    if (std::optional<sshpush::Error> sshError = sshpush::Push(config, script))
      result.error = pushFailure(*apiError, sshError);
    else
      result.via = kViaSsh;
  }
  client.Close();
  return result;
}

bool shouldFallBackToSSH(const Error& apiError) {
  return apiError.Kind == ErrorKind::kRefused || apiError.Kind == ErrorKind::kRestricted;
}

Error pushFailure(const Error& apiError, const std::optional<Error>& sshError) {
  if (!shouldFallBackToSSH(apiError))
    return sshError ? *sshError : apiError;
  const bool refused = apiError.Kind == ErrorKind::kRefused;
  std::string message = refused ? kRefusedFirst : kRestrictedFirst;
  message += ' ';
  message += sshDetail(sshError);
  // The detail is a sentence of its own, however the SSH client worded it.
  const char last = trim(message).back();
  if (last != '.' && last != '!' && last != '?')
    message += '.';
  // A script that ran over SSH and failed is not helped by opening the API to this PC.
  const bool ranAndFailed =
      sshError && sshError->Kind == ErrorKind::kCommand && sshError->scriptTyped;
  if (!ranAndFailed)
    message += refused ? kRefusedAdvice : kRestrictedAdvice;
  return Error{std::move(message), apiError.Kind, sshError && sshError->scriptTyped};
}

std::string sshDetail(const std::optional<Error>& sshError) {
  if (sshError && !trim(sshError->Message).empty())
    return sshError->Message;
  return "SSH is unavailable.";
}

}  // namespace velmora
