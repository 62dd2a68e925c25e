// Addresses that can never be a router on the LAN. A router with no address on the interface
// it announces from answers MNDP from 0.0.0.0, and connecting to 0.0.0.0, to a loopback address
// or to any address of this PC's own interfaces reaches this PC itself (its own SSH server,
// say), which would be handed the router's password. Such an address is never probed, listed or
// dialled: every dial to a router checks the addresses it resolved (platform/dial.h).
// cannotBeRouter judges it by the address alone, by an address a scan heard, and by a host as
// picked or typed.
#ifndef VELMORA_SERVICE_ROUTER_ADDRESS_H_
#define VELMORA_SERVICE_ROUTER_ADDRESS_H_

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/dial.h"

namespace velmora {

// Public for tests: true for "this network" (0.0.0.0/8, ::), loopback, multicast and the limited
// broadcast address 255.255.255.255. An IPv6 address that carries an IPv4 address (mapped,
// compatible, translated, NAT64 and 6to4 forms) is judged by that IPv4 address as well.
bool cannotBeRouter(const boost::asio::ip::address& address);

// For an address in text as a scan heard it, never a name: true when it is no address at all, or
// one that `check` (a routerAddressCheck) refuses. No connection is ever made to it.
bool cannotBeRouter(const std::string& address, const AddressCheck& check);

// The check of every dial to a router: it refuses what cannotBeRouter(address) names, every
// address in `own` (a zone does not matter: this PC's own link-local address is refused on every
// interface, other link-local addresses pass) and every IPv6 address whose zone is one of
// `loopbackZones`, the indexes of this PC's loopback interfaces.
AddressCheck routerAddressCheck(std::vector<boost::asio::ip::address> own,
                                std::vector<uint32_t> loopbackZones = {});
// The same with this PC as it is now: the addresses of its interfaces, the broadcast address of
// each of its IPv4 networks (which leads to no one device) and its loopback interfaces.
AddressCheck routerAddressCheck();

// What a host as picked or typed leads to, judged before anything is spent on it (the download
// uses up the one-time setup link).
enum class HostVerdict {
  kMayBeRouter,  // or the lookup did not finish in time: the dial looks again
  kNotRouter,    // "localhost" or a name under it, or every address it gives is refused
  kNotFound,     // a name that the system's lookup does not know
};

// Judges `host` by the addresses the dial's own lookup gives for it before `deadline`, and
// `check`.
HostVerdict judgeHost(const std::string& host, const AddressCheck& check,
                      Clock::time_point deadline);

// For a host as picked or typed: true when it is an IPv6 link-local address (fe80::/10) without
// a zone, or with one that names no interface of this PC. The same link-local address can be on
// every link, so such a host cannot be dialled.
bool linkLocalWithoutZone(const std::string& host);

}  // namespace velmora

#endif  // VELMORA_SERVICE_ROUTER_ADDRESS_H_
