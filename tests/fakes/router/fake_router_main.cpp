// velmora-fake-router: one fake MikroTik router for trying the helper by hand and for the
// whole-program tests. It serves the API (8728), the SSH shell (22) and MNDP answers (UDP 5678)
// on the address given, with switchable faults, until SIGINT or SIGTERM; it then prints what it
// was sent. Run it inside a test network namespace, never on the machine's own network (see
// the README, "Trying it by hand").
//   velmora-fake-router --address 192.0.2.10 [--password secret] [--api-fault reset --at 0] ...
#include <arpa/inet.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_fault_proxy.h"
#include "fake_ssh_router.h"
#include "fakes/api/fake_api_router.h"
#include "fakes/mndp/mndp_responder.h"

namespace {

using namespace velmora::fakes;

constexpr const char* kUsage =
    "usage: velmora-fake-router --address IPV4 [options]\n"
    "  --api-port N        API port (8728)\n"
    "  --ssh-port N        SSH port (22)\n"
    "  --no-mndp           do not answer MNDP requests on UDP 5678\n"
    "  --mndp-flood        answer MNDP without end, each answer with a MAC of its own\n"
    "  --identity TEXT     MNDP identity (Fake-Router)\n"
    "  --version TEXT      MNDP version (7.14.2 (stable))\n"
    "  --board TEXT        MNDP board (RB5009UG+S+)\n"
    "  --mac TEXT          MNDP MAC address (02:00:00:00:00:10)\n"
    "  --ipv6 ADDRESS      an IPv6 address with its zone (fe80::2%eth0): MNDP answers\n"
    "                      announce it, and the API and SSH listen there instead of on the\n"
    "                      IPv4 address, which then only sends the MNDP answers\n"
    "  --software-id TEXT  MNDP software id (FAKE- and the MAC's last two bytes: FAKE-0010)\n"
    "  --mndp-restart      follow each MNDP answer with the short notice of a router that\n"
    "                      restarts (MAC, TTL 0, address)\n"
    "  In the TEXT and MSG of MNDP names, API traps and SSH output, \\xHH stands for the byte\n"
    "  HH, as a router keeps the bytes of names in the PC's code page: --identity 'B\\xfcro'\n"
    "  --user NAME         login name for API and SSH (admin)\n"
    "  --password TEXT     login password for API and SSH (empty)\n"
    "API faults:\n"
    "  --api-off           nothing listens on the API port (refused)\n"
    "  --api-fault F       close, reset or stall the connection at request --at\n"
    "  --at N              the request the fault strikes: 0 login, 1 find, 2 add, 3 run,\n"
    "                      4 find, 5 remove\n"
    "  --api-trap-login    refuse every API login\n"
    "  --api-trap-add MSG  refuse to store the script with MSG\n"
    "  --api-trap-run MSG  report MSG as the script's failure\n"
    "  --api-flood F       answer the first request without end: empty (empty sentences)\n"
    "                      or words (one sentence of one-byte words that never closes)\n"
    "  --api-leftovers N   N scripts called velmora-setup already stored\n"
    "  --api-remove-delay MS  answer each script removal MS milliseconds late\n"
    "  --api-late N:MS     answer request N (counted as for --at) MS milliseconds late;\n"
    "                      may be given again for other requests\n"
    "  --api-run-rows N    answer a script run with N empty rows before its end, as a router\n"
    "                      sends one per command the script ran\n"
    "  --api-run-end E     how the answer to a script run ends after its rows: done, close\n"
    "                      (the connection), fatal (\"!fatal\" and the close), never, or\n"
    "                      done-close (\"!done\" and the close)\n"
    "  --api-trap-remove MSG  refuse every script removal with MSG\n"
    "SSH faults:\n"
    "  --ssh-off           nothing listens on the SSH port\n"
    "  --ssh-handshake H   close (at once) or silent (never answers)\n"
    "  --ssh-output TEXT   what the shell prints (\"Velmora tunnel is up\\r\\n\")\n"
    "  --ssh-repeat N      print the output N times over (1)\n"
    "  --ssh-hang          the shell never ends\n"
    "  --ssh-greeting TEXT what the shell prints as soon as it starts (a first login's screen)\n"
    "SSH algorithms:\n"
    "  --ssh-offer O       what the SSH server offers: libssh (its own lists), routeros (as\n"
    "                      shipped: SHA-1 MACs, 1024-bit group exchange, RSA key),\n"
    "                      routeros7-ed25519, routeros-strong (strong-crypto=yes)\n";

struct Flags {
  std::string address;
  int apiPort = 8728;
  int sshPort = 22;
  bool mndp = true;
  bool mndpFlood = false;
  std::string identity = "Fake-Router";
  std::string version = "7.14.2 (stable)";
  std::string board = "RB5009UG+S+";
  std::string mac = "02:00:00:00:00:10";
  std::string ipv6;
  std::optional<std::string> softwareID;  // made from the MAC when not given
  bool mndpRestart = false;
  std::string user = "admin";
  std::string password;
  bool apiOff = false;
  ApiFault apiFault = ApiFault::kNone;
  int at = 0;
  bool trapLogin = false;
  std::optional<std::string> trapAdd;
  std::optional<std::string> trapRun;
  FakeApiConfig::Flood apiFlood = FakeApiConfig::Flood::kNone;
  int leftovers = 0;
  int removeDelayMs = 0;
  std::map<int, std::chrono::milliseconds> late;
  size_t runRows = 0;
  FakeApiConfig::RunEnd runEnd = FakeApiConfig::RunEnd::kDone;
  std::optional<std::string> trapRemove;
  bool sshOff = false;
  FakeSshOptions::Handshake handshake = FakeSshOptions::Handshake::kNormal;
  std::optional<std::string> sshOutput;
  std::string sshGreeting;
  int sshRepeat = 1;
  bool sshHang = false;
  SshOffer sshOffer;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "velmora-fake-router: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

long number(const std::string& text, long max) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0 || n > max)
    usage("not a number up to " + std::to_string(max) + ": " + text);
  return n;
}

int number(const std::string& text) {
  return static_cast<int>(number(text, 65535));
}

// `text` with each \xHH (two hex digits) as the byte HH: a test that starts this program can
// give bytes that are not UTF-8 this way.
std::string withBytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

Flags parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; i++) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--address")
      f.address = value();
    else if (flag == "--ipv6")
      f.ipv6 = value();
    else if (flag == "--api-port")
      f.apiPort = number(value());
    else if (flag == "--ssh-port")
      f.sshPort = number(value());
    else if (flag == "--no-mndp")
      f.mndp = false;
    else if (flag == "--mndp-flood")
      f.mndpFlood = true;
    else if (flag == "--identity")
      f.identity = withBytes(value());
    else if (flag == "--version")
      f.version = withBytes(value());
    else if (flag == "--board")
      f.board = withBytes(value());
    else if (flag == "--mac")
      f.mac = value();
    else if (flag == "--software-id")
      f.softwareID = value();
    else if (flag == "--mndp-restart")
      f.mndpRestart = true;
    else if (flag == "--user")
      f.user = value();
    else if (flag == "--password")
      f.password = value();
    else if (flag == "--api-off")
      f.apiOff = true;
    else if (flag == "--api-fault") {
      std::string name = value();
      std::optional<ApiFault> fault = parseApiFault(name);
      if (!fault)
        usage("unknown fault: " + name);
      f.apiFault = *fault;
    } else if (flag == "--at")
      f.at = number(value());
    else if (flag == "--api-trap-login")
      f.trapLogin = true;
    else if (flag == "--api-trap-add")
      f.trapAdd = withBytes(value());
    else if (flag == "--api-trap-run")
      f.trapRun = withBytes(value());
    else if (flag == "--api-flood") {
      std::string flood = value();
      if (flood == "empty")
        f.apiFlood = FakeApiConfig::Flood::kEmptySentences;
      else if (flood == "words")
        f.apiFlood = FakeApiConfig::Flood::kOneByteWords;
      else
        usage("unknown flood: " + flood);
    } else if (flag == "--api-leftovers")
      f.leftovers = number(value());
    else if (flag == "--api-remove-delay")
      f.removeDelayMs = number(value());
    else if (flag == "--api-late") {
      const std::string v = value();
      const size_t colon = v.find(':');
      if (colon == std::string::npos)
        usage("--api-late needs N:MS, not " + v);
      f.late[number(v.substr(0, colon))] =
          std::chrono::milliseconds(number(v.substr(colon + 1), 3600000));
    } else if (flag == "--api-run-rows")
      f.runRows = static_cast<size_t>(number(value(), 100000000));
    else if (flag == "--api-run-end") {
      using RunEnd = FakeApiConfig::RunEnd;
      const std::string end = value();
      const std::map<std::string, RunEnd> ends = {{"done", RunEnd::kDone},
                                                  {"close", RunEnd::kClose},
                                                  {"fatal", RunEnd::kFatal},
                                                  {"never", RunEnd::kNever},
                                                  {"done-close", RunEnd::kDoneThenClose}};
      auto it = ends.find(end);
      if (it == ends.end())
        usage("unknown run end: " + end);
      f.runEnd = it->second;
    } else if (flag == "--api-trap-remove")
      f.trapRemove = value();
    else if (flag == "--ssh-off")
      f.sshOff = true;
    else if (flag == "--ssh-handshake") {
      std::string h = value();
      if (h == "close")
        f.handshake = FakeSshOptions::Handshake::kCloseAtOnce;
      else if (h == "silent")
        f.handshake = FakeSshOptions::Handshake::kSilent;
      else
        usage("unknown handshake fault: " + h);
    } else if (flag == "--ssh-output")
      f.sshOutput = withBytes(value());
    else if (flag == "--ssh-greeting")
      f.sshGreeting = withBytes(value());
    else if (flag == "--ssh-repeat")
      f.sshRepeat = number(value());
    else if (flag == "--ssh-hang")
      f.sshHang = true;
    else if (flag == "--ssh-offer") {
      std::string offer = value();
      if (offer == "routeros")
        f.sshOffer = kRouterOsDefaultOffer;
      else if (offer == "routeros7-ed25519")
        f.sshOffer = kRouterOs7Ed25519Offer;
      else if (offer == "routeros-strong")
        f.sshOffer = kRouterOsStrongCryptoOffer;
      else if (offer != "libssh")
        usage("unknown SSH offer: " + offer);
    } else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else
      usage("unknown flag: " + flag);
  }
  in_addr ignored;
  if (inet_pton(AF_INET, f.address.c_str(), &ignored) != 1)
    usage("--address must be an IPv4 address");
  in6_addr ignored6;
  if (!f.ipv6.empty() &&
      inet_pton(AF_INET6, f.ipv6.substr(0, f.ipv6.find('%')).c_str(), &ignored6) != 1) {
    usage("--ipv6 must be an IPv6 address");
  }
  if (!f.ipv6.empty() && f.apiFault != ApiFault::kNone)
    usage("--api-fault relays IPv4 only: not with --ipv6");
  return f;
}

// Each fake router has a software id of its own, as routers do: given, or made from its MAC.
std::string softwareID(const Flags& f) {
  if (f.softwareID)
    return *f.softwareID;
  std::string id = "FAKE-";
  for (char c : f.mac.substr(f.mac.size() >= 5 ? f.mac.size() - 5 : 0)) {
    if (c != ':')
      id += c;
  }
  return id;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "velmora-fake-router: %s\n", what.c_str());
  std::exit(1);
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20)
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Flags f = parse(argc, argv);

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The API: served directly, or from loopback behind the fault relay.
  FakeApiConfig api;
  api.username = f.user;
  api.password = f.password;
  api.refuse = f.apiOff;
  api.trapLogin.enabled = f.trapLogin;
  if (f.trapAdd)
    api.trapAdd = {true, *f.trapAdd};
  if (f.trapRun)
    api.trapRun = {true, *f.trapRun};
  api.flood = f.apiFlood;
  api.leftoverScripts.assign(f.leftovers, "velmora-setup");
  api.removeDelay = std::chrono::milliseconds(f.removeDelayMs);
  api.late = f.late;
  api.runRows = f.runRows;
  api.runEnd = f.runEnd;
  if (f.trapRemove)
    api.trapRemove = {true, *f.trapRemove};
  const bool relayed = f.apiFault != ApiFault::kNone && !f.apiOff;
  const std::string& serviceAddress = f.ipv6.empty() ? f.address : f.ipv6;
  api.address = relayed ? "127.0.0.1" : serviceAddress;
  api.port = relayed ? 0 : static_cast<uint16_t>(f.apiPort);
  FakeApiRouter apiRouter(api);
  if (auto err = apiRouter.start())
    fail("API: " + *err);
  std::unique_ptr<ApiFaultProxy> proxy;
  if (relayed) {
    Made<ApiFaultProxy> made = ApiFaultProxy::start({.address = f.address,
                                                     .port = static_cast<uint16_t>(f.apiPort),
                                                     .upstreamAddress = "127.0.0.1",
                                                     .upstreamPort = apiRouter.port(),
                                                     .fault = f.apiFault,
                                                     .atExchange = f.at});
    if (made.error)
      fail("API: " + *made.error);
    proxy = std::move(made.value);
  }

  std::unique_ptr<FakeSshRouter> ssh;
  if (!f.sshOff) {
    FakeSshOptions o;
    o.BindAddress = serviceAddress;
    o.Port = f.sshPort;
    o.Username = f.user;
    o.Password = f.password;
    o.OfferKeyboardInteractive = true;
    o.OnConnect = f.handshake;
    if (f.sshOutput)
      o.Stdout = *f.sshOutput;
    o.Greeting = f.sshGreeting;
    o.StdoutRepeat = f.sshRepeat;
    o.ShellNeverEnds = f.sshHang;
    o.Offer = f.sshOffer;
    ssh = std::make_unique<FakeSshRouter>(o);
    if (!ssh->ok())
      fail("SSH: cannot listen on " + serviceAddress + ":" + std::to_string(f.sshPort));
  }

  std::unique_ptr<MndpResponder> mndp;
  if (f.mndp) {
    std::vector<MndpEntry> entries = {
        {1, macBytes(f.mac)}, {5, f.identity}, {7, f.version}, {8, "MikroTik"},
        {11, softwareID(f)},  {12, f.board},   {16, "ether1"}, {17, ipv4Bytes(f.address)}};
    if (!f.ipv6.empty())
      entries.push_back({15, ipv6Bytes(f.ipv6)});
    std::vector<std::string> answers = {mndpDatagram(entries)};
    if (f.mndpRestart) {
      answers.push_back(mndpDatagram(
          {{1, macBytes(f.mac)}, {19, std::string(4, '\0')}, {17, ipv4Bytes(f.address)}}));
    }
    Made<MndpResponder> made = MndpResponder::start({{f.address, std::move(answers), f.mndpFlood}});
    if (made.error)
      fail("MNDP: " + *made.error);
    mndp = std::move(made.value);
  }

  std::string apiText = f.apiOff ? "off" : std::to_string(f.apiPort);
  if (relayed) {
    apiText +=
        std::string(" (") + apiFaultName(f.apiFault) + " at request " + std::to_string(f.at) + ")";
  }
  const std::string sshText = f.sshOff ? "off" : std::to_string(f.sshPort);
  const char* mndpText = f.mndpFlood ? "flood" : "on";
  const std::string on = f.ipv6.empty() ? f.address : f.address + " and " + f.ipv6;
  std::printf("velmora-fake-router on %s: API %s, SSH %s, MNDP %s\n", on.c_str(), apiText.c_str(),
              sshText.c_str(), f.mndp ? mndpText : "off");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);

  for (const Sentence& s : apiRouter.received()) {
    std::string line = "api:";
    for (const std::string& word : s) {
      // Two appends: GCC 12 at -O3 warns falsely (-Wrestrict) about " " + a temporary.
      line += ' ';
      line += printable(word);
    }
    std::printf("%s\n", line.c_str());
  }
  if (ssh) {
    for (const FakeSshConnection& c : ssh->connections()) {
      std::printf("ssh: settled on %s, %s, %s\n", c.Kex.c_str(), c.Cipher.c_str(), c.Mac.c_str());
      std::printf("ssh: typed \"%s\"\n", printable(c.Typed).c_str());
    }
  }
  std::fflush(stdout);
  if (ssh)
    ssh->stop();
  proxy.reset();
  apiRouter.stop();
  return 0;
}
