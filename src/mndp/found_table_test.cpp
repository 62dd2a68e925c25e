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
  EXPECT_EQ(table.take(),
            (std::vector<Neighbour>{heard("192.0.2.11", "", "no mac, again"),
                                    heard("192.0.2.10", "02:00:00:00:00:01", "new")}));
}

// Any host may answer with a router's MAC. Its answer is a record of its own: the router's
// record, heard from the router's address, is neither replaced nor rewritten, however often
// and in whatever order the two answer.
TEST(FoundTableTest, AnswersFromOneSenderNeverTouchAnotherSendersRecord) {
  const std::string mac = "02:00:00:00:00:01";
  FoundTable table;
  table.store(heard("192.0.2.66", mac, "impostor"));
  table.store(heard("192.0.2.10", mac, "router"));
  table.store(heard("192.0.2.66", mac, "impostor again"));
  Neighbour blank = heard("192.0.2.66", mac, "");
  blank.TTL = 0;
  table.store(blank);
  EXPECT_EQ(table.take(), (std::vector<Neighbour>{heard("192.0.2.10", mac, "router"),
                                                  heard("192.0.2.66", mac, "impostor again")}));
}

// A router that restarts announces itself with a TTL of 0 and nothing but its MAC and
// addresses. That says it is there, and it is kept when nothing else was heard, but it never
// blanks the fuller answer of the same interface; a full answer after it replaces it.
TEST(FoundTableTest, RestartNoticeNeverBlanksAFullerRecord) {
  auto notice = [](std::string from, std::string mac) {
    Neighbour n = heard(std::move(from), std::move(mac), "");
    n.TTL = 0;
    return n;
  };
  Neighbour full = heard("192.0.2.10", "02:00:00:00:00:01", "core");
  full.Version = "7.24 (stable)";
  full.Board = "RB5009UG+S+";
  full.SoftwareID = "AB12-CD34";
  full.TTL = 120;
  Neighbour later = heard("192.0.2.12", "02:00:00:00:00:03", "after the restart");
  FoundTable table;
  table.store(full);
  table.store(notice("192.0.2.10", "02:00:00:00:00:01"));
  table.store(notice("192.0.2.11", "02:00:00:00:00:02"));
  table.store(notice("192.0.2.11", "02:00:00:00:00:02"));
  table.store(notice("192.0.2.12", "02:00:00:00:00:03"));
  table.store(later);
  EXPECT_EQ(table.take(),
            (std::vector<Neighbour>{full, notice("192.0.2.11", "02:00:00:00:00:02"), later}));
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
