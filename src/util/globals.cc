#include "util/globals.h"

#include <chrono>

std::atomic<bool> gbDebug{false};
int giMaxConns = 64;
int giMaxRecvSize = 524288;
int giFlushInterval = 100;
int giRecvBuffer = 128 * 1024;
int giSendBuffer = 128 * 1024;
std::string gstrStyleSheet;
std::string gstrCharSet = "iso-8859-1";
std::string gstrRealm = "VORB";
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
