#include "mndp/parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velmora::mndp {

// Readable failures: the fields, not the object's bytes.
void PrintTo(const Neighbour& n, std::ostream* os) {
  *os << "{" << n.MAC << "|" << n.Identity << "|" << n.Version << "|" << n.Platform << "|"
      << n.Board << "|" << n.IPv4 << "|" << n.InterfaceName << "}";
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
      {"identity bytes unchanged", kHeader + entry(5, "r\xff\xfe\0x "s), true,
       withIdentity("r\xff\xfe\0x "s)},
      {"unknown types count as read but fill nothing",
       kHeader + entry(2, "x") + entry(6, "x") + entry(9, "x") + entry(13, "x") + entry(18, "x") +
           entry(0xffff, "x") + entry(5, "gw"),
       true, withIdentity("gw")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neighbour got;
    got.Identity = "stale";  // Parse must overwrite whatever the holder had
    EXPECT_EQ(Parse(c.datagram, &got), c.accepted);
    EXPECT_EQ(got, c.accepted ? c.want : Neighbour{});
  }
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
