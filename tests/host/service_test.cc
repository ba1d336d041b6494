/*
 * Checks unit-name escaping, unit file text, the service commands and the program runner, mostly
 * by comparing exact strings. The command tests use a temporary directory as the unit directory
 * and a small shell script in place of systemctl, so the host's own services stay untouched. The
 * script logs its arguments to one file and takes its exit status from another, which lets a test
 * force a failure and then read back what was asked of systemd. Whether a service counts as
 * installed follows from the unit file in that directory, so the order of commands within a test
 * matters.
 */
#include "host/service.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A slash becomes a dash, so a dash already in the name has to be escaped or "a/b" and "a-b" would
// give the same unit. A dot is escaped only at the start, and text outside ASCII is escaped byte
// by byte: the two bytes c3 bc give two escapes.
TEST(SystemdEscape, MatchesSystemdEscape) {
  // Each expected value is what systemd-escape printed for the input.
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"VORB Service", "VORB\\x20Service"},
      {"a/b", "a-b"},
      {"-lead", "\\x2dlead"},
      {".dot", "\\x2edot"},
      {"a.b", "a.b"},
      {"x:y_z09", "x:y_z09"},
      {"tab\tx", "tab\\x09x"},
      {"\xc3\xbc", "\\xc3\\xbc"},
      {"a-b", "a\\x2db"},
      {"a%b", "a\\x25b"},
      {"a\\b", "a\\x5cb"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SystemdEscape(c.in), c.out);
  }
}

TEST(SystemdEscape, UnitNameNeedsAName) {
  EXPECT_EQ(UnitName("VORB Service"), "VORB\\x20Service.service");
  EXPECT_EQ(UnitName(""), std::nullopt);
  // The suffix ".service" takes 8 characters, so 247 + 8 = 255 is the longest unit name accepted
  // and 248 is one too many.
  EXPECT_EQ(UnitName(std::string(247, 'a'))->size(), 255u);
  EXPECT_EQ(UnitName(std::string(248, 'a')), std::nullopt);
}

// Each line of a unit file has its own quoting rules. A percent sign starts a specifier and is
// doubled everywhere, while a dollar sign is doubled only in ExecStart, where systemd expands
// variables. The backslash that ends the name is dropped from Description, since at the end of a
// line it would join the next line to it.
TEST(UnitFile, RunsThisProgramWithSInItsDirectory) {
  ServiceSettings settings;
  settings.name = "VORB 100% \"up\"\\";
  settings.executable = "/opt/my $HOME/vorb\"\\%";
  settings.workingDirectory = "/opt/my $HOME/50%";
  EXPECT_EQ(UnitFileText(settings),
            "[Unit]\n"
            "Description=VORB 100%% \"up\"\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/my $$HOME/vorb\\\"\\\\%%\" -s\n"
            "WorkingDirectory=/opt/my $HOME/50%%\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Only two things differ from the plain form: the type, which makes systemd wait for the program
// to report that it is ready, and the added ExecReload line.
TEST(UnitFile, NotifyOptInWaitsForReadinessAndReloadsWithHangUp) {
  ServiceSettings settings;
  settings.name = "VORB Service";
  settings.executable = "/opt/vorb/vorb";
  settings.workingDirectory = "/opt/vorb";
  settings.notify = true;
  EXPECT_EQ(UnitFileText(settings),
            "[Unit]\n"
            "Description=VORB Service\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "ExecStart=\"/opt/vorb/vorb\" -s\n"
            "WorkingDirectory=/opt/vorb\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, RefusesWhatCannotStandInAUnitFile) {
  struct Case {
    std::string_view executable;
    std::string_view dir;
  };
  // A newline would start another line of the unit file and a final backslash would continue into
  // the next one. Both paths must also be absolute, which rules out empty ones. The name is valid
  // throughout, so the paths alone cause the refusal.
  const Case kCases[] = {
      {"/opt/vorb", "/a\nb"}, {"/opt/vorb", "/a\\"}, {"/opt/vorb", "relative"},
      {"/opt/vorb", ""},      {"", "/opt"},          {"vorb", "/opt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.executable) + " in " + std::string(c.dir));
    ServiceSettings settings;
    settings.name = "VORB Service";
    settings.executable = std::string(c.executable);
    settings.workingDirectory = std::string(c.dir);
    EXPECT_EQ(UnitFileText(settings), std::nullopt);
  }
}

// A directory for the unit file, and a stand-in systemctl that appends each argument vector to
// calls.txt (every argument in brackets) and exits with the status in status.txt (0 without).
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorb-service-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    std::filesystem::create_directory(m_dir + "/units");
    // Calling the script with "enable" and "x" appends the line "[enable][x]". The brackets show
    // where each argument begins and ends, so a name split at a space would be noticed.
    Write(m_dir + "/systemctl",
          "#!/bin/sh\n"
          "for a in \"$@\"; do printf '[%s]' \"$a\" >>'" +
              m_dir + "/calls.txt'; done\n" + "echo >>'" + m_dir + "/calls.txt'\n" + "[ -f '" +
              m_dir + "/status.txt' ] && exit \"$(cat '" + m_dir +
              "/status.txt')\"\n"
              "exit 0\n");
    ::chmod((m_dir + "/systemctl").c_str(), 0755);

    m_settings.name = "VORB Service";
    m_settings.unitDir = m_dir + "/units";
    m_settings.systemctl = m_dir + "/systemctl";
    m_settings.executable = "/opt/vorb/vorb";
    m_settings.workingDirectory = "/opt/vorb";
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  static void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next command runs.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A file that does not exist reads as an empty string, so empty calls mean that the script never
  // ran.
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string UnitPath() const { return m_dir + "/units/VORB\\x20Service.service"; }
  std::string Calls() const { return Read(m_dir + "/calls.txt"); }
  // The status stays in force for every later call in the same test.
  void FailWith(int status) const { Write(m_dir + "/status.txt", std::to_string(status)); }

  // The console text of one command: its printed lines without the stamped log lines.
  std::string Run(std::string_view command) const {
    CaptureStdout();
    // The command returns 0 even when systemctl fails; failures show only in the printed text.
    EXPECT_EQ(ServiceCommand(command, m_settings), 0);
    const std::string out = GetCapturedStdout();
    std::string printed;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      // The end includes the newline; a last line without one runs to the end of the output.
      end = end == std::string::npos ? out.size() : end + 1;
      if (out[start] != '[') printed += out.substr(start, end - start);
      start = end;
    }
    return printed;
  }

  std::string m_dir;
  ServiceSettings m_settings;
};

TEST_F(ServiceCommands, InstallWritesAndEnablesTheUnitThenUninstallRemovesIt) {
  EXPECT_EQ(Run("-i"), "VORB Service installed.\n");
  EXPECT_EQ(Read(UnitPath()), *UnitFileText(m_settings));
  EXPECT_EQ(Calls(), "[enable][VORB\\x20Service.service]\n");

  // The second install must stop before systemctl: the call log below holds a single enable.
  EXPECT_EQ(Run("-i"), "VORB Service is already installed!\n");
  EXPECT_EQ(Run("-start"), "Starting VORB Service.\n");
  EXPECT_EQ(Run("-stop"), "Stopping VORB Service.\n");
  EXPECT_EQ(Run("-u"), "VORB Service uninstalled.\n");
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  // The log is never cleared, so this is the whole history of the test, in order.
  EXPECT_EQ(Calls(),
            "[enable][VORB\\x20Service.service]\n"
            "[start][VORB\\x20Service.service]\n"
            "[stop][VORB\\x20Service.service]\n"
            "[disable][VORB\\x20Service.service]\n"
            "[daemon-reload]\n");
}

TEST_F(ServiceCommands, NotInstalledAsksSystemdNothing) {
  for (const std::string_view command : {"-u", "-start", "-stop"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command), "VORB Service is not installed!\n");
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(ServiceCommands, FailuresReportSystemctlsExitStatus) {
  FailWith(3);
  EXPECT_EQ(Run("-i"), "VORB Service failed to install (error 3).\n");
  // The unit file it wrote is gone again: not installed.
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_EQ(Run("-u"), "VORB Service is not installed!\n");

  // Any file at this path counts as an installed unit, whatever its content, which allows the
  // remaining commands to get as far as systemctl.
  Write(UnitPath(), "[Unit]\n");
  EXPECT_EQ(Run("-start"), "Starting VORB Service.\nVORB Service failed to start (error 3).\n");
  EXPECT_EQ(Run("-stop"), "Stopping VORB Service.\nVORB Service failed to stop (error 3).\n");
  EXPECT_EQ(Run("-u"), "VORB Service failed to uninstall (error 3).\n");
  // A service systemd could not disable stays installed.
  EXPECT_EQ(Read(UnitPath()), "[Unit]\n");
}

// The number in the message is an errno when a step cannot be carried out at all, and systemctl's
// exit status when it did run.
TEST_F(ServiceCommands, UnrunnableSystemctlAndUnwritableDirectoryReportErrno) {
  m_settings.systemctl = m_dir + "/no-such-systemctl";
  EXPECT_EQ(Run("-i"), "VORB Service failed to install (error " + std::to_string(ENOENT) + ").\n");
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));

  m_settings.unitDir = m_dir + "/no-such-dir";
  EXPECT_EQ(Run("-i"), "VORB Service failed to install (error " + std::to_string(ENOENT) + ").\n");
}

TEST(RunProgram, ExitStatusAndSignal) {
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "exit 0"}), 0);
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "exit 42"}), 42);
  // The shell kills itself with SIGTERM, number 15, and the result follows the shell convention of
  // 128 plus the signal, here 143.
  EXPECT_EQ(RunProgram("sh", {"sh", "-c", "kill -TERM $$"}), 128 + 15);
  EXPECT_EQ(RunProgram("/no/such/program", {"x"}), ENOENT);
}

}  // namespace
