// Console, error log and access log.
//
// Every diagnostic goes through LogMessage: a "[asctime] " stamped line on the console and, once
// LogConfigure has named an error log, in that file too. Bytes below 0x20 and 0x7F in a line
// (except a message's final line break) are written as "\xNN" (two upper-case hex digits), so
// text a client sent can never end a line early, forge one or reach the terminal as a control
// sequence. LogAccess writes one common-log-format line per answered request. Both files are
// named by strftime patterns, so they rotate on their own, and both are flushed every
// giFlushInterval lines. All output is serialised by gLogLock,
// which is re-entrant so that LogAccess may report through LogMessage while holding it.
// Thread-safe after LogConfigure; LogConfigure itself runs before other threads exist.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

extern std::recursive_mutex gLogLock;

struct LogSettings {
  std::string errorDir;  // empty disables the error log file
  std::string errorPattern;
  std::string accessDir;  // empty disables the access log
  std::string accessPattern;
};

// Directories that lack a trailing "/" get one. Both files start closed.
void LogConfigure(LogSettings settings);
// Closes both files (at shutdown, and on the failed start-up paths).
void LogClose();

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While quiet, LogMessage drops every line before formatting it (console and error log). For
// the fuzz targets, whose inputs are rejected millions of times: writing each rejection costs
// more than the parsing it reports. Any thread may call it; nothing else in the program does.
void LogSetQuiet(bool quiet);

// login is empty for a guest. requestLine is written as received except that the values of
// "us_password" and "us_password_verify" (matched by the decoded name) are left out and control
// bytes are escaped.
void LogAccess(std::string_view address, std::string_view login, std::string_view requestLine,
               int status, std::size_t bytes);

// The request line with the password parameters' values removed; exposed for tests.
std::string RedactPasswords(std::string_view requestLine);
// Bytes below 0x20 and 0x7F as "\xNN"; every other byte unchanged. Exposed for tests.
std::string EscapeControlBytes(std::string_view text);
