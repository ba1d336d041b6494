// The service commands on Linux: the tracker as a systemd unit. "-i" writes a unit file that runs
// this program with "-s" and enables it, "-u" disables and removes it, "-start" and "-stop" ask
// systemd. "Installed" means the unit file exists. Every request to systemd runs systemctl as a
// child process with an argument vector (never through a shell); its exit status is the error
// code the commands print.
//
// Threads: the commands run on the main thread before anything else exists; they fork, so they
// must not run once other threads are started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything the commands need, gathered by the caller: they read neither the configuration nor
// the environment themselves.
struct ServiceSettings {
  std::string name;              // kesp_service_name: the unit's description and file name
  std::string unitDir;           // where the unit file goes, without a trailing "/"
  std::string systemctl;         // the program asked, found on PATH when it has no "/"
  std::string executable;        // absolute path of this program, as the unit runs it
  std::string workingDirectory;  // absolute: the program's own directory
  // vorb_service_notify: a Type=notify unit, so that systemd counts the service started only once
  // it serves (READY=1) and reloads it with the hang-up signal.
  bool notify = false;
};

// The directory and the program used when the environment names none.
inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kDefaultSystemctl = "systemctl";

// The name as systemd-escape writes it: "/" becomes "-", a leading "." and every byte other than
// letters, digits, ":", "_" and "." become "\xNN" (lower-case hex). "VORB Service" gives
// "VORB\x20Service".
std::string SystemdEscape(std::string_view name);

// "VORB\x20Service.service"; nullopt when the name is empty or too long for a unit name.
std::optional<std::string> UnitName(std::string_view serviceName);

// The unit file's text; nullopt when the executable is not an absolute path or the working
// directory cannot be written in a unit file (not absolute, a control byte, or a trailing "\"
// that the unit parser would take for a continued line).
std::optional<std::string> UnitFileText(const ServiceSettings& settings);

// Runs program with args (program itself is argument 0) and waits for it. 0 on success, else its
// exit status, 128 + the signal that ended it, or the errno of a fork or exec that failed.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

bool ServiceInstalled(const ServiceSettings& settings);
// Each returns 0 on success or the error code to report; they print nothing.
int ServiceInstall(const ServiceSettings& settings);
int ServiceUninstall(const ServiceSettings& settings);
int ServiceStart(const ServiceSettings& settings);
int ServiceStop(const ServiceSettings& settings);

// "-i", "-u", "-start" or "-stop" (lower case): prints the command's console texts to stdout and
// returns the process exit code, 0 whatever the outcome.
int ServiceCommand(std::string_view command, const ServiceSettings& settings);
