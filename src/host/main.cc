// Entry point: the working directory, the optional command-line argument, then the tracker.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/defaults.h"
#include "host/run_tracker.h"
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

// Service installation belongs to the platform's service manager; until that layer exists the
// service counts as not installed and every operation on it reports so.
bool ServiceInstalled() { return false; }

int ServiceCommand(const std::string& command) {
  if (command == "-i") {
    if (ServiceInstalled()) {
      std::printf("VORB Service is already installed!\n");
    } else {
      std::printf("VORB Service failed to install (error %d).\n", EOPNOTSUPP);
    }
  } else {
    std::printf("VORB Service is not installed!\n");
  }
  return 0;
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
  std::printf("Service name %s\n", ConfigGetString("kesp_service_name").c_str());
  std::fflush(stdout);

  const std::string command = LowerCase(argv[1]);
  if (command == "-i" || command == "-u" || command == "-start" || command == "-stop") {
    return ServiceCommand(command);
  }
  if (command == "-s") {
    // In the foreground, stopped like a service: the result tells a failed start apart.
    InstallSignalHandlers(true);
    return RunTracker();
  }
  InstallSignalHandlers(false);
  return RunTracker();
}
