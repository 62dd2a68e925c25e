#include "service/kept_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

const std::string kLink = "https://api.velmora.example/api/v1/public/router-setup/a.rsc";

DownloadedScript script(std::string text, Clock::time_point downloaded = Clock::now()) {
  return DownloadedScript{std::move(text), downloaded};
}

// A link is tried once at a time; a kept script is handed out once, and the next try with the
// same link finds nothing until it is kept again.
TEST(KeptScriptsTest, OneTryAtATimeAndEachScriptHandedOutOnce) {
  KeptScripts kept;
  DownloadedScript out;
  EXPECT_EQ(kept.claim(kLink, out), KeptScripts::Claim::kNone);
  EXPECT_EQ(kept.claim(kLink, out), KeptScripts::Claim::kBusy);
  EXPECT_EQ(kept.claim(kLink + "x", out), KeptScripts::Claim::kNone);  // the exact link
  DownloadedScript failed = script(":put one");
  const Clock::time_point downloaded = failed.downloaded;
  EXPECT_TRUE(kept.keep(kLink, failed));
  EXPECT_TRUE(failed.text.empty());
  kept.release(kLink);

  EXPECT_EQ(kept.claim(kLink, out), KeptScripts::Claim::kKept);
  EXPECT_EQ(out.text, ":put one");
  EXPECT_EQ(out.downloaded, downloaded);
  EXPECT_EQ(kept.size(), 0u);
  kept.release(kLink);
  EXPECT_EQ(kept.claim(kLink, out), KeptScripts::Claim::kNone);
}

// The ninth script pushes out the one downloaded first, not the one kept first.
TEST(KeptScriptsTest, AtMostEightTheOldestDownloadGoesFirst) {
  KeptScripts kept;
  const Clock::time_point now = Clock::now();
  DownloadedScript oldest = script("oldest", now - 10min);
  ASSERT_TRUE(kept.keep("link 8", oldest));
  for (int i = 0; i < 8; ++i) {
    DownloadedScript s = script("script " + std::to_string(i), now - std::chrono::minutes(i));
    ASSERT_TRUE(kept.keep("link " + std::to_string(i), s));
  }
  EXPECT_EQ(kept.size(), kMaxKeptScripts);
  DownloadedScript out;
  EXPECT_EQ(kept.claim("link 8", out), KeptScripts::Claim::kNone);
  EXPECT_EQ(kept.claim("link 7", out), KeptScripts::Claim::kKept);
  EXPECT_EQ(out.text, "script 7");
}

// A script leaves the store at the end of its lifetime, counted from its download, with no
// request to make it go; one already past it is not kept at all.
TEST(KeptScriptsTest, ExpiresOnItsOwnCountedFromTheDownload) {
  KeptScripts kept(300ms);
  DownloadedScript fresh = script(":put fresh");
  ASSERT_TRUE(kept.keep(kLink, fresh));
  DownloadedScript old = script(":put old", Clock::now() - 300ms);
  EXPECT_FALSE(kept.keep(kLink + "2", old));
  EXPECT_TRUE(old.text.empty());
  EXPECT_EQ(kept.size(), 1u);
  for (int i = 0; i < 100 && kept.size() != 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kept.size(), 0u);
}

}  // namespace
}  // namespace velmora
