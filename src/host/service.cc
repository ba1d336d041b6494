#include "host/service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// systemd refuses unit names longer than this, suffix included.
constexpr std::size_t kUnitNameMax = 255;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A unit file expands "%" specifiers in every value we write.
std::string DoublePercent(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The description is free text: control bytes could end its line and a trailing "\" would
// continue it onto the next, so both go.
std::string DescriptionText(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (!IsControl(static_cast<unsigned char>(c))) out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return DoublePercent(out);
}

// One word of a command line, quoted as the unit parser unquotes it: C escapes inside double
// quotes, "$$" for a literal "$" (it would start a variable), "%%" for a "%".
std::string QuotedWord(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (IsControl(byte)) {
      AppendHex(out, byte);
    } else if (c == '$' || c == '%') {
      out += c;
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string UnitPath(const ServiceSettings& settings, const std::string& unit) {
  return settings.unitDir + "/" + unit;
}

// A failed call has already been reported to the terminal by systemctl itself.
int Systemctl(const ServiceSettings& settings, std::vector<std::string> args) {
  args.insert(args.begin(), settings.systemctl);
  return RunProgram(settings.systemctl, args);
}

}  // namespace

std::string SystemdEscape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || (c == '.' && i > 0);
    if (c == '/') {
      out += '-';
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      AppendHex(out, c);
    }
  }
  return out;
}

std::optional<std::string> UnitName(std::string_view serviceName) {
  std::string unit = SystemdEscape(serviceName);
  if (unit.empty()) return std::nullopt;
  unit += ".service";
  if (unit.size() > kUnitNameMax) return std::nullopt;
  return unit;
}

std::optional<std::string> UnitFileText(const ServiceSettings& settings) {
  const std::string& dir = settings.workingDirectory;
  // The directory is taken as it stands, unquoted, up to the end of its line.
  for (const char c : dir) {
    if (IsControl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (dir.empty() || dir.front() != '/' || dir.back() == '\\') return std::nullopt;
  // systemd runs only absolute paths; an empty one means the program could not find itself.
  if (!settings.executable.starts_with('/')) return std::nullopt;

  std::string text = "[Unit]\nDescription=" + DescriptionText(settings.name) + "\n";
  text += "After=network.target\n\n";
  text += settings.notify ? "[Service]\nType=notify\nExecReload=/bin/kill -HUP $MAINPID\n"
                          : "[Service]\nType=simple\n";
  text += "ExecStart=" + QuotedWord(settings.executable) + " -s\n";
  text += "WorkingDirectory=" + DoublePercent(dir) + "\n";
  // A failed start (the database not up yet at boot) is retried; without a pause systemd's
  // default start limit gives up after half a second of attempts.
  text += "Restart=on-failure\nRestartSec=5\n\n";
  text += "[Install]\nWantedBy=multi-user.target\n";
  return text;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // Built before the fork: the child only calls exec, write and _exit.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  // What this process printed must come before what the child prints.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    ::execvp(program.c_str(), argv.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(writeEnd.Get(), &error, sizeof error);
    ::_exit(127);
  }
  writeEnd.Reset();

  int execError = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.Get(), &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return errno;

  if (got == static_cast<ssize_t>(sizeof execError)) return execError;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return EIO;
}

bool ServiceInstalled(const ServiceSettings& settings) {
  const std::optional<std::string> unit = UnitName(settings.name);
  if (!unit) return false;
  struct stat st {};
  return ::lstat(UnitPath(settings, *unit).c_str(), &st) == 0;
}

int ServiceInstall(const ServiceSettings& settings) {
  const std::optional<std::string> unit = UnitName(settings.name);
  if (!unit) return EINVAL;
  const std::optional<std::string> text = UnitFileText(settings);
  if (!text) return EINVAL;
  const std::string path = UnitPath(settings, *unit);

  errno = 0;
  if (!WriteFileAtomically(path, *text)) return errno != 0 ? errno : EIO;
  // enable links the unit into multi-user.target and reloads systemd's configuration.
  const int error = Systemctl(settings, {"enable", *unit});
  if (error != 0) {
    // Nothing half-installed stays behind: without the enable, the file is all there is.
    ::unlink(path.c_str());
    return error;
  }
  LogMessage("service - installed %s as %s\n", settings.name.c_str(), path.c_str());
  return 0;
}

int ServiceUninstall(const ServiceSettings& settings) {
  const std::optional<std::string> unit = UnitName(settings.name);
  if (!unit) return EINVAL;
  const std::string path = UnitPath(settings, *unit);

  int error = Systemctl(settings, {"disable", *unit});
  if (error == 0 && ::unlink(path.c_str()) != 0) error = errno;
  if (error != 0) {
    LogMessage("service error - unable to uninstall %s (error %d)\n", settings.name.c_str(), error);
    return error;
  }
  // The file is gone, so the service is uninstalled; a failed reload only means systemd forgets
  // the unit at its next one.
  if (Systemctl(settings, {"daemon-reload"}) != 0) {
    LogMessage("service warning - systemd not reloaded after removing %s\n", path.c_str());
  }
  LogMessage("service - uninstalled %s\n", settings.name.c_str());
  return 0;
}

int ServiceStart(const ServiceSettings& settings) {
  const std::optional<std::string> unit = UnitName(settings.name);
  return unit ? Systemctl(settings, {"start", *unit}) : EINVAL;
}

int ServiceStop(const ServiceSettings& settings) {
  const std::optional<std::string> unit = UnitName(settings.name);
  return unit ? Systemctl(settings, {"stop", *unit}) : EINVAL;
}

int ServiceCommand(std::string_view command, const ServiceSettings& settings) {
  const bool installed = ServiceInstalled(settings);
  if (command == "-i") {
    if (installed) {
      std::printf("VORB Service is already installed!\n");
    } else if (const int error = ServiceInstall(settings); error != 0) {
      std::printf("VORB Service failed to install (error %d).\n", error);
    } else {
      std::printf("VORB Service installed.\n");
    }
  } else if (!installed) {
    std::printf("VORB Service is not installed!\n");
  } else if (command == "-u") {
    if (const int error = ServiceUninstall(settings); error != 0) {
      std::printf("VORB Service failed to uninstall (error %d).\n", error);
    } else {
      std::printf("VORB Service uninstalled.\n");
    }
  } else if (command == "-start") {
    std::printf("Starting VORB Service.\n");
    if (const int error = ServiceStart(settings); error != 0) {
      std::printf("VORB Service failed to start (error %d).\n", error);
    }
  } else if (command == "-stop") {
    std::printf("Stopping VORB Service.\n");
    if (const int error = ServiceStop(settings); error != 0) {
      std::printf("VORB Service failed to stop (error %d).\n", error);
    }
  }
  std::fflush(stdout);
  return 0;
}
