#include "host/run_tracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

#include "config/config.h"
#include "config/defaults.h"
#include "db/mysql.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

// Set while the main loop runs; the signal handler asks it to stop through gKill.
std::atomic<bool> gRunning{false};
std::atomic<bool> gKill{false};

constexpr auto kPassInterval = std::chrono::milliseconds(100);

// Buffer sizes are configured in kilobytes; a huge value must not overflow the byte count.
int KilobytesToBytes(int32_t kilobytes) {
  const int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
  return static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
}

void ReadProcessSettings() {
  LogConfigure({ConfigGetString("vorb_error_log_dir", ""),
                ConfigGetString("vorb_error_log_file_pattern", "%Y-%m-%de.log"),
                ConfigGetString("vorb_access_log_dir", ""),
                ConfigGetString("vorb_access_log_file_pattern", "%Y-%m-%d.log")});
  giFlushInterval = std::max(1, ConfigGetInt("vorb_flush_interval", 100));
  gbDebug = ConfigGetInt("vorb_debug", 1) != 0;
  giMaxConns = ConfigGetInt("vorb_max_conns", 64);
  giMaxRecvSize = ConfigGetInt("vorb_max_recv_size", 524288);
  gstrStyleSheet = ConfigGetString("vorb_style_sheet", "");
  gstrCharSet = ConfigGetString("vorb_charset", "iso-8859-1");
  gstrRealm = ConfigGetString("vorb_realm", "VORB");
  giRecvBuffer = KilobytesToBytes(ConfigGetInt("xvorb_so_recbuf", 128));
  giSendBuffer = KilobytesToBytes(ConfigGetInt("xvorb_so_sndbuf", 128));
}

DatabaseSettings ReadDatabaseSettings() {
  DatabaseSettings settings;
  settings.host = ConfigGetString("mysql_host", "");
  settings.database = ConfigGetString("mysql_database", "vorb");
  settings.user = ConfigGetString("mysql_user", "");
  settings.password = ConfigGetString("mysql_password", "");
  settings.port = static_cast<unsigned>(std::max(0, ConfigGetInt("mysql_port", 0)));
  return settings;
}

}  // namespace

bool RequestShutdown() {
  if (!gRunning.load() || gKill.exchange(true)) return false;
  return true;
}

int RunTracker() {
  gRandom.seed(static_cast<uint32_t>(std::time(nullptr)));
  StartUptimeClock();

  ConfigRead("vorb.cfg");
  ConfigSetDefaults();
  ConfigWrite("vorb.cfg");
  ReadProcessSettings();

  if (!DatabaseConnect(ReadDatabaseSettings())) {
    LogClose();
    return 1;
  }

  gRunning = true;
  while (!gKill.load()) std::this_thread::sleep_for(kPassInterval);

  DatabaseClose();
  LogClose();
  return 0;
}
