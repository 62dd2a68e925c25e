// Opening a TCP connection within a deadline, one way for the API client, the SSH route and
// the scan's reachability test: a name is looked up within the deadline, the addresses it gives
// are checked, then each one that passes is tried in turn until one answers.
#ifndef VELMORA_PLATFORM_DIAL_H_
#define VELMORA_PLATFORM_DIAL_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace velmora {

// Whether a dial may connect to an address that its host resolved to. Checking what the lookup
// gave, right before connecting, catches every spelling of an address and every name that leads
// to it. An empty check lets every address through.
using AddressCheck = std::function<bool(const boost::asio::ip::address&)>;

// Whether `ec` is a dial's failure when its check refused every address of the host.
bool isRefusedAddress(const boost::system::error_code& ec);

// The router owner's words for that failure: a router's address was asked for, and the host
// leads to this PC or to no device at all.
inline constexpr const char* kCannotBeRouterMessage =
    "That address does not lead to a router: it points to this PC or to no device at all. Enter "
    "the IP address of the router itself, such as 192.168.88.1.";

// The router owner's words for a name that the system's lookup does not know.
std::string notFoundMessage(std::string_view host);

// The router owner's words for a dial to `host` that failed with `ec`, naming the host and what
// to check, the same on every system: never the system's own text. A refused connection and a
// time-out are worded by each route itself, which knows the service it dialled.
std::string dialFailureMessage(const boost::system::error_code& ec, std::string_view host);

// Starts connecting `socket` to `endpoint`. `done` is called once, on the socket's executor,
// with the outcome: boost::asio::error::timed_out when `deadline` passed first (the socket is
// closed then). Many connects may share one event loop.
void asyncConnect(boost::asio::ip::tcp::socket& socket,
                  const boost::asio::ip::tcp::endpoint& endpoint, Clock::time_point deadline,
                  std::function<void(const boost::system::error_code&)> done);

// A host written in brackets ("[::1]") is the form an IPv6 address takes inside a URL; as a
// host on its own it is neither an address nor a name. The system resolvers disagree about it:
// glibc's refuses it, Winsock's strips the brackets and dials what is inside. The helper refuses
// it itself, before any resolver sees it, so it answers the same on every system.
inline bool isBracketedHost(std::string_view host) {
  return host.find_first_of("[]") != std::string_view::npos;
}

// What the lookup of such a host says, in the words of glibc's resolver, which refused it
// before this check existed.
inline constexpr const char* kBracketedHostLookupError = "Name or service not known";
inline constexpr const char* kBracketedHostNotFound = "Host not found (authoritative)";

// The addresses of `host`, a name or an address without brackets. An address needs no lookup;
// a name goes to the system resolver, which cannot be interrupted, so its answer is dropped
// when `deadline` passes first (boost::asio::error::timed_out).
std::vector<boost::asio::ip::tcp::endpoint> lookUp(const std::string& host, uint16_t port,
                                                   Clock::time_point deadline,
                                                   boost::system::error_code& ec);

// Connects `socket`, whose event loop is `io` (nothing else may be running it), to `host` and
// `port` before `deadline`, trying in turn each address that `check` lets through. Returns
// success; the lookup's failure; a failure that isRefusedAddress names when the check let none
// through; or the first address's failure, as the resolver prefers it (a refusal stays a refusal
// when a later address is unreachable), boost::asio::error::timed_out for a deadline that passed.
boost::system::error_code dial(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                               const std::string& host, uint16_t port, Clock::time_point deadline,
                               const AddressCheck& check);

// True when `ec` came from the name lookup rather than from connecting.
bool isLookupFailure(const boost::system::error_code& ec);

// `address` in the one form in which addresses are compared and recorded: an IPv4-mapped IPv6
// address as its IPv4 address, an IPv6 address without its zone (a zone names this PC's
// interface, which changes between boots and adapters; the address itself does not).
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

}  // namespace velmora

#endif  // VELMORA_PLATFORM_DIAL_H_
