/*
 * Runs connecting, querying, escaping and closing against a real server and checks the results,
 * the printed log and the state left behind. The connection is the process-wide gMySQL: the tests
 * outside the fixture connect by themselves, while the QueryTest cases work in a scratch database
 * that lives as long as their fixture. Log lines are checked by capturing stdout around the call,
 * and each capture has to end before the next one begins.
 */
#include "db/mysql.h"

#include <gtest/gtest.h>

#include <string>

#include "metrics/metrics.h"
#include "test_database.h"
#include "util/globals.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Every byte value once, zero, quote and backslash included.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(DatabaseConnect, LogsConnectedOnSuccess) {
  const auto settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  CaptureStdout();
  const bool connected = DatabaseConnect(*settings);
  // The capture ends before the first assertion that can leave the test, so stdout is restored
  // even when connecting failed.
  const std::string log = GetCapturedStdout();
  ASSERT_TRUE(connected) << log;
  EXPECT_NE(gMySQL, nullptr);
  EXPECT_TRUE(log.ends_with("] mysql - connected\n")) << log;
  DatabaseClose();
  EXPECT_EQ(gMySQL, nullptr);
}

TEST(DatabaseConnect, FailureLogsTheServersReasonAndLeavesNoConnection) {
  const auto good = TestDatabaseSettings();
  ASSERT_TRUE(good);
  struct Case {
    const char* what;
    DatabaseSettings settings;
    const char* reason;  // part of the library's text that must reach the log
  };
  // Each case starts from settings that work and spoils one aspect, so the logged reason can be
  // tied to it.
  DatabaseSettings wrongPassword = *good;
  wrongPassword.password += "x";
  DatabaseSettings unknownDatabase = *good;
  unknownDatabase.database = "vorb_no_such_database";
  DatabaseSettings closedPort = *good;
  // A numeric address makes the client use TCP; with "localhost" it may take the Unix socket and
  // ignore the port.
  closedPort.host = "127.0.0.1";
  closedPort.port = 1;  // nothing listens on tcpmux
  const Case cases[] = {
      {"wrong password", wrongPassword, "Access denied for user"},
      {"unknown database", unknownDatabase, "vorb_no_such_database"},
      {"closed port", closedPort, "Can't connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStdout();
    const bool connected = DatabaseConnect(c.settings);
    const std::string log = GetCapturedStdout();
    EXPECT_FALSE(connected);
    EXPECT_NE(log.find("] mysql error - "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n"));
    EXPECT_EQ(log.find("mysql - connected"), std::string::npos) << log;

    // Nothing that follows may reach into a handle that never connected.
    CMySQLQuery query("SELECT 1");
    EXPECT_TRUE(query.Failed());
    EXPECT_TRUE(query.NextRow().empty());
    // Escaping has to work without a handle too: the three characters a'b become the four
    // characters a\'b.
    EXPECT_EQ(EscapeSQL("a'b"), "a\\'b");
  }
}

// googletest builds a new fixture for each test, so each starts in an empty database and several
// can create a table t.
class QueryTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a database.
  void SetUp() override { ASSERT_TRUE(m_db.ok()); }
  // gbDebug is global and would otherwise stay on for later tests in the same process.
  void TearDown() override { gbDebug = false; }
  ScratchDatabase m_db{false};
};

TEST_F(QueryTest, RowsKeepBinaryValuesWholeAndNullIsEmpty) {
  Exec("CREATE TABLE t (k INT PRIMARY KEY, v VARBINARY(16) NULL, n INT NULL)");
  // The length 4 is given because a plain literal would end at its first zero byte.
  Exec("INSERT INTO t VALUES (1,'" + EscapeSQL(std::string("a\0b\0", 4)) + "',7),(2,NULL,NULL)");

  CMySQLQuery query("SELECT v,n FROM t ORDER BY k");
  ASSERT_FALSE(query.Failed());
  EXPECT_EQ(query.NextRow(), (std::vector<std::string>{std::string("a\0b\0", 4), "7"}));
  // NULL and an empty string look the same here, but the row still has two elements, which tells
  // it apart from the empty vector that marks the end.
  EXPECT_EQ(query.NextRow(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(query.NextRow().empty());
  EXPECT_TRUE(query.NextRow().empty());  // stays at the end
}

TEST_F(QueryTest, StatementWithoutResultSetIsNoFailureAndHasNoRows) {
  CMySQLQuery query("CREATE TABLE t (k INT)");
  EXPECT_FALSE(query.Failed());
  EXPECT_TRUE(query.NextRow().empty());
}

TEST_F(QueryTest, FailedStatementHasNoRowsAndIsLoggedOnlyWithDebug) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    gbDebug = debug;
    CaptureStdout();
    {
      CMySQLQuery query("SELECT * FROM no_such_table");
      EXPECT_TRUE(query.Failed());
      EXPECT_TRUE(query.NextRow().empty());
    }
    // The query is already destroyed, so output from its destructor would be in the log as well.
    const std::string log = GetCapturedStdout();
    if (debug) {
      // The message is matched in two pieces because the name of the scratch database, which
      // changes from run to run, stands between them.
      EXPECT_NE(log.find("] mysql error - Table '"), std::string::npos) << log;
      EXPECT_NE(log.find("no_such_table' doesn't exist\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    // The error belongs to that statement alone.
    CMySQLQuery next("SELECT 1");
    EXPECT_FALSE(next.Failed());
    EXPECT_EQ(next.NextRow(), std::vector<std::string>{"1"});
  }
}

TEST_F(QueryTest, EveryStatementCountsAndEveryFailureCountsAsAnError) {
  // The counter lines of the metrics exposition, as a scraper reads them.
  const auto counted = [](std::string_view name) {
    const std::string exposition = metrics::RenderMetrics();
    // The newline before and the space after the name match only a whole name at the start of a
    // line. For the 30 characters of vorb_database_statements_total the number begins at at + 32.
    const std::size_t at = exposition.find("\n" + std::string(name) + " ");
    return at == std::string::npos ? -1 : std::stoll(exposition.substr(at + name.size() + 2));
  };
  // The counters cover the whole process, so the test compares differences and not absolute
  // values.
  const long long statements = counted("vorb_database_statements_total");
  const long long errors = counted("vorb_database_errors_total");
  ASSERT_GE(statements, 0);
  { CMySQLQuery query("SELECT 1"); }
  { CMySQLQuery query("CREATE TABLE t (k INT)"); }
  { CMySQLQuery query("SELECT * FROM no_such_table"); }
  // The failed SELECT counts as a statement too: three in all, one of them an error.
  EXPECT_EQ(counted("vorb_database_statements_total") - statements, 3);
  EXPECT_EQ(counted("vorb_database_errors_total") - errors, 1);
}

TEST_F(QueryTest, EveryByteValueRoundTripsThroughBinaryAndTextColumns) {
  Exec("CREATE TABLE h (bhash BINARY(20) PRIMARY KEY, bname VARCHAR(300) NOT NULL)");
  // 13 hashes of 20 bytes cover all 256 values; the last one wraps around to 0 again.
  const std::string bytes = AllBytes() + AllBytes();
  std::vector<std::string> hashes;
  // The last hash, i = 12, starts at 240 and takes the values 240 to 255 and then 0 to 3, which is
  // why the sequence is stored twice.
  for (int i = 0; i < 13; ++i) hashes.push_back(bytes.substr(i * 20, 20));
  for (const std::string& hash : hashes) {
    Exec("INSERT INTO h VALUES('" + EscapeSQL(hash) + "','" + EscapeSQL(AllBytes()) + "')");
  }

  for (const std::string& hash : hashes) {
    const auto rows = Rows("SELECT bhash,bname FROM h WHERE bhash='" + EscapeSQL(hash) + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], hash);
    EXPECT_EQ(rows[0][1], AllBytes());
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM h")[0][0], "13");
}

TEST_F(QueryTest, EscapedTextStaysInsideItsLiteral) {
  Exec("CREATE TABLE a (k INT PRIMARY KEY, bname VARCHAR(64) NOT NULL)");
  const std::string nasty[] = {
      "'",  "''",   "\\",   "\\'", "trailing\\",          "' OR '1'='1",
      "\"", "\x1a", "\r\n", "%_",  std::string("\0'", 2), "'); DROP TABLE a; -- ",
  };
  // Keys follow the array index, so ORDER BY k returns the texts in the order of the array.
  int key = 0;
  for (const std::string& text : nasty) {
    Exec("INSERT INTO a VALUES(" + std::to_string(key++) + ",'" + EscapeSQL(text) + "')");
  }
  const auto rows = Rows("SELECT bname FROM a ORDER BY k");
  ASSERT_EQ(rows.size(), std::size(nasty));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], nasty[i]) << i;

  // Unescaped, the condition would read bname='' OR '1'='1' and match all twelve rows. Escaped, it
  // matches only the text at index 5.
  const auto matched = Rows("SELECT k FROM a WHERE bname='" + EscapeSQL("' OR '1'='1") + "'");
  EXPECT_EQ(matched, (std::vector<std::vector<std::string>>{{"5"}}));
}

// Escapes the same 256 bytes with a connection and after closing it; both results must be
// identical.
TEST(EscapeSQL, WithoutConnectionMatchesTheLibrary) {
  const auto settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  ASSERT_TRUE(DatabaseConnect(*settings));
  const std::string connected = EscapeSQL(AllBytes());
  DatabaseClose();
  EXPECT_EQ(EscapeSQL(AllBytes()), connected);
}

}  // namespace
