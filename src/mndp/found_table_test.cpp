#include "mndp/found_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora::mndp {
namespace {

Neighbour heard(std::string from, std::string mac, std::string identity = "r") {
  Neighbour n;
  n.MAC = std::move(mac);
  n.Identity = std::move(identity);
  n.IPv4 = std::move(from);
  return n;
}

std::string macOf(int i) {
  char text[18];
  std::snprintf(text, sizeof text, "02:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
  return text;
}

TEST(FoundTableTest, OneRecordPerKeyTheNewerAnswerWinning) {
  FoundTable table;
  table.store(heard("192.0.2.10", "02:00:00:00:00:01", "old"));
  table.store(heard("192.0.2.10", "02:00:00:00:00:01", "new"));
  table.store(heard("192.0.2.11", "", "no mac"));
  table.store(heard("192.0.2.11", "", "no mac, again"));
  EXPECT_EQ(table.take(), (std::vector<Neighbour>{heard("192.0.2.10", "02:00:00:00:00:01", "new"),
                                                  heard("192.0.2.11", "", "no mac, again")}));
}

// A host answering with endless MACs keeps a few records; the routers that answer after it
// are still kept, until the table is full.
TEST(FoundTableTest, BoundedPerSenderAndInAll) {
  FoundTable table;
  for (int i = 0; i < 1000; i++)
    table.store(heard("192.0.2.66", macOf(i)));
  EXPECT_EQ(table.size(), kMaxNeighboursPerSender);
  table.store(heard("192.0.2.10", "02:00:00:01:00:00", "honest"));
  EXPECT_EQ(table.size(), kMaxNeighboursPerSender + 1);

  // A key already held is still replaced when its sender is at its bound.
  table.store(heard("192.0.2.66", macOf(0), "replaced"));
  EXPECT_EQ(table.size(), kMaxNeighboursPerSender + 1);

  for (int sender = 0; sender < 20; sender++) {
    for (int i = 0; i < 40; i++)
      table.store(heard("198.51.100." + std::to_string(sender), macOf(1000 + sender * 40 + i)));
  }
  EXPECT_EQ(table.size(), kMaxNeighbours);
  std::map<std::string, size_t> perSender;
  bool replaced = false, honest = false;
  for (const Neighbour& n : table.take()) {
    perSender[n.IPv4]++;
    replaced |= n.Identity == "replaced";
    honest |= n.Identity == "honest";
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(honest);
  for (const auto& [sender, count] : perSender)
    EXPECT_LE(count, kMaxNeighboursPerSender) << sender;
}

TEST(FoundTableTest, LongFieldsAreCutWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::string kept;
  } cases[] = {
      {std::string(kMaxFieldBytes, 'a'), std::string(kMaxFieldBytes, 'a')},
      {std::string(2000, 'b'), std::string(kMaxFieldBytes, 'b')},
      // A two-byte character over the limit goes whole.
      {std::string(kMaxFieldBytes - 1, 'c') + "\xC3\xA9" + "d",
       std::string(kMaxFieldBytes - 1, 'c')},
      // Bytes that are not UTF-8 are cut where the limit falls.
      {std::string(kMaxFieldBytes + 10, '\xff'), std::string(kMaxFieldBytes, '\xff')},
  };
  for (const Case& c : cases) {
    Neighbour n = heard("192.0.2.10", "02:00:00:00:00:01");
    n.Identity = n.Version = n.Platform = n.Board = n.InterfaceName = c.text;
    FoundTable table;
    table.store(n);
    Neighbour kept = table.take().at(0);
    for (const std::string* field :
         {&kept.Identity, &kept.Version, &kept.Platform, &kept.Board, &kept.InterfaceName}) {
      EXPECT_EQ(*field, c.kept) << c.text.size();
    }
  }
}

}  // namespace
}  // namespace velmora::mndp
