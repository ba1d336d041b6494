// The tracker's counters for the metrics listener (metrics_server.h): every figure is kept as the
// event happens, so that a scrape reads a few hundred numbers and never walks a table.
//
// Threads. Any thread may count. Counters that busy threads bump (announces, scrapes, bytes,
// connections, statements) live in a block of the calling thread's own, written with plain
// relaxed stores, so that no two threads ever write the same cache line; RenderMetrics adds the
// blocks up (a thread that ends leaves its counts behind). Gauges are single relaxed atomics with
// one writer each (the peer table's totals by the main thread, the state-file save time by
// whichever thread wrote the file); the periodic task times are added atomically. A scrape may see
// one counter a moment ahead of another; each counter on its own only ever grows.
//
// This layer sits under the HTTP, database and tracker layers that count, so it depends on the
// bottom helpers (util) alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// How a tracker request came in.
enum class Transport { kHttp, kUdp };

// One announce answered. failure is the failure text sent back, empty for a peer list; each
// failure text of the tracker protocol is a label value of its own, anything else counts as
// "other". "Listen port N is blacklisted ..." counts under one label whatever N is.
void CountAnnounce(Transport transport, std::string_view failure);
// One scrape answered. failure as for CountAnnounce; a scrape refused because scraping is off
// over HTTP counts as "403 Forbidden".
void CountScrape(Transport transport, std::string_view failure);

// Connections of the HTTP listener. Opened and closed pair up over a connection's life: the
// difference is the open-connections gauge.
void CountConnectionOpened();
void CountConnectionClosed();
// Why the listener turned a connection away or closed it on its own.
enum class Refusal {
  kLimit,        // closed to make room for a newcomer at vorb_max_conns
  kIdle,         // no request came within socket_timeout (kept-alive connections included)
  kTimeout,      // a request or answer under way ran out of time
  kMalformed,    // its request could not be parsed
  kTooLarge,     // its request passed vorb_max_recv_size
  kAcceptError,  // accept failed
};
void CountConnectionRefused(Refusal reason);

// Bytes read from and written to the network by the tracker's listeners.
void AddBytesIn(uint64_t bytes);
void AddBytesOut(uint64_t bytes);

// One database statement run, and whether it failed.
void CountStatement(bool failed);

// The peer table's totals, published by the table's own bookkeeping whenever they change (main
// thread).
void SetPeerTotals(int64_t torrents, int64_t peers, int64_t seeders);

// The periodic tasks of the tracker. A task that runs in slices over several passes adds each
// slice's time with AddTaskTime and ends its run with FinishTaskRun; a task done in one go uses
// TaskTimer.
enum class Task {
  kParseAllowed,
  kRefreshAllowed,
  kRefreshStats,
  kSaveDFile,   // the main thread's part: copying the peers
  kWriteDFile,  // the writer thread's part: encoding and writing the file
  kRefreshStatic,
  kExpire,
  kDumpXml,
  kLinkAnnounces,
  kDumpRss,
  kCount
};
void AddTaskTime(Task task, int64_t nanoseconds);
void FinishTaskRun(Task task);
// Times its own scope and ends the task's run with it.
class TaskTimer {
 public:
  explicit TaskTimer(Task task);
  ~TaskTimer();
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;

 private:
  Task m_task;
  int64_t m_startNs;
};

// The dfile has just been written whole (writer thread).
void NoteStateSaved();

// The tracker link: how many links are up now (a secondary has at most one, a primary one per
// connected secondary), and whether this tracker takes part in a link at all.
void SetLinkState(bool configured, int64_t connected);

// Monotonic nanoseconds, the clock of the task times and the save age.
int64_t NowNs();

// The whole exposition in the Prometheus text format (version 0.0.4). Any thread.
std::string RenderMetrics();

// For tests: the label value a failure text counts under.
std::string_view OutcomeLabel(std::string_view failure);

}  // namespace metrics
