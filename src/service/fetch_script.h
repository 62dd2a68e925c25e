// Downloading the setup script that a setup link names: one GET with a time budget over every
// redirect, each redirect target checked against the allowed hosts before it is fetched, and a
// script of at most 1 MiB: a longer one is a failure of its own, found after reading one byte
// more than that.
#ifndef VELMORA_SERVICE_FETCH_SCRIPT_H_
#define VELMORA_SERVICE_FETCH_SCRIPT_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Public for tests: the longest script taken, in bytes.
inline constexpr std::size_t kMaxScriptBytes = 1048576;

struct FetchOptions {
  // Covers connecting, every redirect and reading the body.
  std::chrono::milliseconds budget{20000};
  // Public for tests: a CA bundle to trust in place of the system's trust store.
  std::string caFile;
};

struct FetchResult {
  std::string script;                // empty when `error` is set
  std::optional<std::string> error;  // shown to the user unchanged
  // With an error: the service did not refuse the link (no reply came, or a 5xx), so the same
  // link may be fetched again. Any other reply may have used it up.
  bool linkUsable = false;
};

FetchResult fetchScript(std::string_view link, const FetchOptions& options = {});

}  // namespace velmora

#endif  // VELMORA_SERVICE_FETCH_SCRIPT_H_
