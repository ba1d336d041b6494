// The tracker's statements, in the exact text it sends, against the tables of sql/schema.sql.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "test_database.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

// 20 raw bytes that start with the tag (so ORDER BY bhash follows the tags) and hold the bytes
// that escaping must get right.
std::string Bytes20(char tag) {
  // 1 + 5 + 14 = 20 bytes. The middle part needs its explicit length because it begins with a zero
  // byte.
  return std::string(1, tag) + std::string("\0'\\\"\x1a", 5) + std::string(14, tag);
}

std::string E(const std::string& text) { return EscapeSQL(text); }

std::string Announce(const std::string& hash, const std::string& id, const std::string& ip,
                     int port, int64_t uploaded, int64_t downloaded, int64_t left) {
  return "REPLACE INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) VALUES('" +
         E(hash) + "','" + E(id) + "','" + E(ip.substr(0, 15)) + "'," + std::to_string(port) + "," +
         std::to_string(uploaded) + "," + std::to_string(downloaded) + "," + std::to_string(left) +
         ",NOW())";
}

// Hash, peer id and address must all match, so a stop from another address deletes nothing.
std::string Stopped(const std::string& hash, const std::string& id, const std::string& ip) {
  return "DELETE FROM dstate WHERE bhash='" + E(hash) + "' AND bid='" + E(id) + "' AND bip='" +
         E(ip) + "'";
}

// Adds one completed download. The INSERT creates a row at zero for a new hash and the UPDATE then
// raises it, so the first call gives 1.
void Completed(const std::string& hash) {
  // Exec would report the expected duplicate key as a test failure, so the query is made directly.
  CMySQLQuery insert("INSERT INTO completed (bhash) VALUES('" + E(hash) + "')");
  (void)insert;  // fails for a hash seen before; the update counts either way
  Exec("UPDATE completed SET bcompleted=bcompleted+1 WHERE bhash='" + E(hash) + "'");
}

// The statistics export with peers kept in the database.
void RefreshStatsFromDatabase(bool hashesFromDstate) {
  // hashes decides which torrents are listed and has to be filled first, as the steps below copy
  // from it.
  Exec("TRUNCATE TABLE hashes");
  Exec(hashesFromDstate ? "INSERT INTO hashes (bhash) SELECT DISTINCT bhash FROM dstate"
                        : "INSERT INTO hashes (bhash) SELECT bhash FROM allowed");
  Exec("TRUNCATE TABLE seeders");
  // Gives each listed torrent a row with the default count, so that one without seeders ends up as
  // 0. The REPLACE then overwrites the rows of those that have some.
  Exec("INSERT INTO seeders (bhash) SELECT bhash FROM hashes");
  Exec(
      "REPLACE INTO seeders (bhash,bseeders) SELECT bhash,COUNT(*) FROM dstate WHERE bleft=0 "
      "GROUP BY bhash");
  Exec("TRUNCATE TABLE leechers");
  Exec("INSERT INTO leechers (bhash) SELECT bhash FROM hashes");
  Exec(
      "REPLACE INTO leechers (bhash,bleechers) SELECT bhash,COUNT(*) FROM dstate WHERE bleft!=0 "
      "GROUP BY bhash");
  Exec("TRUNCATE TABLE torrents");
  // The joins start from hashes, so a torrent that has peers but is not listed drops out here. A
  // listed torrent without a row in completed is kept with a NULL count.
  Exec(
      "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) SELECT "
      "hashes.bhash,bseeders,bleechers,bcompleted FROM hashes LEFT JOIN seeders USING(bhash) "
      "LEFT JOIN leechers USING(bhash) LEFT JOIN completed USING(bhash)");
}

// One torrent's row for ExportStatement.
struct Counts {
  std::string hash;
  int seeders, leechers, completed;
};

// The statistics export with peers kept in memory: one multi-row INSERT.
std::string ExportStatement(const std::vector<Counts>& torrents, bool inPlace) {
  // Needs at least one torrent, since VALUES without a row is not valid SQL.
  std::string statement = "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) VALUES";
  for (std::size_t i = 0; i < torrents.size(); ++i) {
    const Counts& t = torrents[i];
    statement += " ('" + E(t.hash) + "'," + std::to_string(t.seeders) + "," +
                 std::to_string(t.leechers) + "," + std::to_string(t.completed) + ")";
    // Commas go between rows only: two torrents give one comma, and none follows the last.
    if (i + 1 < torrents.size()) statement += ",";
  }
  // Without this clause a hash that is already in the table makes the INSERT fail. VALUES(column)
  // stands for the value the row would have inserted.
  if (inPlace) {
    statement +=
        " ON DUPLICATE KEY UPDATE bseeders=VALUES(bseeders), bleechers=VALUES(bleechers), "
        "bcompleted=VALUES(bcompleted) ;";
  }
  return statement;
}

// Each test gets its own database with the tables of the schema, empty at the start.
class SchemaTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_db.ok()); }
  ScratchDatabase m_db{true};
  // The tags ascend, so sorting by hash gives A, B, C, D and the expected tables can be written in
  // that order.
  const std::string A = Bytes20('A'), B = Bytes20('B'), C = Bytes20('C'), D = Bytes20('D');
  const std::string p1 = Bytes20('1'), p2 = Bytes20('2'), p3 = Bytes20('3');
};

TEST_F(SchemaTest, SchemaCanBeAppliedAgainWithoutLosingRows) {
  // The row is there before the schema runs again, so a statement that dropped or emptied the
  // table would show as a count of 0.
  Exec(Announce(A, p1, "10.0.0.1", 6881, 0, 0, 0));
  for (const std::string& statement : SchemaStatements()) Exec(statement);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM dstate"), (Table{{"1"}}));
}

TEST_F(SchemaTest, AnnounceReplacesThePeersRowAndStoppedRemovesItOnlyFromItsAddress) {
  Exec(Announce(A, p1, "10.0.0.1", 6881, 0, 0, 1000));
  // Same hash and peer id as the row above but another address and port: the row is replaced, not
  // added. The byte counts need 64-bit columns.
  Exec(Announce(A, p1, "255.255.255.255", 6882, INT64_MAX, 5000000000, 0));
  // A negative amount left has to be stored as it is, which an unsigned column could not do.
  Exec(Announce(A, p2, "10.0.0.2", 51413, 0, 0, -1));
  Exec(Announce(B, p1, "10.0.0.1", 6881, 0, 0, 7));

  EXPECT_EQ(Rows("SELECT bid,bip,bport,buploaded,bdownloaded,bleft FROM dstate WHERE bhash='" +
                 E(A) + "' ORDER BY bid"),
            (Table{{p1, "255.255.255.255", "6882", "9223372036854775807", "5000000000", "0"},
                   {p2, "10.0.0.2", "51413", "0", "0", "-1"}}));
  // The peer list refill.
  EXPECT_EQ(Rows("SELECT bid,bip,bport FROM dstate WHERE bhash='" + E(B) + "'"),
            (Table{{p1, "10.0.0.1", "6881"}}));

  Exec(Stopped(A, p1, "10.0.0.9"));
  Exec(Stopped(B, p1, "10.0.0.1"));
  EXPECT_EQ(Rows("SELECT bhash,bid FROM dstate ORDER BY bhash,bid"), (Table{{A, p1}, {A, p2}}));
}

TEST_F(SchemaTest, ExpiryRemovesOnlyPeersSilentLongerThanTheTimeout) {
  Exec(Announce(A, p1, "10.0.0.1", 6881, 0, 0, 0));
  Exec(Announce(A, p2, "10.0.0.2", 6881, 0, 0, 0));
  // Two hours are 7200 seconds, well past the limit of 2700, while the other peer was announced
  // just now.
  Exec("UPDATE dstate SET btime=NOW()-INTERVAL 2 HOUR WHERE bid='" + E(p1) + "'");
  Exec("DELETE FROM dstate WHERE btime<NOW()-INTERVAL 2700 SECOND");
  EXPECT_EQ(Rows("SELECT bid FROM dstate"), (Table{{p2}}));
}

TEST_F(SchemaTest, CompletedInsertStartsAtZeroAndFailsForAKnownHash) {
  {
    CMySQLQuery first("INSERT INTO completed (bhash) VALUES('" + E(A) + "')");
    EXPECT_FALSE(first.Failed());
  }
  EXPECT_EQ(Rows("SELECT bhash,bcompleted FROM completed"), (Table{{A, "0"}}));
  Exec("UPDATE completed SET bcompleted=bcompleted+1 WHERE bhash='" + E(A) + "'");
  EXPECT_EQ(Rows("SELECT bcompleted FROM completed"), (Table{{"1"}}));
  {
    CMySQLQuery second("INSERT INTO completed (bhash) VALUES('" + E(A) + "')");
    EXPECT_TRUE(second.Failed());
  }
  // The INSERT inside fails for the known hash and the UPDATE raises its 1 to 2. The new hash goes
  // from 0 to 1.
  Completed(A);
  Completed(B);
  EXPECT_EQ(Rows("SELECT bhash,bcompleted FROM completed ORDER BY bhash"),
            (Table{{A, "2"}, {B, "1"}}));
}

TEST_F(SchemaTest, StatsRefreshFromDatabaseCountsEachListedTorrent) {
  // A: two seeders, one leecher, completed 3 times. B: two leechers, never completed.
  // C: allowed but without peers. D: only in the stale rows of the tables.
  Exec(Announce(A, p1, "10.0.0.1", 1, 0, 0, 0));
  Exec(Announce(A, p2, "10.0.0.2", 1, 0, 0, 0));
  Exec(Announce(A, p3, "10.0.0.3", 1, 0, 0, 5));
  Exec(Announce(B, p1, "10.0.0.1", 1, 0, 0, 7));
  // Anything but 0 left counts as a leecher, so -1 does too.
  Exec(Announce(B, p2, "10.0.0.2", 1, 0, 0, -1));
  for (int i = 0; i < 3; ++i) Completed(A);
  Exec("INSERT INTO allowed (bhash,bname) VALUES('" + E(A) + "','a'),('" + E(C) + "','c')");

  struct Case {
    bool hashesFromDstate;
    Table torrents;
  };
  // The columns are hash, seeders, leechers and completed. B has no row in completed, so its NULL
  // reads as an empty string. Listing from allowed leaves B out, despite its peers, and brings in
  // C with zeros.
  const Case cases[] = {
      {true, {{A, "2", "1", "3"}, {B, "0", "2", ""}}},
      {false, {{A, "2", "1", "3"}, {C, "0", "0", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashesFromDstate ? "hashes from dstate" : "hashes from allowed");
    for (const char* table : {"hashes", "torrents"}) {
      // D has no peers and is not in allowed, so it would appear in the result only if hashes or
      // torrents were not emptied.
      Exec(std::string("INSERT IGNORE INTO ") + table + " (bhash) VALUES('" + E(D) + "')");
    }
    Exec("INSERT IGNORE INTO seeders (bhash,bseeders) VALUES('" + E(D) + "',9)");
    Exec("INSERT IGNORE INTO leechers (bhash,bleechers) VALUES('" + E(D) + "',9)");

    // Twice: the second run must not trip over the rows of the first.
    RefreshStatsFromDatabase(c.hashesFromDstate);
    RefreshStatsFromDatabase(c.hashesFromDstate);
    EXPECT_EQ(Rows("SELECT bhash,bseeders,bleechers,bcompleted FROM torrents ORDER BY bhash"),
              c.torrents);

    // The scrape reads.
    EXPECT_EQ(Rows("SELECT bseeders,bleechers,bcompleted FROM torrents WHERE bhash='" + E(A) + "'"),
              (Table{{"2", "1", "3"}}));
    EXPECT_EQ(Rows("SELECT bseeders,bleechers,bcompleted,bhash FROM torrents").size(), 2u);
  }
}

TEST_F(SchemaTest, ExportFromMemoryInsertsAllRowsOrUpdatesThemInPlace) {
  // With the second argument false, the statement is a plain INSERT and relies on the table
  // holding neither hash yet.
  Exec(ExportStatement({{A, 1, 2, 3}, {B, 0, 1, 0}}, false));
  EXPECT_EQ(Rows("SELECT bhash,bseeders,bleechers,bcompleted FROM torrents ORDER BY bhash"),
            (Table{{A, "1", "2", "3"}, {B, "0", "1", "0"}}));

  // In place: A is updated, C added, and a row the statement does not name (B) is kept.
  Exec(ExportStatement({{A, 7, 8, 9}, {C, 1, 0, 1}}, true));
  EXPECT_EQ(Rows("SELECT bhash,bseeders,bleechers,bcompleted FROM torrents ORDER BY bhash"),
            (Table{{A, "7", "8", "9"}, {B, "0", "1", "0"}, {C, "1", "0", "1"}}));
}

TEST_F(SchemaTest, AllowedRefreshReadsHashAndName) {
  // The byte \xe9 followed by a letter is not valid UTF-8, so this shows that names come back byte
  // for byte. The second row shows that an empty name is accepted.
  Exec("INSERT INTO allowed (bhash,bname) VALUES('" + E(A) + "','" + E("Ubuntu 24.04 \xe9t\xe9") +
       "'),('" + E(B) + "','')");
  EXPECT_EQ(Rows("SELECT bhash,bname FROM allowed ORDER BY bhash"),
            (Table{{A, "Ubuntu 24.04 \xe9t\xe9"}, {B, ""}}));
}

}  // namespace
