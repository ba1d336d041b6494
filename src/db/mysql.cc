#include "db/mysql.h"

#include "util/globals.h"
#include "util/log.h"

MYSQL* gMySQL = nullptr;

namespace {

// The settings of the last DatabaseConnect, kept so that a lost connection can be made again
// with exactly what start-up was given.
DatabaseSettings gSettings;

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

}  // namespace

bool DatabaseConnect(const DatabaseSettings& settings) {
  DatabaseClose();
  gSettings = settings;

  gMySQL = mysql_init(nullptr);
  if (gMySQL == nullptr) {
    // mysql_init fails only when it cannot allocate the handle, and there is no handle to ask
    // for the text; this is the library's own text for that error.
    LogMessage("mysql error - %s\n", "Client run out of memory");
    return false;
  }
  mysql_options(gMySQL, MYSQL_SET_CHARSET_NAME, kConnectionCharset);

  if (mysql_real_connect(gMySQL, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), settings.database.c_str(), settings.port,
                         nullptr, 0) == nullptr) {
    LogMessage("mysql error - %s\n", mysql_error(gMySQL));
    // A handle that never connected is of no use to any statement; dropping it keeps every
    // later call on the "not connected" path instead of inside the library.
    DatabaseClose();
    return false;
  }
  LogMessage("mysql - connected\n");
  return true;
}

void DatabaseClose() {
  if (gMySQL != nullptr) {
    mysql_close(gMySQL);
    gMySQL = nullptr;
  }
}

CMySQLQuery::CMySQLQuery(std::string_view statement) {
  if (gMySQL == nullptr) {
    m_failed = true;
    if (gbDebug) LogMessage("mysql error - %s\n", "not connected");
    return;
  }
  // The length is passed along, so a statement may hold any byte, zero included.
  if (mysql_real_query(gMySQL, statement.data(), statement.size()) == 0) {
    m_result = mysql_store_result(gMySQL);
  }
  if (mysql_errno(gMySQL) != 0) {
    if (m_result != nullptr) {
      mysql_free_result(m_result);
      m_result = nullptr;
    }
    m_failed = true;
    if (gbDebug) LogMessage("mysql error - %s\n", mysql_error(gMySQL));
  }
}

CMySQLQuery::~CMySQLQuery() {
  if (m_result != nullptr) mysql_free_result(m_result);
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
  if (gMySQL == nullptr) return EscapeWithoutConnection(text);
  std::string escaped(text.size() * 2 + 1, '\0');
  const unsigned long n =
      mysql_real_escape_string(gMySQL, escaped.data(), text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) return EscapeWithoutConnection(text);
  escaped.resize(n);
  return escaped;
}
