/*
 * Checks the console, error and access logs along with the two text filters that keep passwords
 * and control bytes out of them. Log settings and giFlushInterval are process-wide, so the fixture
 * points them at a scratch directory and resets them after each test. A typical test configures
 * the log, captures stdout, logs, closes the log so that the lines reach the disk, and then reads
 * the files back. The filters are also tested directly on tables of inputs and expected outputs.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "util/globals.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or empty gives an empty string, since the stream then has nothing to
// copy.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorb-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    // An interval of 1 holds no lines back, so tests do not depend on buffering unless they set
    // another value.
    giFlushInterval = 1;
  }
  void TearDown() override {
    // The empty settings go in before the directory is removed, so later messages are no longer
    // aimed at it.
    LogConfigure({});
    giFlushInterval = 100;
    fs::remove_all(m_dir);
  }
  fs::path m_dir;
};

// The day of the month is padded with a space, as in "Mon Jan  1 00:00:00 2024", which is why its
// first character may be a blank.
const std::regex kStamped(
    R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}\] )");

TEST_F(LogTest, MessageGoesToConsoleAndErrorLogWithTheSameStamp) {
  LogConfigure({m_dir.string(), "errors.log", "", ""});  // no trailing "/": one is added
  testing::internal::CaptureStdout();
  LogMessage("tracker warning - unable to open %s for writing\n", "x.vorb");
  const std::string console = testing::internal::GetCapturedStdout();
  LogClose();

  EXPECT_TRUE(std::regex_search(console, kStamped)) << console;
  // The first "] " ends the stamp. With the bracket at index 25, the message starts at 27.
  EXPECT_EQ(console.substr(console.find("] ") + 2),
            "tracker warning - unable to open x.vorb for writing\n");
  // Comparing the complete line, stamp included, shows that both outputs share one time instead of
  // reading the clock twice.
  EXPECT_EQ(Slurp(m_dir / "errors.log"), console);
}

TEST_F(LogTest, EmptyDirectoryOrPatternWritesConsoleOnly) {
  for (const LogSettings& settings :
       {LogSettings{"", "e.log", "", ""}, LogSettings{m_dir.string(), "", "", ""}}) {
    LogConfigure(settings);
    testing::internal::CaptureStdout();
    LogMessage("x\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("] x\n"), std::string::npos);
  }
  // An untouched directory proves that a missing directory or pattern disables the file, rather
  // than producing one under a default name.
  EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(LogTest, PatternPastItsLimitWritesConsoleOnly) {
  LogConfigure({m_dir.string(), std::string(300, 'a'), "", ""});
  testing::internal::CaptureStdout();
  LogMessage("long\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] long\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(LogTest, FileRotatesWhenTheNameChanges) {
  // A pattern with seconds stands in for the daily rotation at midnight.
  LogConfigure({m_dir.string(), "%H%M%S.log", "", ""});
  testing::internal::CaptureStdout();
  LogMessage("first\n");
  // 1100 ms is more than a full second, so the seconds field differs wherever in a second the
  // first message fell.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  LogMessage("second\n");
  testing::internal::GetCapturedStdout();
  LogClose();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(m_dir)) {
    ++files;
    const std::string lines = Slurp(entry.path());
    // One line in each of two files shows that the second message opened a new file and was not
    // also added to the old one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  }
  EXPECT_EQ(files, 2);
}

TEST_F(LogTest, FlushIntervalHoldsLinesBack) {
  giFlushInterval = 3;
  LogConfigure({m_dir.string(), "e.log", "", ""});
  testing::internal::CaptureStdout();
  LogMessage("1\n");
  LogMessage("2\n");
  // The file is read without LogClose, because closing would write out the held lines. With an
  // interval of 3 it is still empty after two messages, and the third brings all of them out.
  const std::string beforeFlush = Slurp(m_dir / "e.log");
  LogMessage("3\n");
  const std::string afterFlush = Slurp(m_dir / "e.log");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(beforeFlush, "");
  EXPECT_EQ(std::count(afterFlush.begin(), afterFlush.end(), '\n'), 3);
}

TEST_F(LogTest, AccessLineInCommonLogFormat) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // standard offset +0100 even in summer
  // The C library has to reread TZ after the change, and again after it is unset, or later tests
  // would run in this zone.
  tzset();
  LogConfigure({"", "", m_dir.string(), "access.log"});
  LogAccess("10.0.0.5", "member", "GET /index.html HTTP/1.1", 200, 5123);
  // An empty user name must appear as "-", which keeps the number of fields constant.
  LogAccess("10.0.0.6", "", "GET /announce?info_hash=x HTTP/1.1", 404, 0);
  LogClose();
  const std::string log = Slurp(m_dir / "access.log");
  // The raw string contains real line breaks, and regex_match must cover the whole text, so extra
  // lines or missing final newlines fail.
  const std::regex line(
      R"(10\.0\.0\.5 - member \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0100\] "GET /index\.html HTTP/1\.1" 200 5123
10\.0\.0\.6 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0100\] "GET /announce\?info_hash=x HTTP/1\.1" 404 0
)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  unsetenv("TZ");
  tzset();
}

TEST(RedactPasswords, LeavesNamesAndDropsValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A name counts only if it equals us_password or us_password_verify after decoding.
  // "us%5Fpassword" therefore matches, "us+password" decodes to "us password" and does not, and
  // the incomplete escape in "us_password%" is dropped, which leaves a match. The value is cut up
  // to the next "&" or the end of the target, while the name stays as it was sent.
  const Case kCases[] = {
      {"GET /signup.html?us_login=bob&us_password=secret&us_password_verify=secret&us_email=a "
       "HTTP/1.1",
       "GET /signup.html?us_login=bob&us_password=&us_password_verify=&us_email=a HTTP/1.1"},
      {"GET /x?us_password=a%20b HTTP/1.1", "GET /x?us_password= HTTP/1.1"},
      {"GET /x?my_us_password=keep HTTP/1.1", "GET /x?my_us_password=keep HTTP/1.1"},
      {"GET /x?us_password HTTP/1.1", "GET /x?us_password HTTP/1.1"},
      {"GET /index.html HTTP/1.1", "GET /index.html HTTP/1.1"},
      {"GET /x?a=1&&us_password=p", "GET /x?a=1&&us_password="},
      // The name is matched once decoded, as the request parser decodes it.
      {"GET /x?us%5Fpassword=secret HTTP/1.1", "GET /x?us%5Fpassword= HTTP/1.1"},
      {"GET /x?%75s_password_verify=s HTTP/1.1", "GET /x?%75s_password_verify= HTTP/1.1"},
      {"GET /x?us_passwor%64=s&us%5fpassword%5Fverify=t HTTP/1.1",
       "GET /x?us_passwor%64=&us%5fpassword%5Fverify= HTTP/1.1"},
      {"GET /x?us_password%=s HTTP/1.1", "GET /x?us_password%= HTTP/1.1"},
      {"GET /x?us+password=keep HTTP/1.1", "GET /x?us+password=keep HTTP/1.1"},
      // Every repeat is left out, not only the one the parser keeps.
      {"GET /x?us_password=a&us_password=b&us%5Fpassword=c HTTP/1.1",
       "GET /x?us_password=&us_password=&us%5Fpassword= HTTP/1.1"},
      // An item without "=" runs into the next item's name for the parser; the next item is
      // still a parameter of its own.
      {"GET /x?flag&us_password=p HTTP/1.1", "GET /x?flag&us_password= HTTP/1.1"},
      {"GET /x?us%5Fpassword&a=1 HTTP/1.1", "GET /x?us%5Fpassword&a=1 HTTP/1.1"},
      // The query is the target's: a "?" in the method does not hide the real one.
      {"G?x /x?us_password=p HTTP/1.1", "G?x /x?us_password= HTTP/1.1"},
      {"GET /x HTTP/1.1?us_password=p", "GET /x HTTP/1.1?us_password=p"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactPasswords(c.in), c.out);
  }
}

// Bytes below 0x20 and 0x7F become a backslash, an x and two upper-case digits. A space, 0x20, is
// the first byte left alone, so 7F 1F 20 turns into two escapes and a blank.
TEST(EscapeControlBytes, ControlBytesAndDeleteBecomeHexEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"plain text ~", "plain text ~"}, {"a\nb", "a\\x0Ab"},
      {"\r\n\t", "\\x0D\\x0A\\x09"},    {"\x1b[2J", "\\x1B[2J"},
      {"\x7f\x1f\x20", "\\x7F\\x1F "},  {"nul\0here"s, "nul\\x00here"},
      {"\x80\xff", "\x80\xff"},  // bytes of UTF-8 text stay
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControlBytes(c.in), c.out);
  }
}

TEST_F(LogTest, ClientTextCannotForgeLines) {
  LogConfigure({m_dir.string(), "errors.log", m_dir.string(), "access.log"});
  testing::internal::CaptureStdout();
  // The line break inside the argument must be escaped, while the one ending the format string
  // still ends the line.
  LogMessage("client warning - deflate error on \"%s\"\n",
             "/x\n[Mon Jan  1 00:00:00 2024] forged\r");
  LogAccess("10.0.0.7", "eve\nroot", "GET /x\n10.0.0.1 - admin \"GET / HTTP/1.1\" 200 1", 404, 0);
  const std::string console = testing::internal::GetCapturedStdout();
  LogClose();

  // Exactly one line break means that the supplied text could not start a line of its own.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_NE(console.find("on \"/x\\x0A[Mon Jan  1 00:00:00 2024] forged\\x0D\"\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(Slurp(m_dir / "errors.log"), console);
  const std::string access = Slurp(m_dir / "access.log");
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 1) << access;
  EXPECT_NE(access.find(" - eve\\x0Aroot ["), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /x\\x0A10.0.0.1 - admin \"GET / HTTP/1.1\" 200 1\" 404 0\n"),
            std::string::npos)
      << access;
}

TEST_F(LogTest, AccessLineLeavesOutAnEscapedPasswordName) {
  LogConfigure({"", "", m_dir.string(), "access.log"});
  LogAccess("10.0.0.8", "", "GET /signup.html?us_login=bob&us%5Fpassword=secret HTTP/1.1", 200, 1);
  LogClose();
  const std::string access = Slurp(m_dir / "access.log");
  EXPECT_EQ(access.find("secret"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /signup.html?us_login=bob&us%5Fpassword= HTTP/1.1\" 200 1\n"),
            std::string::npos)
      << access;
}

TEST_F(LogTest, UnopenableAccessLogWarnsOncePerName) {
  // The subdirectory is never created, so opening the access log in it fails.
  LogConfigure({"", "", (m_dir / "missing").string(), "access.log"});
  testing::internal::CaptureStdout();
  LogAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  LogAccess("1.2.3.4", "", "GET / HTTP/1.1", 200, 1);
  const std::string console = testing::internal::GetCapturedStdout();
  // The leading "] " ties the warning to the end of a stamp, so it has to be the start of a
  // message.
  const std::string warning = "] log warning - unable to open " +
                              (m_dir / "missing" / "access.log").string() + " for writing\n";
  ASSERT_NE(console.find(warning), std::string::npos) << console;
  // The second search begins one character past the first hit and must find nothing, although two
  // lines were logged.
  EXPECT_EQ(console.find(warning, console.find(warning) + 1), std::string::npos) << console;
}

}  // namespace
