// Entry point: the working directory, the optional command-line argument, then the tracker.

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/defaults.h"
#include "host/run_tracker.h"
#include "host/service.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// Relative names (configuration, logs, state files) resolve next to the program.
void EnterProgramDirectory(const char* argv0) {
  const std::string_view path(argv0 ? argv0 : "");
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  const std::string dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  if (chdir(dir.c_str()) != 0) std::perror(dir.c_str());
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The program as the unit runs it: through the name it was started by (which may be a link, so
// that its directory stays the one the configuration lives in), made absolute. A bare name was
// found on PATH; then the file itself is all there is to go by.
std::string ProgramPath(const char* argv0) {
  const std::string_view path(argv0 ? argv0 : "");
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string dir = CurrentDirectory();
    return (dir == "/" ? "" : dir) + "/" + std::string(path.substr(slash + 1));
  }
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string EnvironmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

ServiceSettings ReadServiceSettings(const char* argv0) {
  ServiceSettings settings;
  settings.name = ConfigGetString("kesp_service_name");
  settings.unitDir = EnvironmentOr("VORB_SYSTEMD_UNIT_DIR", kDefaultUnitDir);
  while (settings.unitDir.size() > 1 && settings.unitDir.back() == '/') settings.unitDir.pop_back();
  settings.systemctl = EnvironmentOr("VORB_SYSTEMCTL", kDefaultSystemctl);
  settings.executable = ProgramPath(argv0);
  settings.notify = ConfigGetInt("vorb_service_notify") != 0;
  const std::size_t slash = settings.executable.rfind('/');
  settings.workingDirectory =
      slash == 0 || slash == std::string::npos ? "/" : settings.executable.substr(0, slash);
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  EnterProgramDirectory(argv[0]);
  if (argc < 2) {
    InstallSignalHandlers(false);
    return RunTracker();
  }

  ConfigRead("vorb.cfg");
  ConfigWrite("vorb.cfg");
  const std::string name = ConfigGetString("kesp_service_name");
  std::printf("Service name %s\n", name.c_str());
  std::fflush(stdout);

  const std::string command = LowerCase(argv[1]);
  if (command == "-i" || command == "-u" || command == "-start" || command == "-stop") {
    return ServiceCommand(command, ReadServiceSettings(argv[0]));
  }
  if (command == "-s") {
    // In the foreground, stopped like a service: the result tells a failed start apart, so that
    // systemd's Restart=on-failure sees it.
    LogMessage("service - %s starting under the service manager\n", name.c_str());
    InstallSignalHandlers(true);
    const int result = RunTracker();
    LogMessage("service - %s ending (exit code %d)\n", name.c_str(), result);
    return result;
  }
  InstallSignalHandlers(false);
  return RunTracker();
}
