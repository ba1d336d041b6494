/*
 * Copies logging, connection and page settings from the configuration store into the logger and
 * process globals, so a later change to the store shows there only after another call.
 */
#include "config/process_settings.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "config/defaults.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

// Buffer sizes are configured in kilobytes; a huge value must not overflow the byte count.
int KilobytesToBytes(int32_t kilobytes) {
  const int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
  return static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
}

}  // namespace

// Needs a loaded store; before ConfigSetDefaults, an absent vorb_debug reads as 1, not the written
// default 0.
void ReadProcessSettings() {
  LogConfigure(
      {ConfigGetString("vorb_error_log_dir"), ConfigGetString("vorb_error_log_file_pattern"),
       ConfigGetString("vorb_access_log_dir"), ConfigGetString("vorb_access_log_file_pattern")});
  // Zero or a negative number can still be stored if defaults were not filled in.
  giFlushInterval = std::max(1, ConfigGetInt("vorb_flush_interval"));
  gbDebug = ConfigGetInt("vorb_debug") != 0;
  giMaxConns = ConfigGetInt("vorb_max_conns");
  giMaxRecvSize = ConfigGetInt("vorb_max_recv_size");
  gstrStyleSheet = ConfigGetString("vorb_style_sheet");
  gstrCharSet = ConfigGetString("vorb_charset");
  gstrRealm = ConfigGetString("vorb_realm");
  // Defaults never write this key, so when absent it gives 128 * 1024 = 131072 bytes.
  giRecvBuffer = KilobytesToBytes(ConfigGetInt("xvorb_so_recbuf"));
  giSendBuffer = KilobytesToBytes(ConfigGetInt("xvorb_so_sndbuf"));
}
