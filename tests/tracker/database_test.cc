// The statistics export and the database expiry, against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "test_database.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

const std::string kA(20, 'A');
// Bytes that need escaping, inside a hash.
const std::string kB = std::string("B'\\\0\"", 5) + std::string(15, 'B');
const std::string kC(20, 'C');
const std::string kStale(20, 'Z');

class StatsExport : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    ASSERT_TRUE(m_db.ok());
  }

  static std::unique_ptr<CAtomDicti> PeerLeft(int64_t left) {
    auto peer = std::make_unique<CAtomDicti>();
    peer->SetItem("ip", std::make_unique<CAtomString>("10.0.0.1"));
    peer->SetItem("left", std::make_unique<CAtomLong>(left));
    return peer;
  }

  static Table Torrents() {
    return Rows("SELECT bhash,bseeders,bleechers,bcompleted FROM torrents ORDER BY bhash");
  }

  static void ApplyFrom(CTracker& tracker, const std::string& hash, char peer, int64_t left,
                        const std::string& event = "") {
    AnnounceRecord record;
    record.info_hash = hash;
    record.peer_id = std::string(20, peer);
    record.ip = "10.0.0.9";
    record.port = 6000;
    record.left = left;
    record.event = event;
    tracker.ApplyAnnounce(record);
  }

  ScratchDatabase m_db{true};
};

// A: two seeders and a leecher, completed twice. B: one leecher, never completed. The last
// entries are what a damaged dfile or a linked tracker may leave: a key that is no hash, and a
// value that is no peer dictionary; neither may cost the other rows their export.
TEST_F(StatsExport, FromMemoryReplacesTheTableOrUpdatesItInPlace) {
  struct Case {
    int ttrader;
    Table expected;
  };
  const Case kCases[] = {
      {0, {{kA, "2", "1", "2"}, {kB, "0", "1", "0"}}},
      {1, {{kA, "2", "1", "2"}, {kB, "0", "1", "0"}, {kStale, "9", "9", "9"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ttrader);
    Exec("DELETE FROM torrents");
    Exec("INSERT INTO torrents VALUES('" + EscapeSQL(kStale) + "',9,9,9),('" + EscapeSQL(kA) +
         "',7,7,7)");
    ConfigSetInt("mysql_kesp_ttrader_support", c.ttrader);
    auto tracker = MakeTracker();
    auto a = std::make_unique<CAtomDicti>();
    a->SetItem(std::string(20, '1'), PeerLeft(0));
    a->SetItem(std::string(20, '2'), PeerLeft(0));
    a->SetItem(std::string(20, '3'), PeerLeft(100));
    a->SetItem(std::string(20, '4'), std::make_unique<CAtomDicti>());  // no "left": neither
    tracker->m_peersTable.Import(kA, std::move(a));
    auto b = std::make_unique<CAtomDicti>();
    b->SetItem(std::string(20, '1'), PeerLeft(-1));
    tracker->m_peersTable.Import(kB, std::move(b));
    tracker->m_peersTable.Import(std::string(500, 'x'), std::make_unique<CAtomDicti>());
    tracker->m_peersTable.Import(std::string(20, '\xff'), std::make_unique<CAtomString>("junk"));
    tracker->m_completed->SetItem(kA, std::make_unique<CAtomLong>(2));

    tracker->RefreshStats();
    tracker->WaitForDatabase();
    EXPECT_EQ(Torrents(), c.expected);
  }
}

// The statements run on the database thread, not the main one: a table that another session
// holds locked keeps only that thread waiting, and the export lands once the lock is gone. Run on
// the main thread, the export would wait there for the lock (which this thread could then never
// release) until the read time-out gave the connection up.
TEST_F(StatsExport, RunsOnTheDatabaseThread) {
  const std::optional<DatabaseSettings> settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  MYSQL* other = mysql_init(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(mysql_real_connect(other, settings->host.c_str(), settings->user.c_str(),
                               settings->password.c_str(), m_db.name().c_str(), settings->port,
                               nullptr, 0),
            nullptr)
      << mysql_error(other);
  auto tracker = MakeTracker();
  ApplyFrom(*tracker, kA, '1', 0);
  ASSERT_EQ(mysql_query(other, "LOCK TABLES torrents WRITE"), 0) << mysql_error(other);

  tracker->RefreshStats();
  ApplyFrom(*tracker, kA, '2', 10);  // the main thread goes on meanwhile

  EXPECT_EQ(mysql_query(other, "UNLOCK TABLES"), 0) << mysql_error(other);
  mysql_close(other);
  tracker->WaitForDatabase();
  EXPECT_EQ(Torrents(), (Table{{kA, "1", "0", "0"}}));
}

TEST_F(StatsExport, NothingTrackedLeavesTheLastExportInPlace) {
  for (const int ttrader : {0, 1}) {
    SCOPED_TRACE(ttrader);
    Exec("DELETE FROM torrents");
    Exec("INSERT INTO torrents VALUES('" + EscapeSQL(kStale) + "',1,2,3)");
    ConfigSetInt("mysql_kesp_ttrader_support", ttrader);
    auto tracker = MakeTracker();
    tracker->RefreshStats();
    tracker->WaitForDatabase();
    EXPECT_EQ(Torrents(), (Table{{kStale, "1", "2", "3"}}));
  }
}

// With the peers in the database the server counts them; the torrents listed are those with
// peers, or, when the allowed list comes from the database, those it allows.
TEST_F(StatsExport, FromTheDatabaseCountsThePeersOfEachListedTorrent) {
  ConfigSetInt("mysql_override_dstate", 1);
  Exec("INSERT INTO allowed (bhash,bname) VALUES('" + EscapeSQL(kA) + "','a'),('" + EscapeSQL(kC) +
       "','c')");
  struct Case {
    const char* what;
    const char* allowedDir;
    int32_t refreshAllowed;
    Table expected;
  };
  const Case kCases[] = {
      {"allowed directory", "torrents", 300, {{kA, "2", "1", "1"}, {kB, "0", "1", ""}}},
      {"no refresh of the allowed list", "", 0, {{kA, "2", "1", "1"}, {kB, "0", "1", ""}}},
      {"allowed list from the database", "", 300, {{kA, "2", "1", "1"}, {kC, "0", "0", ""}}},
  };
  std::filesystem::create_directory("torrents");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM dstate");
    Exec("DELETE FROM completed");
    ConfigSetString("allowed_dir", c.allowedDir);
    ConfigSetInt("mysql_refresh_allowed_interval", c.refreshAllowed);
    auto tracker = MakeTracker();
    ApplyFrom(*tracker, kA, '1', 0, "completed");
    ApplyFrom(*tracker, kA, '2', 0);
    ApplyFrom(*tracker, kA, '3', 50);
    ApplyFrom(*tracker, kB, '1', 50);
    tracker->RefreshStats();
    tracker->WaitForDatabase();
    tracker->RefreshStats();  // the second run must not trip over the rows of the first
    tracker->WaitForDatabase();
    EXPECT_EQ(Torrents(), c.expected);
  }
}

TEST_F(StatsExport, DatabaseExpiryRemovesRowsOlderThanTheTimeout) {
  ConfigSetInt("mysql_override_dstate", 1);
  ConfigSetInt("downloader_timeout_interval", 600);
  auto tracker = MakeTracker();
  ApplyFrom(*tracker, kA, '1', 0);
  ApplyFrom(*tracker, kA, '2', 0);
  tracker->WaitForDatabase();
  Exec("UPDATE dstate SET btime=NOW()-INTERVAL 601 SECOND WHERE bid='" + std::string(20, '2') +
       "'");
  tracker->ExpireDownloaders();
  tracker->WaitForDatabase();
  EXPECT_EQ(Rows("SELECT bid FROM dstate"), (Table{{std::string(20, '1')}}));
  // The memory tables are not involved.
  EXPECT_TRUE(tracker->m_peersTable.IsEmpty());
}

}  // namespace
