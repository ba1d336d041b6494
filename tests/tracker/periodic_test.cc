#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class Periodic : public TrackerTest {
 protected:
  void TearDown() override {
    gbDebug = false;
    TrackerTest::TearDown();
  }

  // One announce through the routing, from 127.0.0.1 unless an address is given.
  static HttpResponse Announce(CTracker& tracker, const std::string& hash, const std::string& peer,
                               const std::string& event = "", const std::string& left = "0",
                               const std::string& from = "127.0.0.1") {
    HttpRequest request;
    request.method = "GET";
    request.path = "/announce";
    request.peer.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &request.peer.sin_addr);
    request.params = {{"info_hash", hash}, {"peer_id", peer}, {"port", "6000"}, {"uploaded", "0"},
                      {"downloaded", "0"}, {"left", left},    {"compact", "1"}};
    if (!event.empty()) request.params["event"] = event;
    HttpResponse response;
    tracker.HandleGet(request, response, UserInfo{});
    return response;
  }

  static std::string Hash(char c) { return std::string(20, c); }

  // Makes the peer's last announce look `seconds` old.
  static void Age(CTracker& tracker, const std::string& hash, const std::string& peer,
                  int64_t seconds) {
    CSwarm* swarm = tracker.m_peersTable.Find(hash);
    ASSERT_NE(swarm, nullptr);
    ASSERT_TRUE(swarm->SetAnnouncedAt(peer, static_cast<uint32_t>(GetUptime() - seconds)));
  }

  static std::size_t Peers(const CTracker& tracker, const std::string& hash) {
    const CSwarm* swarm = tracker.m_peersTable.Find(hash);
    return swarm ? swarm->PeerCount() : 0;
  }
};

// Every due task logs its debug line: the lines show which tasks ran, and in what order.
TEST_F(Periodic, DueTasksRunInTheirOrderAndSetTheirTimers) {
  std::filesystem::create_directory("torrents");
  Write("header.html", "head");
  ConfigSetString("allowed_dir", "torrents");
  ConfigSetInt("parse_allowed_interval", 2);
  ConfigSetInt("save_dfile_interval", 300);
  ConfigSetInt("downloader_timeout_interval", 50);
  ConfigSetString("vorb_static_header", "header.html");
  ConfigSetInt("vorb_refresh_static_interval", 3);
  ConfigSetString("vorb_dump_xml_file", "dump.xml");
  ConfigSetInt("vorb_dump_xml_interval", 70);
  ConfigSetInt("mysql_refresh_stats_interval", 90);
  auto tracker = MakeTracker();
  gbDebug = true;

  // Freshly built, only the static refresh and the statistics are due.
  CaptureStdout();
  tracker->Update();
  std::string log = GetCapturedStdout();
  EXPECT_EQ(log.find("tracker - parsing torrents"), std::string::npos) << log;
  EXPECT_EQ(log.find("tracker - saving dfile"), std::string::npos) << log;
  EXPECT_EQ(log.find("tracker - expiring downloaders"), std::string::npos) << log;
  EXPECT_EQ(log.find("tracker - dumping xml"), std::string::npos) << log;
  EXPECT_NE(log.find("mysql - refreshing stats\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tracker - refreshing static header"), std::string::npos) << log;
  EXPECT_FALSE(Exists("dstate.vorb"));
  EXPECT_FALSE(Exists("dump.xml"));

  // Nothing due: a pass does nothing at all.
  CaptureStdout();
  tracker->Update();
  EXPECT_EQ(GetCapturedStdout(), "");

  TrackerTimers& timers = tracker->m_timers;
  timers.nextParseAllowed = timers.nextRefreshStats = timers.nextSaveDFile = 0;
  timers.nextRefreshStatic = timers.nextExpire = timers.nextDumpXml = 0;
  CaptureStdout();
  const uint32_t before = GetUptime();
  tracker->Update();
  const uint32_t after = GetUptime();
  log = GetCapturedStdout();
  const char* const kOrder[] = {
      "tracker - parsing torrents (torrents/)\n",
      "mysql - refreshing stats\n",
      "tracker - saving dfile (dstate.vorb)\n",
      "tracker - refreshing static header, static footer, and robots.txt\n",
      "tracker - expiring downloaders\n",
      "tracker - dumping xml\n",
  };
  std::size_t at = 0;
  for (const char* line : kOrder) {
    SCOPED_TRACE(line);
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << log;
    at = found;
  }
  // Both files are written by the writer thread.
  tracker->WaitForWriter();
  EXPECT_TRUE(Exists("dstate.vorb"));
  EXPECT_TRUE(Exists("dump.xml"));

  struct Timer {
    const char* name;
    uint32_t value;
    uint32_t interval;
  };
  const Timer kTimers[] = {
      {"next_parse_allowed", timers.nextParseAllowed, 120},
      {"next_refresh_stats", timers.nextRefreshStats, 90},
      {"next_save_dfile", timers.nextSaveDFile, 300},
      {"next_refresh_static", timers.nextRefreshStatic, 180},
      {"next_expire", timers.nextExpire, 50},
      {"next_dump_xml", timers.nextDumpXml, 70},
  };
  for (const Timer& t : kTimers) {
    SCOPED_TRACE(t.name);
    EXPECT_GE(t.value, before + t.interval);
    EXPECT_LE(t.value, after + t.interval);
  }
}

TEST_F(Periodic, AllowedListComesFromTheDatabaseOnlyWithoutADirectory) {
  ConfigSetInt("mysql_refresh_allowed_interval", 30);
  auto tracker = MakeTracker();
  gbDebug = true;
  CaptureStdout();
  tracker->Update();
  const std::string log = GetCapturedStdout();
  const std::size_t allowed = log.find("mysql - refreshing allowed\n");
  ASSERT_NE(allowed, std::string::npos) << log;
  EXPECT_LT(allowed, log.find("mysql - refreshing stats\n")) << log;
  EXPECT_GE(tracker->m_timers.nextRefreshAllowed, GetUptime() + 29);

  // Off at 0; with a directory the database is never asked, however due its timer is.
  struct Case {
    const char* what;
    const char* allowedDir;
    int32_t interval;
  };
  const Case kCases[] = {{"interval 0", "", 0}, {"directory", "torrents", 30}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ConfigSetString("allowed_dir", c.allowedDir);
    ConfigSetInt("mysql_refresh_allowed_interval", c.interval);
    auto other = MakeTracker();
    CaptureStdout();
    other->Update();
    const std::string otherLog = GetCapturedStdout();
    EXPECT_EQ(otherLog.find("mysql - refreshing allowed"), std::string::npos) << otherLog;
  }
}

// A peer is listed until the first pass after one full interval of silence.
TEST_F(Periodic, ExpiryDropsPeersSilentSinceThePreviousPass) {
  for (const bool keepDead : {false, true}) {
    SCOPED_TRACE(keepDead ? "keep_dead" : "no keep_dead");
    ConfigSetInt("keep_dead", keepDead);
    auto tracker = MakeTracker();
    const std::string busy = Hash('b');
    const std::string quiet = Hash('q');
    Announce(*tracker, busy, "peer-that-stays-0000", "", "0", "10.0.0.1");
    Announce(*tracker, busy, "peer-that-leaves-000", "", "5", "10.0.0.2");
    Announce(*tracker, quiet, "lonely-peer-00000000", "completed", "0", "10.0.0.3");
    ASSERT_EQ(Peers(*tracker, busy), 2u);
    ASSERT_EQ(tracker->m_uniqueIps->Size(), 3u);
    Age(*tracker, busy, "peer-that-leaves-000", 10);
    Age(*tracker, quiet, "lonely-peer-00000000", 10);

    // The first pass only marks the time: every peer announced after the pass before it.
    tracker->ExpireDownloaders();
    EXPECT_EQ(Peers(*tracker, busy), 2u);
    EXPECT_EQ(Peers(*tracker, quiet), 1u);

    // The second pass drops whoever has not announced since the first.
    Announce(*tracker, busy, "peer-that-stays-0000", "", "0", "10.0.0.1");
    tracker->ExpireDownloaders();

    EXPECT_EQ(Peers(*tracker, busy), 1u);
    EXPECT_NE(tracker->m_peersTable.Find(busy)->AnnouncedAt("peer-that-stays-0000"), std::nullopt);
    // The unique addresses are counted again from what is left.
    EXPECT_EQ(tracker->m_uniqueIps->Size(), 1u);
    EXPECT_EQ(tracker->m_uniqueIps->Count("10.0.0.1"), 1);
    // A torrent whose last peer expired goes, unless dead torrents are kept; its count stays.
    EXPECT_EQ(tracker->m_peersTable.Find(quiet) != nullptr, keepDead);
    const auto* completed = tracker->m_completed->GetItemAs<CAtomLong>(quiet);
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->GetValue(), 1);
  }
}

// Announces for ever-new info hashes that then go silent must not leave anything behind: not in
// the peer tables and not in the peer list cache, in either storage mode.
TEST_F(Periodic, FloodsOfSilentInfoHashesLeaveTheTablesEmpty) {
  for (const bool inDatabase : {false, true}) {
    SCOPED_TRACE(inDatabase ? "peers in the database" : "peers in memory");
    ConfigSetInt("mysql_override_dstate", inDatabase);
    auto tracker = MakeTracker();
    std::mt19937 random(7);
    const std::string steady = Hash('s');
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0; i < 300; ++i) {
        std::string hash(20, '\0');
        for (char& c : hash) c = static_cast<char>(random());
        Announce(*tracker, hash, "flooding-peer-000000");
      }
      Announce(*tracker, steady, "steady-peer-00000000");
      EXPECT_EQ(tracker->m_peersTable.TorrentCount(), inDatabase ? 0u : 301u);

      // Two passes: the flood came well before the first, and only the steady peer announces
      // again in between.
      for (const auto& [hash, swarm] : tracker->m_peersTable.torrents()) {
        tracker->m_peersTable.Find(hash)->SetAnnouncedAt("flooding-peer-000000", GetUptime() - 10);
      }
      tracker->ExpireDownloaders();
      Announce(*tracker, steady, "steady-peer-00000000");
      tracker->ExpireDownloaders();

      const std::size_t expected = inDatabase ? 0u : 1u;
      EXPECT_EQ(tracker->m_peersTable.TorrentCount(), expected);
      EXPECT_EQ(tracker->m_uniqueIps->Size(), expected);
      if (!inDatabase) {
        const CSwarm* swarm = tracker->m_peersTable.Find(steady);
        ASSERT_NE(swarm, nullptr);
        EXPECT_FALSE(swarm->Asked());
      }
    }
  }
}

TEST_F(Periodic, DFileIsTheStateDictionaryAndSurvivesARestart) {
  // A key this version does not know is kept and written back.
  const std::string hash = Hash('h');
  const std::string dfile =
      "d9:completedd20:" + hash + "i3ee5:extrai1e5:peersd20:" + hash +
      "d20:peer-id-000000000000d9:connectedi0e10:downloadedi7e2:ip8:10.0.0.14:lefti0e4:porti6881e"
      "8:uploadedi9eeeee";
  Write("dstate.vorb", dfile);
  auto tracker = MakeTracker();
  Write("dstate.vorb", "");
  tracker->SaveDFile();
  EXPECT_EQ(Read("dstate.vorb"), dfile);
  EXPECT_FALSE(Exists("dstate.vorb.tmp"));

  // What a running tracker saves, the next one loads: peers, counts and the unknown key.
  Announce(*tracker, Hash('n'), "new-peer-00000000000", "completed", "0", "10.0.0.2");
  tracker->SaveDFile();
  const std::string saved = Read("dstate.vorb");
  auto restarted = MakeTracker();
  EXPECT_EQ(Encode(restarted->m_completed), Encode(tracker->m_completed));
  EXPECT_NE(restarted->m_state->GetItem("extra"), nullptr);
  EXPECT_EQ(Peers(*restarted, Hash('n')), 1u);
  EXPECT_EQ(restarted->m_peersTable.TorrentCount(), 2u);
  EXPECT_FALSE(Exists("dstate.vorb.bad"));
}

// The files are written off the main thread from a copy taken when the task was due: what
// changes afterwards is in the next file, never half in this one.
TEST_F(Periodic, WriterThreadWritesTheTablesAsTheyWereWhenDue) {
  ConfigSetString("vorb_dump_xml_file", "dump.xml");
  // The dump's "connected" counts whole seconds from when its job was taken, so the reference
  // and the jobs must be taken within one second; on a busy machine that can take a retry.
  for (int attempt = 0;; ++attempt) {
    auto tracker = MakeTracker();
    Announce(*tracker, Hash('a'), "peer-a-0000000000000", "", "5");
    Announce(*tracker, Hash('b'), "peer-b-0000000000000");
    const uint32_t second = GetUptime();
    const std::string state = tracker->EncodeState();
    tracker->DumpXML();
    const std::string xml = Read("dump.xml");
    std::function<void()> saving = tracker->DFileJob();
    std::function<void()> dumping = tracker->XmlJob();
    if (GetUptime() != second && attempt < 5) continue;
    Announce(*tracker, Hash('a'), "peer-a-0000000000000", "stopped", "5");
    Announce(*tracker, Hash('c'), "peer-c-0000000000000");
    std::filesystem::remove("dump.xml");
    saving();
    dumping();
    EXPECT_EQ(Read("dstate.vorb"), state);
    EXPECT_EQ(Read("dump.xml"), xml);
    EXPECT_NE(tracker->EncodeState(), state);
    break;
  }
}

TEST_F(Periodic, FailedSaveKeepsTheOldFileAndTheTables) {
  ConfigSetString("dfile", "state/dstate.vorb");
  auto tracker = MakeTracker();
  Announce(*tracker, Hash('a'), "peer-a-0000000000000");
  CaptureStdout();
  tracker->SaveDFile();
  EXPECT_TRUE(
      GetCapturedStdout().ends_with("] tracker warning - unable to open state/dstate.vorb for "
                                    "writing\n"));
  EXPECT_EQ(Peers(*tracker, Hash('a')), 1u);

  // Once the directory exists the next save writes everything held since.
  std::filesystem::create_directory("state");
  tracker->SaveDFile();
  auto decoded = Decode(Read("state/dstate.vorb"));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(Encode(decoded.get()), tracker->EncodeState());
}

TEST_F(Periodic, AddTagSetsOnlyNonEmptyFieldsAndAlwaysSaves) {
  auto tracker = MakeTracker();
  const std::string hash = Hash('t');
  tracker->AddTag(hash, "Movies", "A name", "alice", "http://info/");
  EXPECT_EQ(Read("tags.vorb"), "d20:" + hash +
                                   "d8:infolink12:http://info/4:name6:A name3:tag6:Movies"
                                   "8:uploader5:aliceee");

  // Empty arguments keep what was set; the tag itself is always replaced, even by "".
  std::filesystem::remove("tags.vorb");
  tracker->AddTag(hash, "", "", "", "");
  EXPECT_EQ(Read("tags.vorb"), "d20:" + hash +
                                   "d8:infolink12:http://info/4:name6:A name3:tag0:"
                                   "8:uploader5:aliceee");

  // A new entry holds only what was given.
  tracker->AddTag(Hash('u'), "TV", "", "", "");
  tracker->DeleteTag(hash);
  tracker->DeleteTag(Hash('x'));  // absent: nothing to remove, still saved
  EXPECT_EQ(Read("tags.vorb"), "d20:" + Hash('u') + "d3:tag2:TVee");
}

TEST_F(Periodic, UnwritableTagFileKeepsTheChangeForTheNextSave) {
  ConfigSetString("vorb_tag_file", "meta/tags.vorb");
  auto tracker = MakeTracker();
  CaptureStdout();
  tracker->AddTag(Hash('1'), "one", "", "", "");
  EXPECT_TRUE(GetCapturedStdout().ends_with(
      "] tracker warning - unable to open meta/tags.vorb for writing\n"));
  EXPECT_NE(tracker->m_tags->GetItem(Hash('1')), nullptr);

  std::filesystem::create_directory("meta");
  tracker->AddTag(Hash('2'), "two", "", "", "");
  EXPECT_EQ(Read("meta/tags.vorb"),
            "d20:" + Hash('1') + "d3:tag3:onee20:" + Hash('2') + "d3:tag3:twoee");

  // An empty name is no file either, and says so.
  ConfigSetString("vorb_tag_file", "");
  auto unnamed = MakeTracker();
  CaptureStdout();
  unnamed->SaveTags();
  EXPECT_TRUE(GetCapturedStdout().ends_with("] tracker warning - unable to open  for writing\n"));
}

TEST_F(Periodic, LinkAnnouncesNeedTheAllowedListAndWholeHashes) {
  ConfigSetInt("mysql_refresh_allowed_interval", 0);  // no allowed list at all
  auto tracker = MakeTracker();
  auto record = [](const std::string& hash, const std::string& peer) {
    AnnounceRecord r;
    r.info_hash = hash;
    r.peer_id = peer;
    r.ip = "10.1.2.3";
    r.port = 7000;
    r.left = 1;
    return r;
  };
  const std::string peer = "linked-peer-00000000";
  tracker->QueueLinkAnnounce(record(Hash('a'), peer));
  tracker->QueueLinkAnnounce(record(std::string(19, 'b'), peer));
  tracker->QueueLinkAnnounce(record(Hash('c'), std::string(500, 'p')));
  tracker->Update();
  EXPECT_EQ(Peers(*tracker, Hash('a')), 1u);
  EXPECT_EQ(tracker->m_peersTable.TorrentCount(), 1u);

  // With an allowed list, only listed torrents are taken.
  tracker->m_allowed = std::make_unique<CAtomDicti>();
  tracker->m_allowed->SetItem(Hash('d'), std::make_unique<CAtomList>());
  tracker->QueueLinkAnnounce(record(Hash('d'), peer));
  tracker->QueueLinkAnnounce(record(Hash('e'), peer));
  tracker->Update();
  EXPECT_EQ(Peers(*tracker, Hash('d')), 1u);
  EXPECT_EQ(tracker->m_peersTable.Find(Hash('e')), nullptr);
  EXPECT_TRUE(tracker->TakeLinkAnnounces().empty());
}

// The ban lists are read again with the static files, and only when some static file is set.
TEST_F(Periodic, BanFilesAreReadAgainOnlyWithTheStaticFiles) {
  for (const bool withStatic : {false, true}) {
    SCOPED_TRACE(withStatic ? "with a static file" : "without static files");
    Write("bans.vorb", "10.0.0.1\n");
    ConfigSetString("vorb_robots_txt", withStatic ? "robots.txt" : "");
    auto tracker = MakeTracker();
    tracker->Update();
    ASSERT_EQ(tracker->m_ipBans->GetValuePtr().size(), 1u);
    Write("bans.vorb", "10.0.0.1\n10.0.0.2\n");
    tracker->m_timers.nextRefreshStatic = 0;
    tracker->Update();
    EXPECT_EQ(tracker->m_ipBans->GetValuePtr().size(), withStatic ? 2u : 1u);
  }
}

}  // namespace
