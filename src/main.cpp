// The helper's entry: take the fixed port (or step aside for a helper that already runs
// there), tell the user the URL, open the browser and serve until the listener fails.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/open_browser.h"
#include "platform/process.h"
#include "service/app.h"
#include "service/front.h"
#include "service/running_helper.h"
#include "service/version.h"

namespace {

constexpr int kFixedPort = 19792;

// Writes "YYYY/MM/DD HH:MM:SS text" to standard error and ends the process with status 1.
[[noreturn]] void fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local = velmora::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace velmora;
  prepareProcess();
  const RouteTable routes = buildRouteTable();
  const std::string preferredURL = "http://127.0.0.1:" + std::to_string(kFixedPort);

  ListenResult listening = HttpFront::listen(kFixedPort);
  if (listening.error) {
    if (runningHelperAt(preferredURL)) {
      say("\n  Velmora Setup Helper is already running.\n  Open " + preferredURL +
          " if your browser did not.\n\n");
      openBrowser(preferredURL);
      return 0;
    }
    listening = HttpFront::listen(0);
    if (listening.error)
      fatal("could not start: " + *listening.error);
  }
  std::unique_ptr<HttpFront> front = std::move(listening.front);

  const std::string url = "http://127.0.0.1:" + std::to_string(front->port());
  say("\n  Velmora Setup Helper " + std::string(helperVersion) + "\n  Open " + url +
      " if your browser did not.\n\n");
  openBrowser(url);
  fatal(front->serve(routes));
}
