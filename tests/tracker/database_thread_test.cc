// The database thread against the real server: the order of batched writes, what a failing
// statement or a missing connection does to the queue, and what a read hands back.
#include "tracker/database_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "test_database.h"

namespace {

using namespace std::chrono_literals;
using Table = std::vector<std::vector<std::string>>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string kHash(20, 'H');

DStateWrite Write(char peer, DStateWrite::Kind kind, int64_t left = 0,
                  const std::string& hash = kHash) {
  DStateWrite write;
  std::memcpy(write.hash, hash.data(), 20);
  std::memset(write.peerId, peer, 20);
  write.ip = "10.0.0.1";
  write.kind = kind;
  write.port = 6881;
  write.left = left;
  return write;
}

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class DatabaseThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_db.ok()); }
  static Table Peers() { return Rows("SELECT bid,bleft FROM dstate ORDER BY bid"); }
  ScratchDatabase m_db{true};
};

constexpr auto kAnnounce = DStateWrite::Kind::kAnnounce;
constexpr auto kCompleted = DStateWrite::Kind::kCompleted;
constexpr auto kStopped = DStateWrite::Kind::kStopped;

// Writes queued together go out as a few statements, and the rows are those of the last event
// of each peer: a stop never overtakes the announce before it, nor an announce the stop.
TEST_F(DatabaseThread, BatchedWritesKeepTheirOrder) {
  struct Case {
    const char* what;
    std::vector<DStateWrite> writes;
    Table peers;
    Table completed;
  };
  const Case kCases[] = {
      {"start, then stop", {Write('a', kAnnounce), Write('a', kStopped)}, {}, {}},
      {"stop, then start",
       {Write('a', kStopped), Write('a', kAnnounce, 4)},
       {{"aaaaaaaaaaaaaaaaaaaa", "4"}},
       {}},
      {"the last counts win",
       {Write('a', kAnnounce, 9), Write('b', kAnnounce, 1), Write('a', kAnnounce, 3)},
       {{"aaaaaaaaaaaaaaaaaaaa", "3"}, {"bbbbbbbbbbbbbbbbbbbb", "1"}},
       {}},
      {"completions count each",
       {Write('a', kCompleted), Write('b', kCompleted), Write('a', kStopped)},
       {{"bbbbbbbbbbbbbbbbbbbb", "0"}},
       {{kHash, "2"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM dstate");
    Exec("DELETE FROM completed");
    CDatabaseThread thread;
    for (const DStateWrite& write : c.writes) thread.QueueWrite(write);
    ASSERT_TRUE(thread.Idle());
    EXPECT_EQ(Peers(), c.peers);
    EXPECT_EQ(Rows("SELECT bhash,bcompleted FROM completed"), c.completed);
  }
  // A torrent completed before counts on from its row.
  Exec("DELETE FROM completed");
  Exec("INSERT INTO completed (bhash,bcompleted) VALUES('" + kHash + "',5)");
  CDatabaseThread thread;
  thread.QueueWrite(Write('a', kCompleted));
  thread.QueueWrite(Write('b', kCompleted));
  ASSERT_TRUE(thread.Idle());
  EXPECT_EQ(Rows("SELECT bcompleted FROM completed"), (Table{{"7"}}));
}

// A statement the server refuses drops its rows and is logged once, not once a batch, and not
// retried: the writes after it go on when the table is back.
TEST_F(DatabaseThread, FailedStatementDropsItsRowsAndIsLoggedOnce) {
  CDatabaseThread::Limits limits;
  limits.batchRows = limits.maxBatchRows = 2;
  CDatabaseThread thread(limits);
  Exec("RENAME TABLE dstate TO dstate_away");
  CaptureStdout();
  for (const char peer : {'a', 'b', 'c', 'd', 'e', 'f'}) thread.QueueWrite(Write(peer, kAnnounce));
  ASSERT_TRUE(thread.Idle());
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(Count(log, "mysql warning - writing announces to dstate failed, 2 rows dropped ("), 1)
      << log;
  Exec("RENAME TABLE dstate_away TO dstate");
  thread.QueueWrite(Write('g', kAnnounce));
  ASSERT_TRUE(thread.Idle());
  EXPECT_EQ(Peers(), (Table{{"gggggggggggggggggggg", "0"}}));
  EXPECT_EQ(thread.DroppedWrites(), 0u);  // dropped by the server, not by the queue
}

// Without a connection the writes wait, the oldest dropped beyond the limit with one line and
// nothing blocking; when the connection is back the rest arrive in order.
TEST_F(DatabaseThread, WritesWaitForTheConnectionInABoundedQueue) {
  std::optional<DatabaseSettings> settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  settings->database = m_db.name();
  CDatabaseThread::Limits limits;
  limits.queueLimit = 5;
  limits.retryDelay = 20ms;
  CDatabaseThread thread(limits);
  DatabaseClose();
  CaptureStdout();
  for (const char peer : {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}) {
    thread.QueueWrite(Write(peer, kAnnounce));
  }
  thread.QueueWrite(Write('h', kStopped));
  std::this_thread::sleep_for(100ms);  // several attempts on no connection
  EXPECT_EQ(thread.QueuedWrites(), 5u);
  EXPECT_EQ(thread.DroppedWrites(), 4u);
  EXPECT_FALSE(thread.Idle(50ms));
  const std::string log = GetCapturedStdout();
  EXPECT_EQ(Count(log, "mysql warning - 5 database writes are waiting, dropping the oldest\n"), 1)
      << log;

  ASSERT_TRUE(DatabaseConnect(*settings));
  ASSERT_TRUE(thread.Idle());
  EXPECT_EQ(Peers(), (Table{{"eeeeeeeeeeeeeeeeeeee", "0"},
                            {"ffffffffffffffffffff", "0"},
                            {"gggggggggggggggggggg", "0"}}));
}

// With IPv6 on, the widened column (the migration an existing database gets) holds an IPv6 text
// whole, written and read back; without it a row keeps the first 15 bytes as always.
TEST_F(DatabaseThread, IPv6AddressesFitTheWidenedColumn) {
  const std::string address = "2001:db8:1234:5678:9abc:def0:1234:5678";
  {
    // The migration as scripts/run applies it: its one statement, comments aside.
    std::ifstream file(VORB_IPV6_MIGRATION);
    std::string statement;
    for (std::string line; std::getline(file, line);) {
      if (!line.starts_with("--")) statement += line + "\n";
    }
    ASSERT_NE(statement.find("ALTER TABLE dstate"), std::string::npos);
    Exec(statement.substr(0, statement.find(';')));
  }
  for (const std::size_t rowIpSize : {std::size_t{45}, std::size_t{15}}) {
    SCOPED_TRACE(rowIpSize);
    Exec("DELETE FROM dstate");
    CDatabaseThread::Limits limits;
    limits.rowIpSize = rowIpSize;
    CDatabaseThread thread(limits);
    DStateWrite write = Write('a', kAnnounce);
    write.ip = address;
    thread.QueueWrite(write);
    thread.RequestPeers(kHash);
    ASSERT_TRUE(thread.Idle());
    EXPECT_EQ(Rows("SELECT bip FROM dstate"), (Table{{address.substr(0, rowIpSize)}}));
    DatabaseResults results = thread.TakeResults();
    ASSERT_EQ(results.dstate.size(), 1u);
    ASSERT_EQ(results.dstate[0].peers.size(), 1u);
    EXPECT_EQ(results.dstate[0].peers[0].Ip(), address.substr(0, rowIpSize));
    // A stop from the whole address finds the row only where it was stored whole.
    write.kind = kStopped;
    thread.QueueWrite(write);
    ASSERT_TRUE(thread.Idle());
    EXPECT_EQ(Rows("SELECT bip FROM dstate").size(), rowIpSize == 45 ? 0u : 1u);
  }
}

// A read holds the writes queued before it; rows in shapes the tracker never writes are no peers.
TEST_F(DatabaseThread, ReadsSeeEarlierWritesAndIgnoreRowsThatDoNotDecode) {
  CDatabaseThread thread;
  thread.QueueWrite(Write('a', kAnnounce));
  const uint64_t seq = thread.RequestPeers(kHash);
  EXPECT_EQ(seq, 1u);
  ASSERT_TRUE(thread.Idle());
  DatabaseResults results = thread.TakeResults();
  ASSERT_EQ(results.dstate.size(), 1u);
  EXPECT_TRUE(results.dstate[0].ok);
  EXPECT_EQ(results.dstate[0].requestSeq, 1u);
  ASSERT_EQ(results.dstate[0].peers.size(), 1u);
  EXPECT_EQ(results.dstate[0].peers[0].PeerId(), std::string(20, 'a'));
  EXPECT_EQ(std::string(results.dstate[0].peers[0].Compact(), 6),
            std::string("\x0a\x00\x00\x01\x1a\xe1", 6));

  // A table of another shape, as a hand-made or damaged one may be.
  Exec("DROP TABLE dstate");
  Exec(
      "CREATE TABLE dstate (bhash VARBINARY(40), bid VARBINARY(40), bip VARCHAR(40), "
      "bport VARCHAR(40), btime DATETIME)");
  Exec("INSERT INTO dstate VALUES ('" + kHash + "','short','10.0.0.2','1',NOW()),('" + kHash +
       "','" + std::string(20, 'p') + "','10.0.0.3','port',NOW()),('" + kHash + "','" +
       std::string(20, 'q') + "','10.0.0.444444444444','2',NOW()),('" + kHash + "','" +
       std::string(20, 'r') + "','10.0.0.5','3',NOW())");
  CaptureStdout();
  thread.RequestPeers(kHash);
  ASSERT_TRUE(thread.Idle());
  const std::string log = GetCapturedStdout();
  results = thread.TakeResults();
  ASSERT_EQ(results.dstate.size(), 1u);
  ASSERT_EQ(results.dstate[0].peers.size(), 1u);
  EXPECT_EQ(results.dstate[0].peers[0].PeerId(), std::string(20, 'r'));
  EXPECT_EQ(Count(log, "mysql warning - 3 rows of dstate ignored (3 did not decode"), 1) << log;

  // Beyond the limit of waiting reads the oldest is answered as failed at once, so that no
  // copy waits for ever; here the thread has no connection to answer the others.
  {
    CDatabaseThread::Limits limits;
    limits.readLimit = 2;
    CDatabaseThread waiting(limits);
    DatabaseClose();
    waiting.QueueWrite(Write('z', kAnnounce));  // never written: the reads wait behind it
    for (const char c : {'1', '2', '3'}) waiting.RequestPeers(std::string(20, c));
    results = waiting.TakeResults();
    ASSERT_EQ(results.dstate.size(), 1u);
    EXPECT_EQ(results.dstate[0].hash, std::string(20, '1'));
    EXPECT_FALSE(results.dstate[0].ok);
  }
  const std::optional<DatabaseSettings> settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  DatabaseSettings scratch = *settings;
  scratch.database = m_db.name();
  ASSERT_TRUE(DatabaseConnect(scratch));

  // A read that fails says so; the caller keeps what it had.
  Exec("DROP TABLE dstate");
  thread.RequestPeers(kHash);
  ASSERT_TRUE(thread.Idle());
  results = thread.TakeResults();
  ASSERT_EQ(results.dstate.size(), 1u);
  EXPECT_FALSE(results.dstate[0].ok);
}

}  // namespace
