// The helper's entry: take the fixed port (or step aside for a helper that already runs
// there), tell the user the URL, open the browser and serve until the listener fails. The only
// arguments it knows are --version and --help; any other is a mistake, not a reason to start.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/port.h"
#include "service/app.h"
#include "service/running_helper.h"
#include "service/version.h"
#include "web/front.h"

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

// False when the text could not be written whole (a full disk, a closed stream).
bool write(std::FILE* stream, const std::string& text) {
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

bool say(const std::string& text) {
  return write(stdout, text);
}

std::string usage() {
  return "Usage: velmora-helper [--version | --help]\n"
         "\n"
         "Velmora Setup Helper connects a MikroTik router to Velmora. Started without arguments,\n"
         "it serves its setup page at http://127.0.0.1:" +
         std::to_string(kFixedPort) +
         " (or at another port when that one is\n"
         "taken), opens the page in the browser, finds the routers on this PC's network and runs\n"
         "the setup command from the Velmora dashboard on the router chosen there. The\n"
         "environment variable VELMORA_SETUP_HOST names one more host that setup links may point\n"
         "to. It runs until its window is closed or Ctrl+C is pressed.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  prepareProcess();
  if (argc > 1) {
    const std::string arg = argv[1];
    // The text is all these arguments ask for: not written, they failed.
    if (argc == 2 && arg == "--version")
      return say("Velmora Setup Helper " + std::string(helperVersion) + "\n") ? 0 : 1;
    if (argc == 2 && arg == "--help")
      return say(usage()) ? 0 : 1;
    write(stderr, usage());
    return 2;
  }
  KeptScripts kept;
  const RouteTable routes = buildRouteTable(kept);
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
  const std::string stopped = front->serve(routes);
  kept.clear();  // fatal ends the process without destroying what main holds
  fatal(stopped);
}
