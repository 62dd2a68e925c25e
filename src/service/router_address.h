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
// broadcast address 255.255.255.255. An IPv4-mapped IPv6 address is judged by its IPv4 address.
bool cannotBeRouter(const boost::asio::ip::address& address);

// For an address in text as a scan heard it, never a name: true when it is no address at all, or
// one that `check` (a routerAddressCheck) refuses. No connection is ever made to it.
bool cannotBeRouter(const std::string& address, const AddressCheck& check);

// The check of every dial to a router: it refuses what cannotBeRouter(address) names and every
// address in `own` (a zone does not matter: this PC's own link-local address is refused on every
// interface, other link-local addresses pass).
AddressCheck routerAddressCheck(std::vector<boost::asio::ip::address> own);
// The same with the addresses of this PC's interfaces, read now.
AddressCheck routerAddressCheck();

// For a host as picked or typed, before anything is spent on it (the download uses up the
// one-time setup link): true when it is the name "localhost" or one under it, or when `check`
// refuses every address that the dial's own lookup gives for it before `deadline`. A host that
// does not resolve is left to the dial, which reports why.
bool cannotBeRouter(const std::string& host, const AddressCheck& check, Clock::time_point deadline);

// For a host as picked or typed: true when it is an IPv6 link-local address (fe80::/10) without
// a zone, or with one that names no interface of this PC. The same link-local address can be on
// every link, so such a host cannot be dialled.
bool linkLocalWithoutZone(const std::string& host);

}  // namespace velmora

#endif  // VELMORA_SERVICE_ROUTER_ADDRESS_H_
