// A connection that the server drops is reported once and made again, against the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/mysql.h"
#include "test_database.h"
#include "util/globals.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A second connection of the test's own, beside gMySQL, to act on the server behind its back.
class AdminConnection {
 public:
  explicit AdminConnection(const DatabaseSettings& s) : m_handle(mysql_init(nullptr)) {
    if (m_handle &&
        !mysql_real_connect(m_handle, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                            s.database.c_str(), s.port, nullptr, 0)) {
      ADD_FAILURE() << "admin connection: " << mysql_error(m_handle);
      mysql_close(m_handle);
      m_handle = nullptr;
    }
  }
  ~AdminConnection() {
    if (m_handle) mysql_close(m_handle);
  }
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  bool ok() const { return m_handle != nullptr; }
  void Run(const std::string& statement) {
    if (m_handle && mysql_query(m_handle, statement.c_str()) != 0) {
      ADD_FAILURE() << statement << ": " << mysql_error(m_handle);
    }
  }

 private:
  MYSQL* m_handle;
};

std::string ConnectionId() {
  CMySQLQuery query("SELECT CONNECTION_ID()");
  const std::vector<std::string> row = query.NextRow();
  return row.empty() ? "" : row[0];
}

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(Reconnect, DroppedConnectionIsReportedOnceAndMadeAgain) {
  auto settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  settings->reconnectDelay = 0ms;
  ASSERT_TRUE(DatabaseConnect(*settings));
  AdminConnection admin(*settings);
  ASSERT_TRUE(admin.ok());
  const std::string before = ConnectionId();
  ASSERT_FALSE(before.empty());
  admin.Run("KILL " + before);

  gbDebug = false;  // the loss is reported even so
  CaptureStdout();
  CMySQLQuery lost("SELECT 1");
  CMySQLQuery back("SELECT 2");
  const std::string log = GetCapturedStdout();
  EXPECT_TRUE(lost.Failed());
  EXPECT_FALSE(back.Failed());
  EXPECT_EQ(back.NextRow(), std::vector<std::string>{"2"});
  EXPECT_EQ(Count(log, "] mysql error - "), 1) << log;
  EXPECT_EQ(Count(log, "] mysql - reconnected\n"), 1) << log;
  EXPECT_LT(log.find("mysql error - "), log.find("mysql - reconnected")) << log;
  EXPECT_NE(ConnectionId(), before);
  DatabaseClose();
}

// A server that refuses the new connection is asked again only once the delay has passed;
// statements in between fail at once, and nothing is logged until the connection is back.
TEST(Reconnect, AttemptsAreSpacedByTheDelay) {
  const auto base = TestDatabaseSettings();
  ASSERT_TRUE(base);
  AdminConnection admin(*base);
  ASSERT_TRUE(admin.ok());
  // A database of its own, dropped to make the reconnects fail.
  const std::string name = "vorb_reconnect_" + std::to_string(getpid());
  admin.Run("DROP DATABASE IF EXISTS " + name);
  admin.Run("CREATE DATABASE " + name);
  DatabaseSettings settings = *base;
  settings.database = name;
  settings.reconnectDelay = 1500ms;
  ASSERT_TRUE(DatabaseConnect(settings));
  admin.Run("DROP DATABASE " + name);
  admin.Run("KILL " + ConnectionId());

  gbDebug = false;
  CaptureStdout();
  EXPECT_TRUE(CMySQLQuery("SELECT 1").Failed());  // finds the loss
  EXPECT_TRUE(CMySQLQuery("SELECT 1").Failed());  // the first attempt, refused
  admin.Run("CREATE DATABASE " + name);
  // An attempt now would succeed: failing shows that none is made before the delay.
  EXPECT_TRUE(CMySQLQuery("SELECT 1").Failed());
  std::this_thread::sleep_for(1600ms);
  CMySQLQuery back("SELECT 3");
  const std::string log = GetCapturedStdout();
  EXPECT_FALSE(back.Failed());
  EXPECT_EQ(back.NextRow(), std::vector<std::string>{"3"});
  EXPECT_EQ(Count(log, "] mysql error - "), 1) << log;
  EXPECT_EQ(Count(log, "] mysql - reconnected\n"), 1) << log;

  DatabaseClose();
  admin.Run("DROP DATABASE IF EXISTS " + name);
}

// A server that does not answer in time is treated like one that dropped the connection: the
// statement fails after the read time-out, not when the server gets round to it. The next
// attempt waits for the whole delay, so a silent server never holds the main thread for two
// time-outs in a row.
TEST(Reconnect, AStatementThatOutwaitsTheReadTimeoutCountsAsALostConnection) {
  auto settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  settings->reconnectDelay = 1500ms;
  settings->readTimeoutSeconds = 1;
  ASSERT_TRUE(DatabaseConnect(*settings));
  const std::string before = ConnectionId();

  gbDebug = false;
  CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  CMySQLQuery slow("SELECT SLEEP(5)");
  const auto waited = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  // The server answers again at once: failing shows that no attempt was made yet.
  CMySQLQuery early("SELECT 3");
  const auto failedIn = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(1600ms);
  CMySQLQuery back("SELECT 4");
  const std::string log = GetCapturedStdout();
  EXPECT_TRUE(slow.Failed());
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(early.Failed());
  EXPECT_LT(failedIn, 100ms);
  EXPECT_FALSE(back.Failed());
  EXPECT_EQ(back.NextRow(), std::vector<std::string>{"4"});
  EXPECT_EQ(Count(log, "] mysql error - "), 1) << log;
  EXPECT_EQ(Count(log, "] mysql - reconnected\n"), 1) << log;
  EXPECT_NE(ConnectionId(), before);

  // The abandoned connection's statement may still run on the server; end it (it may be gone).
  if (!before.empty()) CMySQLQuery kill("KILL " + before);
  DatabaseClose();
}

TEST(Reconnect, ClosedConnectionIsNotMadeAgain) {
  auto settings = TestDatabaseSettings();
  ASSERT_TRUE(settings);
  settings->reconnectDelay = 0ms;
  ASSERT_TRUE(DatabaseConnect(*settings));
  DatabaseClose();
  CaptureStdout();
  EXPECT_TRUE(CMySQLQuery("SELECT 1").Failed());
  EXPECT_EQ(gMySQL, nullptr);
  EXPECT_EQ(GetCapturedStdout().find("reconnected"), std::string::npos);
}

}  // namespace
