// Process-wide settings read once at start-up (before any other thread exists) and only read
// afterwards. They live at the bottom of the tree because every subsystem consults them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<bool> gbDebug;   // vorb_debug: enables the debug-only log lines
extern int giMaxConns;              // vorb_max_conns: most connections open at once
extern int giMaxRecvSize;           // vorb_max_recv_size: largest request buffer in bytes
extern int giFlushInterval;         // vorb_flush_interval: log lines between flushes, at least 1
extern int giRecvBuffer;            // xvorb_so_recbuf * 1024: listening socket receive buffer
extern int giSendBuffer;            // xvorb_so_sndbuf * 1024: listening socket send buffer
extern std::string gstrStyleSheet;  // vorb_style_sheet
extern std::string gstrCharSet;     // vorb_charset
extern std::string gstrRealm;       // vorb_realm

// Records the start time; GetUptime counts from here.
void StartUptimeClock();
// Whole seconds since StartUptimeClock: the clock of every timer.
uint32_t GetUptime();

// The pseudo-random generator of the whole process (peer list shuffles), seeded from the clock
// at start-up. Main thread only.
#include <random>
extern std::mt19937 gRandom;
