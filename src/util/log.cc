#include "util/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>

#include "util/globals.h"
#include "util/text.h"
#include "util/time.h"

std::recursive_mutex gLogLock;

namespace {
std::atomic<bool> gQuiet{false};
}  // namespace

namespace {

// strftime's expansion limit for a log file name.
constexpr std::size_t kMaxPatternExpansion = 255;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One rotating log file: its directory, name pattern, the name in use and its line counter.
struct LogFile {
  std::string dir;
  std::string pattern;
  std::string currentName;
  FilePtr file;
  unsigned lines = 0;

  bool Enabled() const { return !dir.empty() && !pattern.empty(); }

  // The file name for the local time now; empty when the pattern expands past the limit, in
  // which case the caller writes nothing to a file.
  std::string NameFor(const std::tm& local) const {
    char expanded[kMaxPatternExpansion + 1];
    const std::size_t n = std::strftime(expanded, sizeof expanded, pattern.c_str(), &local);
    if (n == 0) return {};
    return dir + std::string(expanded, n);
  }

  // Re-opens when the computed name changes; returns true when the name changed.
  bool Rotate(const std::string& name) {
    if (name == currentName) return false;
    currentName = name;
    file.reset();
    file.reset(std::fopen(name.c_str(), "ab"));
    return true;
  }

  void Write(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file.get());
    ++lines;
    const unsigned interval = giFlushInterval > 0 ? static_cast<unsigned>(giFlushInterval) : 1;
    if (lines % interval == 0) std::fflush(file.get());
  }
};

LogFile gErrorLog;
LogFile gAccessLog;

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// asctime's layout without its line break, e.g. "Tue Mar  5 14:07:09 2024".
std::string AscTime(const std::tm& local) {
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return std::string(text, n);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

bool IsPasswordParameter(std::string_view name) {
  return name == "us_password" || name == "us_password_verify";
}

void AppendEscaped(std::string_view text, std::string& out) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

}  // namespace

void LogConfigure(LogSettings settings) {
  std::scoped_lock lock(gLogLock);
  gErrorLog = LogFile{};
  gErrorLog.dir = WithSlash(std::move(settings.errorDir));
  gErrorLog.pattern = std::move(settings.errorPattern);
  gAccessLog = LogFile{};
  gAccessLog.dir = WithSlash(std::move(settings.accessDir));
  gAccessLog.pattern = std::move(settings.accessPattern);
}

void LogClose() {
  std::scoped_lock lock(gLogLock);
  gErrorLog.file.reset();
  gAccessLog.file.reset();
}

void LogSetQuiet(bool quiet) { gQuiet.store(quiet, std::memory_order_relaxed); }

void LogMessage(const char* format, ...) {
  if (gQuiet.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  const std::string message = FormatV(format, args);
  va_end(args);

  // Whatever a client sent may be in the arguments; escaped, it can neither end the line early
  // nor forge one. Every message is one line, so only its final line break is kept.
  const std::string_view text(message);
  const bool ends = text.ends_with('\n');
  const std::tm local = LocalNow();
  std::string line = "[" + AscTime(local) + "] ";
  AppendEscaped(ends ? text.substr(0, text.size() - 1) : text, line);
  if (ends) line += '\n';

  std::scoped_lock lock(gLogLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!gErrorLog.Enabled()) return;
  const std::string name = gErrorLog.NameFor(local);
  if (name.empty()) return;  // the pattern expands past its limit: console only
  gErrorLog.Rotate(name);
  if (gErrorLog.file) gErrorLog.Write(line);
}

std::string RedactPasswords(std::string_view requestLine) {
  // The query is found the way the request parser finds it: the target runs from after the
  // first space to the next one, and its query starts at its first "?".
  const std::size_t methodEnd = requestLine.find(' ');
  if (methodEnd == std::string_view::npos) return std::string(requestLine);
  std::size_t end = requestLine.find(' ', methodEnd + 1);
  if (end == std::string_view::npos) end = requestLine.size();
  const std::size_t query = requestLine.substr(0, end).find('?', methodEnd + 1);
  if (query == std::string_view::npos) return std::string(requestLine);

  std::string out(requestLine.substr(0, query + 1));
  std::size_t pos = query + 1;
  while (pos <= end) {
    std::size_t next = requestLine.find('&', pos);
    if (next == std::string_view::npos || next > end) next = end;
    const std::string_view param = requestLine.substr(pos, next - pos);
    const std::size_t eq = param.find('=');
    // The parser decodes the name before matching it, so "us%5Fpassword" is that parameter too.
    if (eq != std::string_view::npos &&
        IsPasswordParameter(UrlUnescapeQuiet(param.substr(0, eq)))) {
      out += param.substr(0, eq + 1);
    } else {
      out += param;
    }
    if (next == end) break;
    out += '&';
    pos = next + 1;
  }
  out += requestLine.substr(end);
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(text, out);
  return out;
}

void LogAccess(std::string_view address, std::string_view login, std::string_view requestLine,
               int status, std::size_t bytes) {
  std::scoped_lock lock(gLogLock);
  if (!gAccessLog.Enabled()) return;
  const std::tm local = LocalNow();
  const std::string name = gAccessLog.NameFor(local);
  if (name.empty()) return;
  if (gAccessLog.Rotate(name) && !gAccessLog.file) {
    LogMessage("log warning - unable to open %s for writing\n", name.c_str());
  }
  if (!gAccessLog.file) return;

  char stamp[64];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S", &local);

  std::string line;
  line.reserve(128 + requestLine.size());
  AppendEscaped(address, line);
  line += " - ";
  if (login.empty()) {
    line += "- ";
  } else {
    AppendEscaped(login, line);
    line += ' ';
  }
  line += '[';
  line.append(stamp, n);
  line += ' ';
  line += ZoneOffsetText();
  line += "] \"";
  AppendEscaped(RedactPasswords(requestLine), line);
  line += "\" ";
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(bytes);
  line += '\n';
  gAccessLog.Write(line);
}
