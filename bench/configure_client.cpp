// The plain client that bench/configure weighs the helper against: for each round it downloads
// the setup script with the helper's own download code and delivers it with the API client
// (connect, log in, store, run, remove), as one configure request does, without the HTTP front
// in between. Prints the CPU time and the wall time per round, in milliseconds, after three
// rounds that warm it up.
//   configure_client_bench SETUP_LINK ROUTER PASSWORD ROUNDS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "routeros/client.h"
#include "service/fetch_script.h"

namespace {

double cpuMilliseconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// One download and delivery, as one configure request does them.
bool configure(const std::string& link, const std::string& router, const std::string& password) {
  velmora::FetchResult download = velmora::fetchScript(link);
  if (download.error) {
    std::fprintf(stderr, "configure_client_bench: download: %s\n", download.error->c_str());
    return false;
  }
  auto client = velmora::routeros::Client::New(router, "admin", password);
  std::optional<velmora::routeros::Error> err = client.Connect(std::chrono::seconds(8));
  if (!err)
    err = client.Login();
  if (!err)
    err = client.RunScript(download.script, "").error;
  client.Close();
  if (err) {
    std::fprintf(stderr, "configure_client_bench: delivery: %s\n", err->Message.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: configure_client_bench SETUP_LINK ROUTER PASSWORD ROUNDS\n");
    return 2;
  }
  const std::string link = argv[1];
  const std::string router = argv[2];
  const std::string password = argv[3];
  const int rounds = std::atoi(argv[4]);

  // Three rounds first, unmeasured, so that the process is as warm as the long-running helper.
  for (int i = 0; i < 3; i++) {
    if (!configure(link, router, password))
      return 1;
  }
  const double cpu0 = cpuMilliseconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    if (!configure(link, router, password))
      return 1;
  }
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("%.3f %.3f\n", (cpuMilliseconds() - cpu0) / rounds, wall / rounds);
  return 0;
}
