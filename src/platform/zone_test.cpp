#include "platform/zone.h"

#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>
#else
#include <net/if.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct Interface {
  std::string name;  // as the system names it: "lo", or a Windows adapter's friendly name
  uint32_t index;
};

// This PC's interfaces, listed by the system's own call rather than through zoneIndex.
std::vector<Interface> interfaces() {
  std::vector<Interface> out;
#ifdef _WIN32
  std::vector<unsigned char> buffer(64 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &size) != NO_ERROR)
    return out;
  for (auto* a = first; a != nullptr; a = a->Next) {
    std::wstring wide = a->FriendlyName;
    out.push_back({std::string(wide.begin(), wide.end()), a->IfIndex});
  }
#else
  struct if_nameindex* list = if_nameindex();
  for (struct if_nameindex* i = list; i != nullptr && i->if_index != 0; i++)
    out.push_back({i->if_name, i->if_index});
  if_freenameindex(list);
#endif
  return out;
}

TEST(ZoneIndex, NamesAnInterfaceOfThisPc) {
  const std::vector<Interface> all = interfaces();
  ASSERT_FALSE(all.empty());
  for (const Interface& i : all) {
    SCOPED_TRACE(i.name);
    EXPECT_EQ(zoneIndex(std::to_string(i.index)), i.index);
#ifdef _WIN32
    // Windows writes zones as indexes only; an adapter's name is none.
    EXPECT_EQ(zoneIndex(i.name), 0u);
#else
    EXPECT_EQ(zoneIndex(i.name), i.index);
#endif
  }
}

TEST(ZoneIndex, AnythingElseNamesNone) {
  uint32_t highest = 0;
  for (const Interface& i : interfaces())
    highest = std::max(highest, i.index);
  const std::string unused = std::to_string(highest + 1000);
  for (const std::string& zone :
       {std::string(""), std::string("0"), std::string("-1"), std::string("+1"), std::string(" 1"),
        std::string("1 "), std::string("1a"), std::string("0x1"), std::string("4294967296"),
        std::string("99999999999999999999"), std::string("%1"), std::string("nosuch0"),
        std::string(64, 'a'), unused}) {
    SCOPED_TRACE(zone);
    EXPECT_EQ(zoneIndex(zone), 0u);
  }
}

TEST(ZoneNumber, DecimalIndexesOnly) {
  EXPECT_EQ(zoneNumber("12"), 12u);
  EXPECT_EQ(zoneNumber("007"), 7u);
  EXPECT_EQ(zoneNumber("4294967295"), 4294967295u);
  for (const char* zone : {"", "0", "4294967296", "12a", "eth0", "-3"})
    EXPECT_EQ(zoneNumber(zone), std::nullopt) << zone;
}

}  // namespace
}  // namespace velmora
