// The database connection and the statement wrapper. One connection for the process. Once the
// tracker runs, only its database thread (tracker/database_thread.h) makes statements on it, so
// the main thread never waits for the server; start-up connects and shutdown closes. Each call
// below still holds the connection's lock while it uses it, so that a test's own thread may read
// the tables beside the tracker's. Statements are plain text; every value from outside goes
// through EscapeSQL and between single quotes.
#pragma once

#include <mysql.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

extern MYSQL* gMySQL;

struct DatabaseSettings {
  std::string host;
  std::string database;
  std::string user;
  std::string password;
  unsigned int port = 0;
  // Least time between two attempts to re-establish a lost connection.
  std::chrono::milliseconds reconnectDelay{5000};
  // Longest wait for a connection and the server's greeting, and for each read or write of a
  // statement. A server that stops answering without closing (stopped, hung, behind a firewall
  // that drops packets) would otherwise hold the main thread, and so every announce, for ever;
  // a wait that runs out counts as a lost connection. Measured for scale: the longest statement
  // the tracker runs, the statistics over a million peers in the database, takes about 1.2 s.
  unsigned int connectTimeoutSeconds = 3;
  unsigned int readTimeoutSeconds = 5;
  unsigned int writeTimeoutSeconds = 5;
};

// mysql_init and mysql_real_connect; logs "mysql error - %s\n" and returns false on failure,
// "mysql - connected\n" on success. Reads nothing itself: the caller passes the settings.
//
// A connection that breaks later (the server restarted, the link dropped, or a wait ran past its
// time-out) is logged once as "mysql error - %s\n", always, and made again with the same
// settings before a later statement, at most once per reconnectDelay; "mysql - reconnected\n"
// says when it is back. Until then statements fail at once without waiting on the network, so
// the main thread waits at most one time-out at a time on a server that does not answer.
[[nodiscard]] bool DatabaseConnect(const DatabaseSettings& settings);
void DatabaseClose();

// Runs the statement at once (mysql_real_query, mysql_store_result). A failing statement leaves
// no result and is logged with debug output on. Owns its result set.
class CMySQLQuery {
 public:
  explicit CMySQLQuery(std::string_view statement);
  virtual ~CMySQLQuery();
  CMySQLQuery(const CMySQLQuery&) = delete;
  CMySQLQuery& operator=(const CMySQLQuery&) = delete;

  // The next row, one byte string per column taken with its length (binary values whole, NULL
  // as empty); empty when there is no result or no further row.
  std::vector<std::string> NextRow();
  // True when the statement failed.
  bool Failed() const { return m_failed; }
  // True when it failed because there was no usable connection (lost, not yet made again, or
  // never made), not because of the statement itself: the same statement may work later.
  bool Lost() const { return m_lost; }
  // The library's text for the failure; empty when the statement worked.
  const std::string& Error() const { return m_error; }

 private:
  MYSQL_RES* m_result = nullptr;
  bool m_failed = false;
  bool m_lost = false;
  std::string m_error;
};

// text escaped with mysql_real_escape_string on gMySQL, for use between single quotes.
std::string EscapeSQL(std::string_view text);
