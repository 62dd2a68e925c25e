// Private network namespaces for tests that need broadcasts, fixed ports or several hosts
// without touching the machine's own network: make a namespace, join two with a veth pair,
// give addresses and a default route, and run code or commands inside. Every namespace is
// deleted when its object goes away. Needs root; check canMakeNamespaces() and skip otherwise.
#ifndef VELMORA_TESTS_FAKES_NETNS_NETNS_H_
#define VELMORA_TESTS_FAKES_NETNS_NETNS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/made.h"

namespace velmora::fakes {

// True when this process may create network namespaces.
bool canMakeNamespaces();

// Runs `argv` (looked up on PATH, no shell) and waits for it. Returns its exit status, or -1
// when it could not be started or was killed. Its output goes to /dev/null.
int runCommand(const std::vector<std::string>& argv);

class NetNamespace {
 public:
  // Creates a namespace with its loopback up. The name holds `tag`, the process id and a
  // counter, so parallel test programs never collide.
  static Made<NetNamespace> create(const std::string& tag);
  ~NetNamespace();

  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a command inside the namespace ("ip netns exec") and returns its exit status.
  int exec(const std::vector<std::string>& argv) const;

  // Runs `fn` on a fresh thread that has entered the namespace, and waits for it. Sockets that
  // `fn` opens belong to the namespace and may be used from any thread afterwards. Returns
  // false (without running `fn`) when the namespace could not be entered.
  bool run(const std::function<void()>& fn) const;

  // Moves the calling thread into the namespace. Only for threads a test starts for this.
  bool enter() const;

  // Adds an address ("192.0.2.10/24") to a device inside the namespace. The set-up steps
  // return what went wrong, or nothing.
  std::optional<std::string> addAddress(const std::string& device, const std::string& cidr) const;

  // Adds an IPv6 link-local address ("fe80::2", a /64) to a device inside the namespace, usable
  // at once: no duplicate address detection, which would hold it back for a second or more.
  std::optional<std::string> addLinkLocal(const std::string& device,
                                          const std::string& address) const;

  // The interface index of a device inside the namespace, or 0.
  unsigned interfaceIndex(const std::string& device) const;

  // Sets the default route through `gateway`.
  std::optional<std::string> setDefaultRoute(const std::string& gateway) const;

  // Puts 198.51.100.1/24 on one end of a veth pair inside the namespace and gives
  // kUnansweredAddress a neighbour entry with a MAC nobody owns: packets to it leave and are
  // never answered.
  std::optional<std::string> addUnansweredAddress() const;
  static constexpr const char* kUnansweredAddress = "198.51.100.2";

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair's two device names, or what went wrong.
struct VethPair {
  std::string deviceA;
  std::string deviceB;
  std::optional<std::string> error;
};

// Joins `a` and `b` with a veth pair, brings both ends up and gives them the addresses
// ("192.0.2.1/24"; empty for none).
VethPair connectVeth(const NetNamespace& a, const std::string& addressA, const NetNamespace& b,
                     const std::string& addressB);

// The common test layout: a "pc" namespace whose only network interface is a veth to a "lan"
// namespace, on 192.0.2.0/24. The pc is 192.0.2.1 with its default route through the lan's
// 192.0.2.254; routers are further addresses on the lan side (addRouterAddress).
struct TestLan {
  std::unique_ptr<NetNamespace> pc;
  std::unique_ptr<NetNamespace> lan;
  std::string pcDevice;
  std::string lanDevice;

  static constexpr const char* kPcAddress = "192.0.2.1";
  static constexpr const char* kLanAddress = "192.0.2.254";
  static constexpr const char* kBroadcast = "192.0.2.255";

  std::optional<std::string> create();
  // Adds `address` (dotted decimal, in 192.0.2.0/24) to the lan side.
  std::optional<std::string> addRouterAddress(const std::string& address) const;
};

}  // namespace velmora::fakes

#endif  // VELMORA_TESTS_FAKES_NETNS_NETNS_H_
