#include "util/globals.h"

#include <chrono>

// Set from the configuration by ReadProcessSettings (config/process_settings.h); their defaults
// live in the table of defaults only.
std::atomic<bool> gbDebug{false};
int giMaxConns = 0;
int giMaxRecvSize = 0;
int giFlushInterval = 0;
int giRecvBuffer = 0;
int giSendBuffer = 0;
std::string gstrStyleSheet;
std::string gstrCharSet;
std::string gstrRealm;
std::mt19937 gRandom;

namespace {
std::atomic<int64_t> gStartTime{0};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void StartUptimeClock() { gStartTime = NowSeconds(); }

uint32_t GetUptime() {
  const int64_t elapsed = NowSeconds() - gStartTime.load();
  return elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
}
