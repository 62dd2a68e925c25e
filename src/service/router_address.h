// Addresses that can never be a router on the LAN. A router with no address on the interface
// it announces from answers MNDP from 0.0.0.0, and connecting to 0.0.0.0 or to a loopback
// address reaches this PC itself (its own SSH server, say), so such an address is never
// probed, listed or dialled.
#ifndef VELMORA_SERVICE_ROUTER_ADDRESS_H_
#define VELMORA_SERVICE_ROUTER_ADDRESS_H_

#include <string>

#include <boost/asio/ip/address.hpp>

namespace velmora {

// True for "this network" (0.0.0.0/8, ::), loopback, multicast and the limited broadcast
// address 255.255.255.255. An IPv4-mapped IPv6 address is judged by its IPv4 address.
bool notARouterAddress(const boost::asio::ip::address& address);

// For a host as picked or typed: true when the system's resolver reads it as such an address,
// in any spelling it takes ("0", "127.1" and "0x7f.1" included), or when it is the name
// "localhost" or one under it. Other names are not looked up here.
bool hostIsNotARouter(const std::string& host);

// For a host as picked or typed: true when it is an IPv6 link-local address (fe80::/10) without
// a zone, or with one that names no interface of this PC. The same link-local address can be on
// every link, so such a host cannot be dialled.
bool linkLocalWithoutZone(const std::string& host);

}  // namespace velmora

#endif  // VELMORA_SERVICE_ROUTER_ADDRESS_H_
