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

// The first sentence about the API and the advice for WinBox, by the API error's kind, and the
// advice's end, by whether the setup command still works here. Advice begins with a space. The
// helper has fetched the command's one-time link, so the command no longer works in WinBox.
constexpr const char* kRefusedFirst =
    "The router's API did not accept the connection \u2014 it may be switched off, or limited to "
    "certain addresses.";
constexpr const char* kRefusedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api, check it is enabled and clear the Available "
    "From field";
constexpr const char* kRestrictedFirst = "The router's API is limited to certain addresses.";
constexpr const char* kRestrictedAdvice =
    " In WinBox open IP \u2192 Services \u2192 api and clear the Available From field";
constexpr const char* kTryAgainHere = ", then press Configure again.";
constexpr const char* kNewCommandInWinBox =
    ", or generate a new setup command in Velmora first and use that in WinBox instead.";

routeros::RunResult tryApi(routeros::Client& client, const std::string& script,
                           const DeliveryOptions& options) {
  if (auto err = client.Connect(options.apiConnectTimeout))
    return {routeros::Leftover::kNone, std::move(err)};
  if (auto err = client.Login())
    return {routeros::Leftover::kNone, std::move(err)};
  return client.RunScript(script, "");
}

// One more try at removing a script left by a connection that is gone: a connection of its
// own, under the same limits. True when the script is gone.
bool removedOnNewConnection(const routeros::Client& used, const DeliveryOptions& options) {
  routeros::Client client = routeros::Client::New(used.host, used.username, used.password);
  client.port = used.port;
  client.timeouts = used.timeouts;
  client.dialCheck = used.dialCheck;
  if (client.Connect(options.apiConnectTimeout) || client.Login())
    return false;
  return client.removeScript(routeros::kDefaultScriptName) == routeros::Leftover::kNone;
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
  if (options.onRoute)
    options.onRoute(kViaApi);
  routeros::RunResult api = tryApi(client, script, options);
  const bool scriptLeft = api.leftover == routeros::Leftover::kStays ||
                          (api.leftover == routeros::Leftover::kConnectionGone &&
                           !removedOnNewConnection(client, options));
  std::optional<routeros::Error>& apiError = api.error;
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
    if (options.onRoute)
      options.onRoute(kViaSsh);
    if (std::optional<sshpush::Error> sshError = sshpush::Push(config, script)) {
      result.error = pushFailure(*apiError, sshError);
      result.scriptSent = sshError->scriptTyped;
    } else {
      result.via = kViaSsh;
    }
  }
  result.scriptSent = result.scriptSent || client.runSent();
  client.Close();
  if (scriptLeft && result.error) {
    result.error->Message += ' ';
    result.error->Message += kScriptLeftStored;
  } else if (scriptLeft) {
    result.warning = kScriptLeftStored;
  }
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
  // A script that ran over SSH and failed is not helped by opening the API to this PC. Once any
  // of it was typed the command is spent, and WinBox needs a new one.
  const bool typed = sshError && sshError->scriptTyped;
  const bool ranAndFailed = typed && sshError->Kind == ErrorKind::kCommand;
  if (!ranAndFailed) {
    message += refused ? kRefusedAdvice : kRestrictedAdvice;
    message += typed ? kNewCommandInWinBox : kTryAgainHere;
  }
  return Error{std::move(message), apiError.Kind, typed};
}

std::string sshDetail(const std::optional<Error>& sshError) {
  if (sshError && !trim(sshError->Message).empty())
    return sshError->Message;
  return "SSH is unavailable.";
}

}  // namespace velmora
