// Scrape answers byte for byte, from the memory tables and from the exported statistics.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "db/mysql.h"
#include "test_database.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/text.h"

namespace {

const std::string kHashA = "hash-A-twenty-bytes!";
const std::string kHashB = "hash-B-twenty-bytes!";
const std::string kHashEmpty = "hash-C-twenty-bytes!";
const std::string kFlags = "5:flagsd20:min_request_intervali18000eee";

HttpResponse Scrape(CTracker& tracker, const std::string* hash) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/scrape";
  if (hash) request.params.emplace("info_hash", *hash);
  HttpResponse response;
  tracker.HandleGet(request, response, UserInfo{});
  return response;
}

std::unique_ptr<CAtomList> AllowedEntry(const std::string& name, int elements = 6) {
  auto entry = std::make_unique<CAtomList>();
  entry->AddItem(std::make_unique<CAtomString>("file.torrent"));
  entry->AddItem(std::make_unique<CAtomString>(name));
  for (int i = 2; i < elements; ++i) entry->AddItem(std::make_unique<CAtomLong>(0));
  return entry;
}

std::string PeerId(char c) { return "-XX0001-" + std::string(12, c); }

using ScrapeTest = TrackerTest;

TEST_F(ScrapeTest, CountsFromThePeersTable) {
  auto tracker = MakeTracker();
  // A: two seeders, one leecher, completed five times, allowed with a name.
  tracker->ApplyAnnounce({kHashA, "10.0.0.1", "", 1, 0, 0, 0, PeerId('a')});
  tracker->ApplyAnnounce({kHashA, "10.0.0.2", "", 1, 0, 0, 0, PeerId('b')});
  tracker->ApplyAnnounce({kHashA, "10.0.0.3", "", 1, 0, 0, 99, PeerId('c')});
  for (int i = 0; i < 5; ++i) {
    tracker->ApplyAnnounce({kHashA, "10.0.0.1", "completed", 1, 0, 0, 0, PeerId('a')});
  }
  // B: never completed, and two records that count on neither side.
  // (as a state file may bring them).
  auto torrentB = std::make_unique<CAtomDicti>();
  auto leecher = std::make_unique<CAtomDicti>();
  leecher->SetItem("ip", std::make_unique<CAtomString>("10.0.0.1"));
  leecher->SetItem("left", std::make_unique<CAtomLong>(7));
  torrentB->SetItem(PeerId('a'), std::move(leecher));
  auto noLeft = std::make_unique<CAtomDicti>();
  noLeft->SetItem("left", std::make_unique<CAtomString>("0"));
  torrentB->SetItem(PeerId('x'), std::move(noLeft));
  torrentB->SetItem(PeerId('y'), std::make_unique<CAtomLong>(0));
  tracker->m_peersTable.Import(kHashB, std::move(torrentB));
  // An empty torrent, as keep_dead leaves it, and an entry that is no dictionary.
  tracker->m_peersTable.Import(kHashEmpty, std::make_unique<CAtomDicti>());
  tracker->m_peersTable.Import("hash-D-twenty-bytes!", std::make_unique<CAtomList>());

  tracker->m_allowed = std::make_unique<CAtomDicti>();
  tracker->m_allowed->SetItem(kHashA, AllowedEntry("Movie (2005)"));
  tracker->m_allowed->SetItem(kHashB, AllowedEntry("five elements", 5));

  const std::string statsA = "d8:completei2e10:downloadedi5e10:incompletei1e4:name12:Movie (2005)e";
  const std::string statsB = "d8:completei0e10:incompletei1ee";
  const std::string statsEmpty = "d8:completei0e10:incompletei0ee";

  HttpResponse response = Scrape(*tracker, &kHashA);
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.find("Content-Type")->second, "text/plain");
  EXPECT_EQ(response.Body(), "d5:filesd20:" + kHashA + statsA + "e" + kFlags);

  response = Scrape(*tracker, nullptr);
  EXPECT_EQ(response.Body(), "d5:filesd20:" + kHashA + statsA + "20:" + kHashB + statsB +
                                 "20:" + kHashEmpty + statsEmpty + "e" + kFlags);

  // An empty parameter lists everything too; unknown and malformed hashes list nothing.
  const std::string empty;
  EXPECT_EQ(Scrape(*tracker, &empty).Body(), response.Body());
  for (const std::string& hash : {std::string("unknown-twenty-bytes"), std::string("x"),
                                  std::string("hash-D-twenty-bytes!")}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(Scrape(*tracker, &hash).Body(), "d5:filesde" + kFlags);
  }
}

TEST_F(ScrapeTest, FullScrapeIsASharedSnapshotKeptForAWhile) {
  auto tracker = MakeTracker();
  tracker->ApplyAnnounce({kHashA, "10.0.0.1", "", 1, 0, 0, 0, PeerId('a')});
  const std::string before = "d5:filesd20:" + kHashA + "d8:completei1e10:incompletei0eee" + kFlags;
  const HttpResponse first = Scrape(*tracker, nullptr);
  ASSERT_NE(first.sharedBody, nullptr);
  EXPECT_TRUE(first.body.empty());
  EXPECT_EQ(first.Body(), before);
  EXPECT_EQ(first.headers.find("Content-Type")->second, "text/plain");

  // A leecher joins: the full scrape answers the same bytes for a while, without building them
  // again; one torrent's scrape is built every time.
  tracker->ApplyAnnounce({kHashA, "10.0.0.2", "", 1, 0, 0, 5, PeerId('b')});
  const HttpResponse again = Scrape(*tracker, nullptr);
  EXPECT_EQ(again.sharedBody, first.sharedBody);
  EXPECT_EQ(again.headers.find("Content-Type")->second, "text/plain");
  const HttpResponse one = Scrape(*tracker, &kHashA);
  EXPECT_EQ(one.sharedBody, nullptr);
  EXPECT_EQ(one.body, "d5:filesd20:" + kHashA + "d8:completei1e10:incompletei1eee" + kFlags);

  tracker->m_fullScrapeUntilMs = 0;  // as if the time had passed
  const HttpResponse later = Scrape(*tracker, nullptr);
  EXPECT_NE(later.sharedBody, first.sharedBody);
  EXPECT_EQ(later.Body(), one.body);
  EXPECT_EQ(first.Body(), before);  // still whole for whoever sends it
}

TEST_F(ScrapeTest, SwitchedOffAndOtherInterval) {
  ConfigSetInt("vorb_allow_scrape", 0);
  auto off = MakeTracker();
  const HttpResponse response = Scrape(*off, nullptr);
  EXPECT_EQ(response.status, "403 Forbidden");
  EXPECT_TRUE(response.Body().empty());
  EXPECT_TRUE(response.headers.empty());

  ConfigSetInt("vorb_allow_scrape", 1);
  ConfigSetInt("min_request_interval", 60);
  auto on = MakeTracker();
  EXPECT_EQ(Scrape(*on, nullptr).Body(), "d5:filesde5:flagsd20:min_request_intervali60eee");
}

using ScrapeFromDatabase = TrackerTest;

TEST_F(ScrapeFromDatabase, ExportedStatisticsWithNames) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  // A hash whose bytes need escaping, and counts the export left NULL.
  const std::string hashQuoted = std::string("'\\\0", 3) + std::string(17, 'Q');
  Exec("INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) VALUES ('" + EscapeSQL(kHashA) +
       "',2,1,5),('" + EscapeSQL(hashQuoted) + "',NULL,NULL,NULL)");
  ConfigSetInt("mysql_override_dstate", 1);
  auto tracker = MakeTracker();
  // Scrape answers from the copy of "torrents" that the database thread reads at start.
  tracker->WaitForDatabase();
  tracker->m_allowed = std::make_unique<CAtomDicti>();
  tracker->m_allowed->SetItem(kHashA, AllowedEntry("Movie"));
  // Memory tables are not consulted.
  tracker->m_peersTable.Import(kHashB, std::make_unique<CAtomDicti>());

  const std::string statsA = "d8:completei2e10:downloadedi5e10:incompletei1e4:name5:Moviee";
  const std::string statsQuoted = "d8:completei0e10:downloadedi0e10:incompletei0ee";
  EXPECT_EQ(Scrape(*tracker, &kHashA).Body(), "d5:filesd20:" + kHashA + statsA + "e" + kFlags);
  EXPECT_EQ(Scrape(*tracker, &hashQuoted).Body(),
            "d5:filesd20:" + hashQuoted + statsQuoted + "e" + kFlags);
  // Rows come in any order; the answer is in byte order of the hashes.
  EXPECT_EQ(Scrape(*tracker, nullptr).Body(),
            "d5:filesd20:" + hashQuoted + statsQuoted + "20:" + kHashA + statsA + "e" + kFlags);
  EXPECT_EQ(Scrape(*tracker, &kHashB).Body(), "d5:filesde" + kFlags);

  // Without a statistics export the memory tables answer, even with peers in the database.
  ConfigSetInt("mysql_refresh_stats_interval", 0);
  auto memory = MakeTracker();
  memory->m_peersTable.Import(kHashB, std::make_unique<CAtomDicti>());
  EXPECT_EQ(Scrape(*memory, nullptr).Body(),
            "d5:filesd20:" + kHashB + "d8:completei0e10:incompletei0eee" + kFlags);
}

}  // namespace
