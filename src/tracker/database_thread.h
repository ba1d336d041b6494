// CDatabaseThread: the one thread that runs the tracker's statements, so that the main thread
// never waits for the database server. The main thread hands it work and returns at once; what
// the statements read comes back as values that the main thread takes in a later pass
// (TakeResults) and installs.
//
// Writes (announces recorded in "dstate" and "completed") are queued in order and run as batched
// statements: many rows per statement, flushed when a batch is full or a few milliseconds after
// the first row waited, whichever comes first. Rows keep their order: a run of REPLACEs is
// written before the DELETE of a "stopped" that followed it, so a stop never overtakes the start
// it follows. Every other job (expiry, the statistics export, the reads of "allowed" and
// "torrents") runs in its place among the writes, after every write queued before it; a read of
// a torrent's peers runs after every write queued before it was asked for.
//
// While the connection is lost (or the server does not answer) the writes wait in the queue and
// are tried again, and the queue is bounded: when it is full the oldest write is dropped, with
// one log line, and nothing blocks. A statement that fails for any other reason is logged once
// per kind of failure per minute and its rows are dropped, never retried. Reads that fail are
// reported as failed; the main thread keeps what it had.
//
// Owned by the tracker. Every public member but the constructor and destructor is for the main
// thread (or a test's thread acting as it); the statements run on the thread this starts, which
// touches nothing but this object and the thread-safe database and logging helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tracker/peer_list_cache.h"

// One announce as "dstate" records it. Hashes and peer ids are always 20 bytes here.
struct DStateWrite {
  enum class Kind : uint8_t { kAnnounce, kCompleted, kStopped };
  uint64_t seq = 0;  // set by QueueWrite
  char hash[20] = {};
  char peerId[20] = {};
  // The effective address, whole: the row keeps its first 15 bytes, a stop matches it whole.
  std::string ip;
  Kind kind = Kind::kAnnounce;
  int32_t port = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
};

// One torrent's counts for the statistics export from memory.
struct StatsRow {
  std::string hash;
  int64_t seeders = 0;
  int64_t leechers = 0;
  int64_t completed = 0;
};

// The exported statistics as "torrents" holds them (NULL read as 0), by hash.
struct ExportedCounts {
  int64_t seeders = 0;
  int64_t leechers = 0;
  int64_t completed = 0;
};
using ExportedTable = std::map<std::string, ExportedCounts, std::less<>>;

// What the statements read, handed to the main thread.
struct DStateRead {
  std::string hash;
  uint64_t requestSeq = 0;  // the rows hold every write up to this sequence number
  bool ok = false;
  std::vector<CachedPeer> peers;
};
struct AllowedRead {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> rows;  // bhash, bname
};
struct TorrentsRead {
  bool ok = false;
  std::shared_ptr<const ExportedTable> table;
};
struct DatabaseResults {
  std::vector<DStateRead> dstate;
  std::optional<AllowedRead> allowed;    // the latest, when one finished
  std::optional<TorrentsRead> torrents;  // the latest, when one finished
  bool IsEmpty() const { return dstate.empty() && !allowed && !torrents; }
};

class CDatabaseThread {
 public:
  // Each tunable with the failure it prevents.
  struct Limits {
    // Rows per write statement: a few hundred rows make one round trip and one commit where
    // one statement a row would hold the server to some thousands of announces a second;
    // about 130 bytes a row keeps a statement far below the server's packet limit.
    std::size_t batchRows = 500;
    // Rows taken into one statement when more are waiting, as when the server falls behind:
    // each statement is a commit, and a commit's flush to disk, not the rows, then sets the
    // pace. About 650 KB a statement.
    std::size_t maxBatchRows = 5000;
    // How long the first row of a batch waits for more: a lone announce reaches the table
    // within a few milliseconds.
    std::chrono::milliseconds flushDelay{3};
    // Writes held while the database is away: some 110 bytes each, so about 55 MB at most; a
    // minute and more of a busy tracker's announces. Beyond it the oldest are dropped rather
    // than memory growing without bound.
    std::size_t queueLimit = 500000;
    // Torrents per read of "dstate": one round trip for many refreshed copies.
    std::size_t readBatch = 64;
    // Reads of "dstate" waiting: a flood of new torrents asks for one each, faster than a slow
    // server answers. Beyond this the oldest request is answered as failed at once (its copy is
    // read again a second later if still asked for).
    std::size_t readLimit = 100000;
    // Rows taken from one torrent's read, and from a read of "allowed" or "torrents": what the
    // database returns must not grow the tracker's memory without bound.
    std::size_t maxPeersPerTorrent = 100000;
    std::size_t maxTableRows = 4000000;
    // Bytes of an address a "dstate" row holds: a dotted IPv4 address, or with vorb_ipv6 any
    // IPv6 text (the widened column of sql/ipv6.sql). Longer ones are cut to it.
    std::size_t rowIpSize = 15;
    // Rows per statement of the statistics export: about 70 bytes each, so some 350 KB a
    // statement, where one statement for every torrent passes the server's default 16 MB
    // packet limit at about 250,000 torrents.
    std::size_t statsBatchRows = 5000;
    // Pause before a write that found no connection is tried again. The connection itself is
    // tried again at most every few seconds (db/mysql.h).
    std::chrono::milliseconds retryDelay{200};
  };

  explicit CDatabaseThread(Limits limits);
  CDatabaseThread() : CDatabaseThread(Limits{}) {}
  // Runs what is queued while the connection holds, drops the rest (logged), ends the thread.
  ~CDatabaseThread();
  CDatabaseThread(const CDatabaseThread&) = delete;
  CDatabaseThread& operator=(const CDatabaseThread&) = delete;

  // Queues one write and returns its sequence number (1, 2, ...).
  uint64_t QueueWrite(DStateWrite write);
  // The sequence number of the last write queued (0 before the first).
  uint64_t LastSeq() const;
  // Asks for the torrent's rows of "dstate"; the answer (a DStateRead) holds every write queued
  // so far. Returns the request's sequence number, LastSeq() now.
  uint64_t RequestPeers(std::string hash);

  // The jobs below are queued at most once at a time: false, and nothing queued, while one of
  // the same kind is still waiting or running.
  // "DELETE FROM dstate WHERE btime<NOW()-INTERVAL seconds SECOND".
  bool QueueExpire(int32_t seconds);
  // The statistics export: statements that run in order, or rows written as batched INSERTs
  // into "torrents" (after "TRUNCATE TABLE torrents" unless inPlace, which updates rows in
  // place with ON DUPLICATE KEY UPDATE).
  bool QueueStatements(std::vector<std::string> statements);
  bool QueueStatsRows(std::vector<StatsRow> rows, bool inPlace);
  bool StatsBusy() const;
  // "SELECT bhash,bname FROM allowed" and "SELECT bseeders,bleechers,bcompleted,bhash FROM
  // torrents", answered as an AllowedRead and a TorrentsRead.
  bool QueueAllowedRead();
  bool QueueTorrentsRead();

  // What finished since the last call.
  DatabaseResults TakeResults();
  // Waits until nothing is queued or running, at most limit; false when that ran out.
  bool Idle(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::size_t QueuedWrites() const;
  uint64_t DroppedWrites() const;

 private:
  enum class JobKind : uint8_t { kExpire, kStatements, kStatsRows, kReadAllowed, kReadTorrents };
  static constexpr std::size_t kJobKinds = 5;
  struct Job {
    explicit Job(JobKind k) : kind(k) {}
    JobKind kind;
    uint64_t after = 0;  // runs once every write up to this sequence number is done
    int32_t seconds = 0;
    std::vector<std::string> statements;
    std::vector<StatsRow> rows;
    bool inPlace = false;
  };
  struct PeersRequest {
    uint64_t after;
    std::string hash;
  };
  enum class Outcome { kDone, kFailed, kLost };

  bool QueueJob(Job job);
  void Run();
  // Under the lock: every write up to this sequence number is done (run or dropped).
  uint64_t FinishedThroughLocked() const;
  void DropOldestLocked();
  // Outside the lock: the batch's statements, in order.
  Outcome RunWrites(const std::vector<DStateWrite>& batch);
  Outcome RunJob(Job& job);
  void RunReads(const std::vector<PeersRequest>& requests);
  // A statement whose failure drops its rows: logged once per kind per minute.
  Outcome Execute(const std::string& statement, const char* kind, std::size_t rows);

  const Limits m_limits;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<DStateWrite> m_writes;  // guarded by m_lock, oldest first
  std::deque<Job> m_jobs;            // guarded by m_lock
  std::deque<PeersRequest> m_reads;  // guarded by m_lock
  uint64_t m_lastSeq = 0;            // guarded by m_lock
  // The first sequence number of the batch being written, 0 when none is.
  uint64_t m_flightFirst = 0;      // guarded by m_lock
  bool m_busy = false;             // guarded by m_lock: a job or read is running
  bool m_pending[kJobKinds] = {};  // guarded by m_lock
  bool m_sleeping = false;         // guarded by m_lock: the thread waits for work
  bool m_stop = false;             // guarded by m_lock
  bool m_fullLogged = false;       // guarded by m_lock
  uint64_t m_dropped = 0;          // guarded by m_lock
  DatabaseResults m_results;       // guarded by m_lock
  std::condition_variable m_idle;  // signalled when work finishes

  // The thread's own: when each kind of failure was last logged.
  std::map<std::string, std::chrono::steady_clock::time_point> m_lastFailureLog;

  std::thread m_thread;
};
