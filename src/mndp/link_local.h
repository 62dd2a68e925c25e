// The IPv6 link-local address (fe80::/10) through which a router heard by discovery may be
// reached when IPv4 does not reach it: a PC and a router on one cable or one WiFi can always
// talk through it, whatever their IPv4 networks are. Every RouterOS 7 interface has one, and
// announces it in MNDP.
#ifndef VELMORA_MNDP_LINK_LOCAL_H_
#define VELMORA_MNDP_LINK_LOCAL_H_

#include <optional>
#include <string_view>

#include <boost/asio/ip/address_v6.hpp>

#include "mndp/neighbour.h"

namespace velmora::mndp {

// Public for tests: the link-local address that RouterOS gives an interface with this MAC
// ("74:4D:28:91:0D:2F"): fe80:: and the MAC's modified EUI-64 (fe80::764d:28ff:fe91:d2f). None for
// a text that is not a MAC.
std::optional<Ipv6Bytes> eui64LinkLocal(std::string_view mac);

// Where the router that gave answer `n` may be reached by link-local: the first link-local
// address it announced; or, when it announced only other IPv6 addresses (a global one, say),
// the one RouterOS derives from the answer's MAC. The zone is the interface the answer arrived
// on. None when it announced no IPv6 address (IPv6 may be off on it), or when the arrival
// interface is not known.
std::optional<boost::asio::ip::address_v6> linkLocalAddress(const Neighbour& n);

}  // namespace velmora::mndp

#endif  // VELMORA_MNDP_LINK_LOCAL_H_
