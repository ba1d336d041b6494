// The database tests' connection to a real server.
//
// The server is named by VORB_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DATABASE (scripts/test
// exports them). A test without them fails rather than skips, so a broken set-up never passes
// quietly. Tests run in parallel processes, so each one works in a scratch database of its own,
// which the user must be allowed to create.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.h"

// The settings from the environment; nullopt (after a test failure naming what is missing)
// when any is absent.
std::optional<DatabaseSettings> TestDatabaseSettings();

// Connects gMySQL, creates a fresh database, selects it and, when asked, creates the tables of
// sql/schema.sql in it. Drops the database and closes the connection when destroyed. Check ok()
// (or use ASSERT_TRUE on it) before use: every failure has been reported as a test failure.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(bool withSchema);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
  bool m_ok = false;
};

// Runs a statement that must succeed; a failure is reported with the server's message.
void Exec(std::string_view statement);
// All rows of a statement that must succeed.
std::vector<std::vector<std::string>> Rows(std::string_view statement);
// The statements of sql/schema.sql, comments removed.
std::vector<std::string> SchemaStatements();
