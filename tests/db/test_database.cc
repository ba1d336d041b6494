/*
 * Gives the database tests a connection described by the environment, a throwaway database and
 * helpers that turn an SQL error into a test failure. ScratchDatabase connects gMySQL and selects
 * its database there, and Exec and Rows use that same connection, so they need a live one.
 * Problems are recorded without ending the test, so callers have to check the returned optional or
 * ok() themselves.
 */
#include "test_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

std::optional<DatabaseSettings> TestDatabaseSettings() {
  const char* names[] = {"VORB_TEST_MYSQL_HOST", "VORB_TEST_MYSQL_PORT", "VORB_TEST_MYSQL_USER",
                         "VORB_TEST_MYSQL_PASSWORD", "VORB_TEST_MYSQL_DATABASE"};
  std::string missing;
  // Collects the names of all absent variables for one message. A variable set to an empty value
  // counts as present.
  for (const char* name : names) {
    if (std::getenv(name) == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    ADD_FAILURE() << "no test database: " << missing
                  << " not set. Run the tests with scripts/test, which starts a MariaDB server "
                     "and exports these variables.";
    return std::nullopt;
  }
  DatabaseSettings settings;
  settings.host = std::getenv("VORB_TEST_MYSQL_HOST");
  settings.port = static_cast<unsigned int>(std::atoi(std::getenv("VORB_TEST_MYSQL_PORT")));
  settings.user = std::getenv("VORB_TEST_MYSQL_USER");
  settings.password = std::getenv("VORB_TEST_MYSQL_PASSWORD");
  settings.database = std::getenv("VORB_TEST_MYSQL_DATABASE");
  return settings;
}

ScratchDatabase::ScratchDatabase(bool withSchema) {
  const std::optional<DatabaseSettings> settings = TestDatabaseSettings();
  // On this and the next early return m_name stays empty and m_ok false, so the destructor has no
  // database to drop.
  if (!settings) return;
  if (!DatabaseConnect(*settings)) {
    ADD_FAILURE() << "cannot connect to the test database at " << settings->host << ":"
                  << settings->port << " (see the mysql error line above)";
    return;
  }
  static int counter = 0;
  // The process id separates parallel test processes and the counter separates databases within
  // one: vorb_scratch_4711_0, then vorb_scratch_4711_1.
  m_name = "vorb_scratch_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Process ids are reused, so an earlier run that ended early may have left this name behind.
  Exec("DROP DATABASE IF EXISTS " + m_name);
  Exec("CREATE DATABASE " + m_name);
  Exec("USE " + m_name);
  if (withSchema) {
    for (const std::string& statement : SchemaStatements()) Exec(statement);
  }
  // Exec returns nothing, so its failures are picked up here. A failure recorded earlier in the
  // same test also makes this false.
  m_ok = !testing::Test::HasFailure();
}

ScratchDatabase::~ScratchDatabase() {
  // A test may have closed the connection itself; then there is nothing to send the DROP through.
  if (gMySQL != nullptr && !m_name.empty()) {
    CMySQLQuery drop("DROP DATABASE IF EXISTS " + m_name);
  }
  DatabaseClose();
}

void Exec(std::string_view statement) {
  CMySQLQuery query(statement);
  if (query.Failed()) {
    ADD_FAILURE() << "statement failed: " << statement << "\n  "
                  << (gMySQL != nullptr ? mysql_error(gMySQL) : "not connected");
  }
}

std::vector<std::vector<std::string>> Rows(std::string_view statement) {
  CMySQLQuery query(statement);
  if (query.Failed()) {
    ADD_FAILURE() << "statement failed: " << statement << "\n  "
                  << (gMySQL != nullptr ? mysql_error(gMySQL) : "not connected");
  }
  std::vector<std::vector<std::string>> rows;
  // An empty row marks the end. A failed query gives none at all, so the result is then an empty
  // table.
  for (std::vector<std::string> row = query.NextRow(); !row.empty(); row = query.NextRow()) {
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> SchemaStatements() {
  std::ifstream file(VORB_SCHEMA_FILE);
  if (!file) {
    ADD_FAILURE() << "cannot read " << VORB_SCHEMA_FILE;
    return {};
  }
  std::string text;
  for (std::string line; std::getline(file, line);) {
    // Only lines that begin with two dashes are dropped. A comment further along a line stays, and
    // a semicolon in it would split the statement.
    if (line.rfind("--", 0) == 0) continue;
    text += line + "\n";
  }
  std::vector<std::string> statements;
  std::istringstream in(text);
  for (std::string statement; std::getline(in, statement, ';');) {
    // Skips blank pieces, such as the newline after the last semicolon.
    if (statement.find_first_not_of(" \n") != std::string::npos) statements.push_back(statement);
  }
  return statements;
}
