#include "db/mysql.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <mutex>

#include "metrics/metrics.h"
#include "util/globals.h"
#include "util/log.h"

MYSQL* gMySQL = nullptr;

namespace {

// The connection and the state below are used by the tracker's database thread and, in tests,
// by the test's own thread. One statement (or escape, connect, close) at a time holds the lock;
// results are stored, so reading their rows needs no connection.
std::mutex gLock;

using Clock = std::chrono::steady_clock;

// The settings of the last DatabaseConnect, kept so that a lost connection can be made again
// with exactly what start-up was given.
DatabaseSettings gSettings;

// A DatabaseConnect succeeded and no DatabaseClose followed: only then is a connection worth
// making again.
bool gWanted = false;
// The connection broke; statements fail at once, without a round trip, until a reconnect works.
bool gLost = false;
Clock::time_point gLastAttempt;

// latin1 is a single-byte character set in which every one of the 256 byte values is a valid
// character that the server passes through unchanged. Hashes and peer ids are raw bytes and
// torrent names arrive in whatever encoding their uploader used, so a multi-byte connection
// character set would reject some of them or escape them wrongly.
constexpr char kConnectionCharset[] = "latin1";

// The escaping the client library applies without a connection: every byte that is special
// between single quotes gets a backslash. Used only when no connection exists, so that a caller
// never hands a null handle to the library.
std::string EscapeWithoutConnection(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// A connected handle, or null with the library's text in error.
MYSQL* OpenConnection(const DatabaseSettings& settings, std::string& error) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) {
    // mysql_init fails only when it cannot allocate the handle, and there is no handle to ask
    // for the text; this is the library's own text for that error.
    error = "Client run out of memory";
    return nullptr;
  }
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, kConnectionCharset);
  // The connect time-out covers the greeting too, so a server that accepts and then says nothing
  // (a stopped process still has its listening socket) is given up on in time. 0 keeps the
  // library's own waits.
  const struct {
    mysql_option option;
    unsigned int seconds;
  } kTimeouts[] = {
      {MYSQL_OPT_CONNECT_TIMEOUT, settings.connectTimeoutSeconds},
      {MYSQL_OPT_READ_TIMEOUT, settings.readTimeoutSeconds},
      {MYSQL_OPT_WRITE_TIMEOUT, settings.writeTimeoutSeconds},
  };
  for (const auto& timeout : kTimeouts) {
    if (timeout.seconds > 0) mysql_options(handle, timeout.option, &timeout.seconds);
  }
  if (mysql_real_connect(handle, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), settings.database.c_str(), settings.port,
                         nullptr, 0) == nullptr) {
    error = mysql_error(handle);
    mysql_close(handle);
    return nullptr;
  }
  return handle;
}

// Errors that mean the connection itself is gone, not that one statement was wrong.
bool IsConnectionLoss(unsigned int error) {
  switch (error) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

// True when a statement that took this long ended on a read or write time-out rather than on a
// closed connection (the library reports both as a lost connection). Poll-based waits never end
// early, so a little below the shorter time-out is safe.
bool WaitedOut(Clock::duration waited) {
  unsigned int shortest = 0;
  for (const unsigned int seconds : {gSettings.readTimeoutSeconds, gSettings.writeTimeoutSeconds}) {
    if (seconds > 0 && (shortest == 0 || seconds < shortest)) shortest = seconds;
  }
  return shortest > 0 && waited >= std::chrono::seconds(shortest) - std::chrono::milliseconds(100);
}

// Logged once per loss, whatever the debug setting: without it a database restart would stop
// the export (and, with the peers in the database, every peer list) without a word.
void MarkLost(const char* error, Clock::duration waited) {
  if (gLost) return;
  gLost = true;
  LogMessage("mysql error - %s\n", error);
  // The first reconnect may come with the very next statement: a server that restarted while
  // the tracker was idle is usually back already. One that let the statement wait out a
  // time-out is likely still silent, and an attempt at once would hold the main thread a second
  // time in a row; it gets the full delay.
  gLastAttempt = WaitedOut(waited) ? Clock::now() : Clock::now() - gSettings.reconnectDelay;
}

// True when gMySQL may be used for a statement. While the connection is lost, tries a new one
// at most once per reconnect delay; the old handle stays until a new one works, so escaping
// keeps its character set throughout.
bool EnsureConnection() {
  if (gMySQL == nullptr) return false;
  if (!gLost) return true;
  if (!gWanted) return false;
  const Clock::time_point now = Clock::now();
  if (now - gLastAttempt < gSettings.reconnectDelay) return false;
  gLastAttempt = now;
  std::string error;
  MYSQL* handle = OpenConnection(gSettings, error);
  if (handle == nullptr) return false;
  mysql_close(gMySQL);
  gMySQL = handle;
  gLost = false;
  LogMessage("mysql - reconnected\n");
  return true;
}

}  // namespace

namespace {

void CloseLocked() {
  gWanted = false;
  gLost = false;
  if (gMySQL != nullptr) {
    mysql_close(gMySQL);
    gMySQL = nullptr;
  }
}

}  // namespace

bool DatabaseConnect(const DatabaseSettings& settings) {
  const std::scoped_lock lock(gLock);
  CloseLocked();
  gSettings = settings;

  std::string error;
  // A handle that never connected is of no use to any statement; keeping none leaves every
  // later call on the "not connected" path instead of inside the library.
  gMySQL = OpenConnection(settings, error);
  if (gMySQL == nullptr) {
    LogMessage("mysql error - %s\n", error.c_str());
    return false;
  }
  gWanted = true;
  LogMessage("mysql - connected\n");
  return true;
}

void DatabaseClose() {
  const std::scoped_lock lock(gLock);
  CloseLocked();
}

CMySQLQuery::CMySQLQuery(std::string_view statement) {
  const std::scoped_lock lock(gLock);
  if (!EnsureConnection()) {
    m_failed = true;
    m_lost = true;
    m_error = gMySQL == nullptr ? "not connected" : "connection lost";
    // A lost connection was reported when it broke; every statement until it is back would
    // only repeat that.
    if (gbDebug && gMySQL == nullptr) LogMessage("mysql error - %s\n", "not connected");
    metrics::CountStatement(true);
    return;
  }
  const Clock::time_point start = Clock::now();
  // The length is passed along, so a statement may hold any byte, zero included.
  if (mysql_real_query(gMySQL, statement.data(), statement.size()) == 0) {
    m_result = mysql_store_result(gMySQL);
  }
  const unsigned int error = mysql_errno(gMySQL);
  if (error != 0) {
    if (m_result != nullptr) {
      mysql_free_result(m_result);
      m_result = nullptr;
    }
    m_failed = true;
    m_error = mysql_error(gMySQL);
    if (IsConnectionLoss(error)) {
      m_lost = true;
      MarkLost(mysql_error(gMySQL), Clock::now() - start);
    } else if (gbDebug) {
      LogMessage("mysql error - %s\n", mysql_error(gMySQL));
    }
  }
  metrics::CountStatement(m_failed);
}

CMySQLQuery::~CMySQLQuery() {
  if (m_result == nullptr) return;
  // Freeing a result looks at the handle it came from.
  const std::scoped_lock lock(gLock);
  mysql_free_result(m_result);
}

std::vector<std::string> CMySQLQuery::NextRow() {
  if (m_result == nullptr) return {};
  MYSQL_ROW row = mysql_fetch_row(m_result);
  if (row == nullptr) return {};
  const unsigned long* lengths = mysql_fetch_lengths(m_result);
  const unsigned int columns = mysql_num_fields(m_result);

  std::vector<std::string> values;
  values.reserve(columns);
  for (unsigned int i = 0; i < columns; ++i) {
    if (row[i] == nullptr || lengths == nullptr) {
      values.emplace_back();  // NULL
    } else {
      values.emplace_back(row[i], lengths[i]);
    }
  }
  return values;
}

std::string EscapeSQL(std::string_view text) {
  const std::scoped_lock lock(gLock);
  if (gMySQL == nullptr) return EscapeWithoutConnection(text);
  std::string escaped(text.size() * 2 + 1, '\0');
  const unsigned long n =
      mysql_real_escape_string(gMySQL, escaped.data(), text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) return EscapeWithoutConnection(text);
  escaped.resize(n);
  return escaped;
}
