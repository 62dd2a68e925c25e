#include "mndp/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace velmora::mndp {

// Readable failures: the fields, not the object's bytes.
void PrintTo(const Neighbour& n, std::ostream* os) {
  *os << "{" << n.MAC << "|" << n.Identity << "|" << n.Version << "|" << n.Platform << "|"
      << n.Board << "|" << n.IPv4 << "|" << n.InterfaceName << "|" << n.SoftwareID << "|"
      << (n.TTL ? std::to_string(*n.TTL) : "no ttl") << "|" << n.IPv6.size() << " IPv6|"
      << n.InterfaceIndex << "}";
}

namespace {

using namespace std::string_literals;

// Builds an entry: type and length big-endian, then the value.
std::string entry(uint16_t type, const std::string& value) {
  std::string e;
  e += static_cast<char>(type >> 8);
  e += static_cast<char>(type & 0xff);
  e += static_cast<char>(value.size() >> 8);
  e += static_cast<char>(value.size() & 0xff);
  return e + value;
}

const std::string kHeader = "\0\0\0\0"s;

Ipv6Bytes v6(const char* text) {
  return boost::asio::ip::make_address_v6(text).to_bytes();
}

std::string bytes6(const char* text) {
  const Ipv6Bytes b = v6(text);
  return std::string(b.begin(), b.end());
}

// Bytes from hex digits, two a byte.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

const std::string kMacBytes = "\x00\x0C\x42\xAB\xCD\xEF"s;

struct Case {
  const char* name;
  std::string datagram;
  bool accepted;
  Neighbour want;  // compared only when accepted
};

Neighbour withMAC(std::string mac) {
  Neighbour n;
  n.MAC = std::move(mac);
  return n;
}

Neighbour withIdentity(std::string identity) {
  Neighbour n;
  n.Identity = std::move(identity);
  return n;
}

TEST(ParseTest, Datagrams) {
  Neighbour full;
  full.MAC = "00:0C:42:AB:CD:EF";
  full.Identity = "core";
  full.Version = "7.14.2 (stable)";
  full.Platform = "MikroTik";
  full.Board = "RB5009UG+S+";
  full.IPv4 = "192.168.88.1";
  full.InterfaceName = "ether1";

  Neighbour macAndIp = withMAC("00:0C:42:AB:CD:EF");
  macAndIp.IPv4 = "192.168.88.1";

  const Case cases[] = {
      {"empty", "", false, {}},
      {"three bytes", "\x01\x02\x03"s, false, {}},
      {"own request", kHeader, false, {}},
      {"header with two stray bytes", kHeader + "\x00\x01"s, false, {}},
      {"mac", kHeader + entry(1, kMacBytes), true, withMAC("00:0C:42:AB:CD:EF")},
      {"header bytes never looked at", "\xff\xfe\x00\x07"s + entry(1, kMacBytes), true,
       withMAC("00:0C:42:AB:CD:EF")},
      {"all fields",
       kHeader + entry(1, kMacBytes) + entry(5, "core") + entry(7, "7.14.2 (stable)") +
           entry(8, "MikroTik") + entry(12, "RB5009UG+S+") + entry(17, "\xC0\xA8\x58\x01"s) +
           entry(16, "ether1"),
       true, full},
      {"type 256 is not type 1", kHeader + entry(256, kMacBytes), false, {}},
      {"identity only", kHeader + entry(5, "gw"), true, withIdentity("gw")},
      {"mac of eight bytes only", kHeader + entry(1, "12345678"), false, {}},
      {"version, platform and board only",
       kHeader + entry(7, "7.1") + entry(8, "MikroTik") + entry(12, "hEX"),
       false,
       {}},
      {"second identity wins", kHeader + entry(5, "first") + entry(5, "second"), true,
       withIdentity("second")},
      {"empty mac entry clears the mac", kHeader + entry(1, kMacBytes) + entry(1, ""), false, {}},
      {"cleared mac still accepted with identity",
       kHeader + entry(1, kMacBytes) + entry(5, "gw") + entry(1, ""), true, withIdentity("gw")},
      {"empty identity replaces an earlier one",
       kHeader + entry(1, kMacBytes) + entry(5, "gw") + entry(5, ""), true,
       withMAC("00:0C:42:AB:CD:EF")},
      {"cut-off entry after identity", kHeader + entry(5, "gw") + entry(1, kMacBytes).substr(0, 7),
       true, withIdentity("gw")},
      {"cut-off entry stops the walk",
       kHeader + entry(5, "gw") + "\x00\x05\x00\x40"s + "abc" + entry(5, "never"), true,
       withIdentity("gw")},
      {"only entry cut off", kHeader + entry(5, "gw").substr(0, 5), false, {}},
      {"value ends at the last byte", kHeader + entry(7, "7.1") + entry(5, "edge"), true,
       [] {
         Neighbour n = withIdentity("edge");
         n.Version = "7.1";
         return n;
       }()},
      {"three bytes left over ignored", kHeader + entry(5, "gw") + "\x00\x05\x00"s, true,
       withIdentity("gw")},
      {"ipv4", kHeader + entry(1, kMacBytes) + entry(17, "\xC0\xA8\x58\x01"s), true, macAndIp},
      {"ipv4 of sixteen bytes is empty",
       kHeader + entry(1, kMacBytes) + entry(17, "0123456789abcdef"), true,
       withMAC("00:0C:42:AB:CD:EF")},
      {"short ipv4 clears an earlier one",
       kHeader + entry(1, kMacBytes) + entry(17, "\xC0\xA8\x58\x01"s) + entry(17, "\x0a"s), true,
       withMAC("00:0C:42:AB:CD:EF")},
      // Names in UTF-8 stay; any other bytes are read in the PC's code page (Windows-1252 here),
      // zero bytes and blanks kept.
      {"identity in UTF-8", kHeader + entry(5, "B\u00fcro-Router"), true,
       withIdentity("B\u00fcro-Router")},
      {"identity in Windows-1252", kHeader + entry(5, "r\xff\xfe\0x "s), true,
       withIdentity("r\u00ff\u00fe\0x "s)},
      {"every name in Windows-1252",
       kHeader + entry(5, "B\xfcro") + entry(7, "7.1 \x96 beta") + entry(8, "Mik\xe9") +
           entry(12, "hEX \x80") + entry(16, "Caf\xe9 2"),
       true,
       [] {
         Neighbour n = withIdentity("B\u00fcro");
         n.Version = "7.1 \u2013 beta";
         n.Platform = "Mik\u00e9";
         n.Board = "hEX \u20ac";
         n.InterfaceName = "Caf\u00e9 2";
         return n;
       }()},
      {"unknown types count as read but fill nothing",
       kHeader + entry(2, "x") + entry(6, "x") + entry(9, "x") + entry(13, "x") + entry(18, "x") +
           entry(0xffff, "x") + entry(5, "gw"),
       true, withIdentity("gw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Neighbour> got = Parse(c.datagram);
    EXPECT_EQ(got.has_value(), c.accepted);
    EXPECT_EQ(got.value_or(Neighbour{}), c.accepted ? c.want : Neighbour{});
  }
}

// Whole announcements of real routers, as published in others' test vectors: every field as
// the router sent it. The entries that fill nothing (uptime 10, unpack 14) are passed over.
TEST(ParseTest, RealRouterAnnouncements) {
  struct Vector {
    const char* source;
    const char* hex;
    Neighbour want;
  };
  const Vector vectors[] = {
      {"6.45.9 RB931-2nD (eitol)",
       "0000000700010006488f5aad7ee9000500084d696b726f54696b00070012362e34352e3920286c6f6e672d74"
       "65726d29000800084d696b726f54696b000a0004c9000000000b000948355a4e2d4a455258000c0009524239"
       "33312d326e44000e000100001000126272696467654c6f63616c2f65746865723200110004c0a8017d",
       {.MAC = "48:8F:5A:AD:7E:E9",
        .Identity = "MikroTik",
        .Version = "6.45.9 (long-term)",
        .Platform = "MikroTik",
        .Board = "RB931-2nD",
        .IPv4 = "192.168.1.125",
        .InterfaceName = "bridgeLocal/ether2",
        .SoftwareID = "H5ZN-JERX"}},
      {"6.48.1 RB760iGS (cpbruton)",
       "3cc6000000010006c4ad34bf91110005000b656f622d726f75746572310007000f362e34382e3120287374"
       "61626c6529000800084d696b726f54696b000a000441752e00000b0009324150372d5a564335000c000852"
       "42373630694753000e000101000f001026006c50067f7700000000000000000100100007766c616e3135370"
       "0110004ac129d01",
       {.MAC = "C4:AD:34:BF:91:11",
        .Identity = "eob-router1",
        .Version = "6.48.1 (stable)",
        .Platform = "MikroTik",
        .Board = "RB760iGS",
        .IPv4 = "172.18.157.1",
        .InterfaceName = "vlan157",
        .SoftwareID = "2AP7-ZVC5",
        .IPv6 = {v6("2600:6c50:67f:7700::1")}}},
      {"7.15.3 RBD52G (kevinschweikert)",
       "6100000000010006744d28910d2f000500084d696b726f54696b00070023372e31352e332028737461626c"
       "652920323032342d30372d32342031303a33393a3031000800084d696b726f54696b000a0004dc15000000"
       "0b0009483739322d4d584a33000c00105242443532472d354861634432486e44000e000101000f0010fe80"
       "000000000000764d28fffe910d2f0010000d6272696467652f65746865723200110004c0a85801",
       {.MAC = "74:4D:28:91:0D:2F",
        .Identity = "MikroTik",
        .Version = "7.15.3 (stable) 2024-07-24 10:39:01",
        .Platform = "MikroTik",
        .Board = "RBD52G-5HacD2HnD",
        .IPv4 = "192.168.88.1",
        .InterfaceName = "bridge/ether2",
        .SoftwareID = "H792-MXJ3",
        .IPv6 = {v6("fe80::764d:28ff:fe91:d2f")}}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.source);
    std::optional<Neighbour> got = Parse(fromHex(v.hex));
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(got, v.want);
  }
}

// A router that restarts (7.24 and later) says so in a short announcement: MAC, a TTL of 0 and
// its addresses. The TTL is a number of one to four bytes; another length says nothing.
TEST(ParseTest, TimeToLive) {
  const std::string restart = kHeader + entry(1, kMacBytes) + entry(19, "\0\0\0\0"s) +
                              entry(17, "\xC0\xA8\x58\x01"s) + entry(15, std::string(16, '\0'));
  std::optional<Neighbour> n = Parse(restart);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->MAC, "00:0C:42:AB:CD:EF");
  EXPECT_EQ(n->IPv4, "192.168.88.1");
  EXPECT_EQ(n->TTL, 0u);
  EXPECT_TRUE(announcesRestart(*n));

  const struct {
    std::string value;
    std::optional<uint32_t> ttl;
  } cases[] = {{"\x78"s, 120}, {"\x00\x78"s, 120}, {"\x00\x00\x00\x78"s, 120},
               {"\x00"s, 0},   {"", std::nullopt}, {"\0\0\0\0\0"s, std::nullopt}};
  for (const auto& c : cases) {
    n = Parse(kHeader + entry(1, kMacBytes) + entry(19, c.value));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->TTL, c.ttl) << c.value.size() << " bytes";
  }
  n = Parse(kHeader + entry(1, kMacBytes));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->TTL, std::nullopt);
  EXPECT_FALSE(announcesRestart(*n));
}

// IPv6 addresses (type 15) in the answer's order, 16 bytes each; an answer cannot make the
// record hold more than a few.
TEST(ParseTest, IPv6Addresses) {
  std::optional<Neighbour> n =
      Parse(kHeader + entry(1, kMacBytes) + entry(15, bytes6("2001:db8::7")) + entry(15, "short"s) +
            entry(15, bytes6("fe80::7")));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->IPv6, (std::vector<Ipv6Bytes>{v6("2001:db8::7"), v6("fe80::7")}));
  std::string many = kHeader + entry(1, kMacBytes);
  for (int i = 0; i < 40; i++)
    many += entry(15, bytes6("fe80::1"));
  n = Parse(many);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->IPv6.size(), kMaxIPv6PerAnswer);
}

TEST(ParseTest, Formatters) {
  EXPECT_EQ(formatMAC("\x4C\x5E\x0C\x9A\x00\x01"s), "4C:5E:0C:9A:00:01");
  EXPECT_EQ(formatMAC(""), "");
  EXPECT_EQ(formatMAC("12345"), "");
  EXPECT_EQ(formatIPv4("\x0A\x00\xFF\x07"s), "10.0.255.7");
  EXPECT_EQ(formatIPv4("\x00\x00\x00\x00"s), "0.0.0.0");
  EXPECT_EQ(formatIPv4("12345"), "");
}

}  // namespace
}  // namespace velmora::mndp
