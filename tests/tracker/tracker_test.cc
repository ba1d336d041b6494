/*
 * Builds trackers from configuration keys and files placed in a private working directory, then
 * checks what construction, Update and the link queue leave behind. Keys and files have to be set
 * before the tracker is built, because construction reads the settings, loads the tables and reads
 * the static files; a key changed later shows only in a new tracker. Work that runs on the clock
 * is tested by setting a field of m_timers to 0 and calling Update, so no test waits for real
 * time. State files are written as literal bencode, and the tables are compared as encoded text.
 */
#include "tracker/tracker.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using TrackerState = TrackerTest;

// A slash is added only where one is missing, so "uploads/" does not become "uploads//". The empty
// value stays empty: with a slash it would turn from "not set" into the root directory. The
// external directory is a URL here and follows the same rule.
TEST_F(TrackerState, DirectoriesGetATrailingSlash) {
  ConfigSetString("allowed_dir", "torrents");
  ConfigSetString("vorb_upload_dir", "uploads/");
  ConfigSetString("vorb_archive_dir", "");
  ConfigSetString("vorb_file_dir", "a/b");
  ConfigSetString("vorb_external_torrent_dir", "http://example.org/t");
  auto tracker = MakeTracker();
  EXPECT_EQ(tracker->m_settings.allowedDir, "torrents/");
  EXPECT_EQ(tracker->m_settings.uploadDir, "uploads/");
  EXPECT_EQ(tracker->m_settings.archiveDir, "");
  EXPECT_EQ(tracker->m_settings.fileDir, "a/b/");
  EXPECT_EQ(tracker->m_settings.externalTorrentDir, "http://example.org/t/");
}

// A flag is just zero or non-zero, so 7 reads as true, while the guest access keeps its number
// because its bits matter. The second half deletes keys to reach the fallbacks that the settings
// code itself holds, which the written-back defaults otherwise hide.
TEST_F(TrackerState, FlagsAreOnWhenNonZeroAndAbsentKeysFallBack) {
  ConfigSetInt("keep_dead", 7);
  ConfigSetInt("vorb_allow_scrape", 0);
  ConfigSetInt("vorb_guest_access", 3);
  auto tracker = MakeTracker();
  EXPECT_TRUE(tracker->m_settings.keepDead);
  EXPECT_FALSE(tracker->m_settings.allowScrape);
  EXPECT_EQ(tracker->m_settings.guestAccess, 3u);
  // Written back, the database refresh of the allowed list is off.
  EXPECT_EQ(tracker->m_settings.mysqlRefreshAllowedInterval, 0);

  // Absent keys: the one fallback that differs from the written-back default, and one that
  // does not.
  ConfigDelete("mysql_refresh_allowed_interval");
  ConfigDelete("vorb_file_expires");
  auto bare = MakeTracker();
  EXPECT_EQ(bare->m_settings.mysqlRefreshAllowedInterval, 300);
  EXPECT_EQ(bare->m_settings.fileExpires, 180);
}

// The two intervals have different units: parse_allowed_interval is in minutes (2 gives 120
// seconds), save_dfile_interval in seconds (300 stays 300). The uptime is read on both sides of
// the construction because the clock may tick in between, so each timer is checked against a range
// and not one value.
TEST_F(TrackerState, TimersAfterConstruction) {
  ConfigSetInt("parse_allowed_interval", 2);
  ConfigSetInt("save_dfile_interval", 300);
  const uint32_t before = GetUptime();
  auto tracker = MakeTracker();
  const uint32_t after = GetUptime();
  EXPECT_GE(tracker->m_timers.nextParseAllowed, before + 120);
  EXPECT_LE(tracker->m_timers.nextParseAllowed, after + 120);
  EXPECT_GE(tracker->m_timers.nextSaveDFile, before + 300);
  EXPECT_LE(tracker->m_timers.nextSaveDFile, after + 300);
  EXPECT_EQ(tracker->m_timers.lastExpire, 1u);
  EXPECT_EQ(tracker->m_timers.nextRefreshStatic, 0u);
  EXPECT_EQ(tracker->m_timers.nextRefreshAllowed, 0u);
  EXPECT_EQ(tracker->m_timers.nextRefreshStats, 0u);
}

// 2^30 minutes is 15 * 2^32 seconds: computed in 32 bits the timer came out as "now", and the
// task fell due at the next second instead of never.
TEST_F(TrackerState, HugeIntervalsHoldTheTimersAtTheClocksEnd) {
  constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
  ConfigSetInt("parse_allowed_interval", 1 << 30);
  ConfigSetInt("vorb_rss_interval", 1 << 30);
  ConfigSetString("vorb_rss_file", "feed.rss");
  // This interval is in seconds, so even the largest int32 value fits the 32-bit clock: at uptime
  // 0 the timer is 2147483647, well short of kEnd. Hence the lower bound here where the
  // minute-based timers must equal kEnd.
  ConfigSetInt("save_dfile_interval", std::numeric_limits<int32_t>::max());
  auto tracker = MakeTracker();
  EXPECT_EQ(tracker->m_timers.nextParseAllowed, kEnd);
  EXPECT_EQ(tracker->m_timers.nextDumpRss, kEnd);
  EXPECT_GE(tracker->m_timers.nextSaveDFile, uint32_t{std::numeric_limits<int32_t>::max()});

  // The result is held at both ends of the clock: an offset reaching back before the start gives
  // 0, one past the 32-bit range gives the maximum. Neither wraps round.
  EXPECT_EQ(UptimeAfter(-(int64_t{1} << 40)), 0u);
  EXPECT_EQ(UptimeAfter(int64_t{1} << 40), kEnd);
}

// A category value is split at its first bar into name and image: "a|b|c" gives the name "a" and
// the image "b|c". Without a bar the image is empty, and a value that starts with a bar still
// makes a category, with an empty name.
TEST_F(TrackerState, TagCategoriesAndIsValidTag) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::pair<std::string, std::string>> categories;
  };
  // In the third case vorb_tag3 is left at its empty default, so the scan ends there and "Lost"
  // under vorb_tag4 is not reached.
  const Case kCases[] = {
      {{}, {}},
      // The scan stops at the first empty value.
      {{{"vorb_tag1", ""}, {"vorb_tag2", "Music"}}, {}},
      {{{"vorb_tag1", "Movies|m.png"}, {"vorb_tag2", "Music"}, {"vorb_tag4", "Lost"}},
       {{"Movies", "m.png"}, {"Music", ""}}},
      {{{"vorb_tag1", "Trailing|"}, {"vorb_tag2", "a|b|c"}, {"vorb_tag3", "|img"}},
       {{"Trailing", ""}, {"a", "b|c"}, {"", "img"}}},
  };
  for (const Case& c : kCases) {
    // Keys outlive a tracker, so each case starts from the defaults. Without this, vorb_tag4 from
    // the third case would still be set in the fourth, which fills tags 1 to 3, and "Lost" would
    // turn up as an extra category.
    ResetConfig();
    for (const auto& [key, value] : c.keys) ConfigSetString(key, value);
    auto tracker = MakeTracker();
    std::vector<std::pair<std::string, std::string>> got;
    for (const TagCategory& category : tracker->m_tagCategories) {
      got.emplace_back(category.name, category.image);
    }
    EXPECT_EQ(got, c.categories);
  }

  // With no categories configured there is nothing to check against, so every tag passes, even the
  // empty one. From the first category on, only a listed name does.
  ResetConfig();
  auto none = MakeTracker();
  EXPECT_TRUE(none->IsValidTag("anything"));
  EXPECT_TRUE(none->IsValidTag(""));

  ConfigSetString("vorb_tag1", "Movies|m.png");
  ConfigSetString("vorb_tag2", "Music");
  auto two = MakeTracker();
  EXPECT_TRUE(two->IsValidTag("Movies"));
  EXPECT_TRUE(two->IsValidTag("Music"));
  // The comparison is exact in case and uses the name alone: the whole configured value, image
  // included, is no valid tag.
  EXPECT_FALSE(two->IsValidTag("movies"));
  EXPECT_FALSE(two->IsValidTag("Movies|m.png"));
  EXPECT_FALSE(two->IsValidTag(""));
}

// The hashes and peer ids are 20 bytes long because the literals below spell out the "20:" length
// prefix by hand; another length would make those files undecodable.
const std::string kHash(20, 'H');
const std::string kPeerA(20, 'a');
const std::string kPeerB(20, 'b');

std::string PeerRecord(const std::string& ip) {
  return "d9:connectedi55e10:downloadedi1e2:ip" + std::to_string(ip.size()) + ":" + ip +
         "4:lefti0e4:porti6881e8:uploadedi2ee";
}

TEST_F(TrackerState, DFileLoadsWithConnectedAndAnnounceTimesReset) {
  Write("dstate.vorb", "d9:completedd20:" + kHash + "i5ee5:extrai9e5:peersd20:" + kHash +
                           "d20:" + kPeerA + PeerRecord("10.0.0.1") + "20:" + kPeerB +
                           PeerRecord("10.0.0.1") + "e20:" + std::string(20, 'E') + "i3eee");
  auto tracker = MakeTracker();
  ASSERT_NE(tracker->m_completed, nullptr);
  // A top-level key that the tracker has no table for is kept in the state and not dropped on
  // loading.
  EXPECT_EQ(tracker->m_state->GetItem("extra")->ToString(), "9");
  EXPECT_EQ(tracker->m_completed->GetItem(kHash)->ToString(), "5");

  // The peers are held in a table of their own, so they are encoded and decoded again to compare
  // them as plain atoms.
  const auto table = PeersAtoms(*tracker);
  const auto* peers = table->GetItemAs<CAtomDicti>(kHash);
  ASSERT_NE(peers, nullptr);
  for (const std::string& id : {kPeerA, kPeerB}) {
    const auto* record = peers->GetItemAs<CAtomDicti>(id);
    ASSERT_NE(record, nullptr);
    const auto* connected = record->GetItemAs<CAtomLong>("connected");
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->GetValue(), 0);
    EXPECT_EQ(record->GetItem("ip")->ToString(), "10.0.0.1");
  }
  // Every loaded peer was last seen at uptime 0; a torrent whose value is no dictionary stays.
  const CSwarm* swarm = tracker->m_peersTable.Find(kHash);
  ASSERT_NE(swarm, nullptr);
  EXPECT_EQ(swarm->AnnouncedAt(kPeerA), 0u);
  EXPECT_EQ(swarm->AnnouncedAt(kPeerB), 0u);
  EXPECT_EQ(Encode(table->GetItem(std::string(20, 'E'))), "i3e");
  // Two peers on one address: one unique IP counted twice.
  EXPECT_EQ(tracker->m_uniqueIps->Encode(), "d8:10.0.0.1i2ee");
  EXPECT_EQ(swarm->Waiting(), 0u);
  EXPECT_EQ(tracker->m_allowed, nullptr);
}

// A file that does not exist is a normal first start, not damage, so no ".bad" copy may appear.
// The empty state still encodes both "completed" and "peers"; a dfile with only one of them would
// count as damaged at the next start.
TEST_F(TrackerState, MissingStateFilesGiveEmptyTablesAndNothingMovedAside) {
  ConfigSetString("vorb_comments_file", "comments.vorb");
  auto tracker = MakeTracker();
  EXPECT_EQ(tracker->EncodeState(), "d9:completedde5:peersdee");
  EXPECT_TRUE(tracker->m_tags->IsEmpty());
  EXPECT_TRUE(tracker->m_comments->IsEmpty());
  EXPECT_TRUE(tracker->m_users->IsEmpty());
  for (const char* name :
       {"dstate.vorb.bad", "tags.vorb.bad", "users.vorb.bad", "comments.vorb.bad"}) {
    EXPECT_FALSE(Exists(name)) << name;
  }
}

// Whatever is wrong with the dfile, the result is the same: empty tables, the old name free again,
// and the damaged bytes kept unchanged under ".bad" for the operator.
TEST_F(TrackerState, DamagedDFileIsMovedAsideAndTheTrackerStartsEmpty) {
  const std::string kDamaged[] = {
      "",                                          // empty file
      "not bencode",                               // does not decode
      "i5e",                                       // not a dictionary
      "d5:peersdee",                               // "completed" missing
      "d9:completedde5:peersi1ee",                 // "peers" not a dictionary
      "d9:completedl1:xe5:peersdee",               // "completed" not a dictionary
      "d9:completedde5:peersd20:" + kHash + "i1",  // cut short inside a number
  };
  for (const std::string& bytes : kDamaged) {
    SCOPED_TRACE(bytes);
    // The copy of the previous round has to go first: an existing ".bad" is not overwritten, so
    // this round's bytes would land under another name and the comparison below would read the old
    // ones.
    std::filesystem::remove("dstate.vorb.bad");
    Write("dstate.vorb", bytes);
    std::string log;
    auto tracker = MakeTrackerLogging(log);
    EXPECT_EQ(tracker->EncodeState(), "d9:completedde5:peersdee");
    EXPECT_TRUE(tracker->m_peersTable.IsEmpty());
    EXPECT_FALSE(Exists("dstate.vorb"));
    EXPECT_EQ(Read("dstate.vorb.bad"), bytes);
    EXPECT_NE(log.find("tracker error - unable to decode dstate.vorb, moved it to "
                       "dstate.vorb.bad; restore it or remove it and restart\n"),
              std::string::npos)
        << log;
  }
}

// Each round damages one of the three files and leaves two intact, which shows that a damaged
// table neither stops the others from loading nor gets them moved.
TEST_F(TrackerState, DamagedTableFilesAreMovedAsideAndGoodOnesLoad) {
  ConfigSetString("vorb_comments_file", "comments.vorb");
  ConfigSetString("vorb_tag_file", "tags.vorb");
  ConfigSetString("vorb_users_file", "users.vorb");
  const std::string kNames[] = {"comments.vorb", "tags.vorb", "users.vorb"};
  for (const std::string& damaged : kNames) {
    SCOPED_TRACE(damaged);
    for (const std::string& name : kNames) {
      // A copy left by the previous round would make a file that is good in this round look as if
      // it had been moved aside.
      std::filesystem::remove(name + ".bad");
      // "d3:keye" has a key with no value after it, so it does not decode; "d3:keyi1ee" is the
      // smallest change that does.
      Write(name, name == damaged ? "d3:keye" : "d3:keyi1ee");
    }
    std::string log;
    auto tracker = MakeTrackerLogging(log);
    // The same order as kNames, since the loop below pairs the two arrays by index.
    const CAtomDicti* tables[] = {tracker->m_comments.get(), tracker->m_tags.get(),
                                  tracker->m_users.get()};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const bool isDamaged = kNames[i] == damaged;
      EXPECT_EQ(Encode(tables[i]), isDamaged ? "de" : "d3:keyi1ee") << kNames[i];
      EXPECT_EQ(Exists(kNames[i] + ".bad"), isDamaged) << kNames[i];
      EXPECT_EQ(Exists(kNames[i]), !isDamaged) << kNames[i];
    }
    EXPECT_EQ(Read(damaged + ".bad"), "d3:keye");
    EXPECT_NE(log.find("tracker error - unable to decode " + damaged + ", moved it to " + damaged +
                       ".bad; restore it or remove it and restart\n"),
              std::string::npos)
        << log;
  }
}

// With ".bad" taken, the next damaged file goes to ".bad.1", and the message names the file really
// used, so both damaged versions remain for recovery.
TEST_F(TrackerState, AnEarlierBadCopyIsNeverOverwritten) {
  Write("tags.vorb.bad", "first damage");
  Write("tags.vorb", "second damage");
  std::string log;
  auto tracker = MakeTrackerLogging(log);
  EXPECT_EQ(Read("tags.vorb.bad"), "first damage");
  EXPECT_EQ(Read("tags.vorb.bad.1"), "second damage");
  EXPECT_NE(log.find("moved it to tags.vorb.bad.1;"), std::string::npos) << log;
}

TEST_F(TrackerState, EmptyFileSettingsReadNothing) {
  ConfigSetString("vorb_tag_file", "");
  ConfigSetString("vorb_users_file", "");
  Write(".bad", "");  // an empty name must not pick up a file named ".bad"
  auto tracker = MakeTracker();
  EXPECT_TRUE(tracker->m_tags->IsEmpty());
  // Had ".bad" been taken for the copy of a damaged users file, this request would get only the
  // guest access.
  EXPECT_EQ(tracker->CheckUser("", "").access, ACCESS_ALL);
}

TEST_F(TrackerState, StaticFilesAreServedFromTheStartAndReloadedOnTheirTimer) {
  Write("header.html", "<b>head</b>");
  Write("footer.html", "<i>foot</i>");
  Write("robots.txt", "User-agent: *\n");
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty.
  Write("favicon.ico", std::string("\0\1\2", 3));
  ConfigSetString("vorb_static_header", "header.html");
  ConfigSetString("vorb_static_footer", "footer.html");
  ConfigSetString("vorb_robots_txt", "robots.txt");
  ConfigSetString("favicon", "favicon.ico");
  ConfigSetInt("vorb_refresh_static_interval", 10);
  auto tracker = MakeTracker();
  // Before the first Update: the server accepts as soon as the tracker is built.
  EXPECT_EQ(tracker->m_staticHeader, "<b>head</b>");
  EXPECT_EQ(tracker->m_staticFooter, "<i>foot</i>");
  const HttpResponse robots = Get(*tracker, "/robots.txt");
  EXPECT_EQ(robots.status, "200 OK");
  EXPECT_EQ(robots.body, "User-agent: *\n");
  EXPECT_EQ(Get(*tracker, "/favicon.ico").body, std::string("\0\1\2", 3));

  // The refresh timer starts at 0, so the first Update is already due and reads the files a second
  // time, after the read during construction.
  Write("robots.txt", "read at the first pass");
  tracker->Update();
  EXPECT_EQ(tracker->m_robots, "read at the first pass");
  Write("robots.txt", "User-agent: *\n");
  // Zero is never ahead of the uptime, so this makes the refresh due at once.
  tracker->m_timers.nextRefreshStatic = 0;
  tracker->Update();
  EXPECT_EQ(tracker->m_staticHeader, "<b>head</b>");
  EXPECT_EQ(tracker->m_staticFooter, "<i>foot</i>");
  EXPECT_EQ(tracker->m_robots, "User-agent: *\n");
  EXPECT_EQ(tracker->m_faviconData, std::string("\0\1\2", 3));
  // Ten minutes are 600 seconds from the uptime that Update saw. GetUptime runs later and may be
  // one tick further on, hence the 1 taken off.
  EXPECT_GE(tracker->m_timers.nextRefreshStatic, GetUptime() + 600 - 1);

  // Not due again for ten minutes; once due, a vanished file empties its text.
  Write("robots.txt", "changed");
  std::filesystem::remove("footer.html");
  tracker->Update();
  EXPECT_EQ(tracker->m_robots, "User-agent: *\n");
  tracker->m_timers.nextRefreshStatic = 0;
  tracker->Update();
  EXPECT_EQ(tracker->m_robots, "changed");
  EXPECT_EQ(tracker->m_staticFooter, "");
  EXPECT_EQ(tracker->m_staticHeader, "<b>head</b>");
}

// With no file to refresh, Update leaves the timer at 0 and does not move it ahead.
TEST_F(TrackerState, WithoutStaticFileNamesTheStaticTimerNeverRuns) {
  auto tracker = MakeTracker();
  tracker->Update();
  EXPECT_EQ(tracker->m_timers.nextRefreshStatic, 0u);
}

TEST_F(TrackerState, LinkAnnouncesFromManyThreadsAreTakenWholeInArrivalOrder) {
  auto tracker = MakeTracker();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop goes on changing t while the
    // threads run. The tracker may be captured by reference, as all threads are joined before it
    // is destroyed.
    threads.emplace_back([&tracker, t] {
      for (int i = 0; i < kEach; ++i) {
        AnnounceRecord record;
        // Each record carries its origin: the first letter of the hash names the thread ('A' for
        // 0, 'D' for 3) and the port is its number within that thread.
        record.info_hash = std::string(20, static_cast<char>('A' + t));
        record.port = i;
        tracker->QueueLinkAnnounce(std::move(record));
      }
    });
  }
  // Drain while the threads are still queueing: nothing may be lost or taken twice.
  std::vector<AnnounceRecord> taken;
  // The loop ends only when 4 * 2000 = 8000 records are in, so a lost record would show as a hang
  // and a duplicate in the checks below.
  while (taken.size() < static_cast<std::size_t>(kThreads * kEach)) {
    for (AnnounceRecord& record : tracker->TakeLinkAnnounces()) taken.push_back(std::move(record));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(tracker->TakeLinkAnnounces().empty());
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kEach));
  // Holds the port expected next from each thread. Order is promised only within one thread;
  // records of different threads may mix in any way.
  int next[kThreads] = {};
  for (const AnnounceRecord& record : taken) {
    const int t = record.info_hash[0] - 'A';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(record.port, next[t]++);
  }
}

// Update takes the queue itself, so a caller that asks afterwards gets nothing. The records are
// left at their defaults: even those with no info hash must not stay queued.
TEST_F(TrackerState, UpdateDrainsTheLinkQueue) {
  auto tracker = MakeTracker();
  tracker->QueueLinkAnnounce(AnnounceRecord{});
  tracker->QueueLinkAnnounce(AnnounceRecord{});
  tracker->Update();
  EXPECT_TRUE(tracker->TakeLinkAnnounces().empty());
}

}  // namespace
