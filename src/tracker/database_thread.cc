/*
 * Turns queued announces, jobs and peer reads into SQL on a single thread. Work is numbered or
 * stamped from m_lastSeq under m_lock, and Run picks the next piece by comparing the stamps with
 * FinishedThroughLocked, which is how a job or read sees the writes queued before it. Run lets go
 * of the lock while statements run and marks the gap with m_flightFirst or m_busy, so Idle still
 * counts work that has left its queue. Answers gather in m_results until TakeResults collects
 * them.
 */
#include "tracker/database_thread.h"

#include <algorithm>
#include <utility>

#include "db/mysql.h"
#include "util/log.h"
#include "util/number.h"

namespace {

using Clock = std::chrono::steady_clock;

// A statement that keeps failing the same way is logged at most this often.
constexpr auto kFailureLogEvery = std::chrono::minutes(1);

std::string Quoted(std::string_view text) { return "'" + EscapeSQL(text) + "'"; }

// The length comes from the array, not from a terminator, because a hash may hold zero bytes. The
// view points into the write and must not outlive it.
std::string_view HashOf(const DStateWrite& write) { return {write.hash, sizeof write.hash}; }
std::string_view PeerIdOf(const DStateWrite& write) { return {write.peerId, sizeof write.peerId}; }

// An integer as the server writes one: an optional sign and at most 19 digits.
bool IsInteger(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  // The sign is already off and does not count towards the 19: "-6881" passes, "-" and "" do not.
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// m_thread is the last member declared, so the queues, flags and lock exist before Run first
// touches them. A member declared after it would not.
CDatabaseThread::CDatabaseThread(Limits limits)
    : m_limits(limits), m_thread(&CDatabaseThread::Run, this) {}

CDatabaseThread::~CDatabaseThread() {
  {
    const std::scoped_lock lock(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

uint64_t CDatabaseThread::QueueWrite(DStateWrite write) {
  bool wake = false;
  bool logFull = false;
  uint64_t seq;
  {
    const std::scoped_lock lock(m_lock);
    // Numbered under the same lock as the push, so m_writes stays sorted by seq; the stamps and
    // FinishedThroughLocked depend on that.
    seq = write.seq = ++m_lastSeq;
    m_writes.push_back(std::move(write));
    // The new write is in before the test, so the oldest goes and not the newcomer. Rows of a
    // batch being written are not counted until Run puts them back.
    if (m_writes.size() > m_limits.queueLimit) {
      DropOldestLocked();
      logFull = !m_fullLogged;
      m_fullLogged = true;
    }
    // The thread is woken only when it sleeps for want of work or a batch has just filled: one
    // wake-up per announce would cost the main thread a system call each.
    wake = m_sleeping || m_writes.size() == m_limits.batchRows;
  }
  if (wake) m_changed.notify_all();
  if (logFull) {
    LogMessage("mysql warning - %zu database writes are waiting, dropping the oldest\n",
               m_limits.queueLimit);
  }
  return seq;
}

uint64_t CDatabaseThread::LastSeq() const {
  const std::scoped_lock lock(m_lock);
  return m_lastSeq;
}

uint64_t CDatabaseThread::RequestPeers(std::string hash) {
  bool wake;
  uint64_t seq;
  {
    const std::scoped_lock lock(m_lock);
    // Stamps never fall from one request to the next, so Run need only look at the front of
    // m_reads.
    seq = m_lastSeq;
    if (m_reads.size() >= m_limits.readLimit) {
      // ok stays false in this answer, so whoever waits for the torrent hears of a failure instead
      // of nothing.
      DStateRead dropped;
      dropped.hash = std::move(m_reads.front().hash);
      dropped.requestSeq = m_reads.front().after;
      m_results.dstate.push_back(std::move(dropped));
      m_reads.pop_front();
    }
    m_reads.push_back({seq, std::move(hash)});
    wake = m_sleeping;
  }
  if (wake) m_changed.notify_all();
  return seq;
}

bool CDatabaseThread::QueueJob(Job job) {
  bool wake;
  {
    const std::scoped_lock lock(m_lock);
    bool& pending = m_pending[static_cast<std::size_t>(job.kind)];
    if (pending) return false;
    pending = true;
    // Places the job behind every write numbered so far: queued after write 500, it gets 500 and
    // runs before 501.
    job.after = m_lastSeq;
    m_jobs.push_back(std::move(job));
    wake = m_sleeping;
  }
  if (wake) m_changed.notify_all();
  return true;
}

bool CDatabaseThread::QueueExpire(int32_t seconds) {
  Job job(JobKind::kExpire);
  job.seconds = seconds;
  return QueueJob(std::move(job));
}

bool CDatabaseThread::QueueStatements(std::vector<std::string> statements) {
  // QueueJob refuses only a job of the same kind, so this keeps the two kinds of export from being
  // queued together. The lock is released between the test and QueueJob, which works because only
  // the main thread queues jobs and Run can only clear a flag.
  if (StatsBusy()) return false;
  Job job(JobKind::kStatements);
  job.statements = std::move(statements);
  return QueueJob(std::move(job));
}

bool CDatabaseThread::QueueStatsRows(std::vector<StatsRow> rows, bool inPlace) {
  if (StatsBusy()) return false;
  Job job(JobKind::kStatsRows);
  job.rows = std::move(rows);
  job.inPlace = inPlace;
  return QueueJob(std::move(job));
}

bool CDatabaseThread::StatsBusy() const {
  const std::scoped_lock lock(m_lock);
  return m_pending[static_cast<std::size_t>(JobKind::kStatements)] ||
         m_pending[static_cast<std::size_t>(JobKind::kStatsRows)];
}

bool CDatabaseThread::QueueAllowedRead() { return QueueJob(Job(JobKind::kReadAllowed)); }

bool CDatabaseThread::QueueTorrentsRead() { return QueueJob(Job(JobKind::kReadTorrents)); }

DatabaseResults CDatabaseThread::TakeResults() {
  DatabaseResults taken;
  const std::scoped_lock lock(m_lock);
  std::swap(taken, m_results);
  return taken;
}

bool CDatabaseThread::Idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_lock);
  return m_idle.wait_for(lock, limit, [&] {
    // A batch being written has left m_writes, and a running job or read has left its queue;
    // m_flightFirst and m_busy stand for them. Answers are stored before m_busy is seen false, so
    // true also means TakeResults can have them.
    return m_writes.empty() && m_jobs.empty() && m_reads.empty() && m_flightFirst == 0 && !m_busy;
  });
}

std::size_t CDatabaseThread::QueuedWrites() const {
  const std::scoped_lock lock(m_lock);
  return m_writes.size();
}

uint64_t CDatabaseThread::DroppedWrites() const {
  const std::scoped_lock lock(m_lock);
  return m_dropped;
}

uint64_t CDatabaseThread::FinishedThroughLocked() const {
  // A batch in flight is older than anything still queued, so it decides first. With 501 to 900
  // being written the answer is 500; once they are done and 901 is waiting it is 900.
  if (m_flightFirst != 0) return m_flightFirst - 1;
  if (!m_writes.empty()) return m_writes.front().seq - 1;
  return m_lastSeq;
}

void CDatabaseThread::DropOldestLocked() {
  // The front moves on, so the dropped write counts as finished and a job or read stamped with its
  // number does not wait for ever.
  m_writes.pop_front();
  ++m_dropped;
}

void CDatabaseThread::Run() {
  std::unique_lock lock(m_lock);
  auto merge = [&](DatabaseResults& done) {
    for (DStateRead& read : done.dstate) m_results.dstate.push_back(std::move(read));
    if (done.allowed) m_results.allowed = std::move(done.allowed);
    if (done.torrents) m_results.torrents = std::move(done.torrents);
  };
  // Each pass does one piece of work and starts over: a due job first, then due reads, then a
  // batch of writes. m_stop ends the loop only after all three, so a stop drains the queues.
  for (;;) {
    // A job whose place among the writes has come.
    if (!m_jobs.empty() && m_jobs.front().after <= FinishedThroughLocked()) {
      Job job = std::move(m_jobs.front());
      const JobKind kind = job.kind;
      m_jobs.pop_front();
      m_busy = true;
      lock.unlock();
      DatabaseResults done;
      if (kind == JobKind::kReadAllowed || kind == JobKind::kReadTorrents) {
        const bool allowed = kind == JobKind::kReadAllowed;
        const char* statement = allowed
                                    ? "SELECT bhash,bname FROM allowed"
                                    : "SELECT bseeders,bleechers,bcompleted,bhash FROM torrents";
        const std::size_t columns = allowed ? 2 : 4;
        CMySQLQuery query(statement);
        AllowedRead allowedRows;
        auto table = std::make_shared<ExportedTable>();
        std::size_t rows = 0;
        // Ends at the first row without the expected number of fields; Failed is asked afterwards
        // to tell a failure from the end of the table.
        for (std::vector<std::string> row = query.NextRow(); row.size() == columns;
             row = query.NextRow()) {
          // Rows past the limit are still fetched and counted, though not stored, so that the
          // warning can give the full number.
          if (++rows > m_limits.maxTableRows) continue;
          if (allowed) {
            allowedRows.rows.emplace_back(std::move(row[0]), std::move(row[1]));
          } else {
            (*table)[row[3]] = {StringToInt64(row[0]), StringToInt64(row[1]),
                                StringToInt64(row[2])};
          }
        }
        if (rows > m_limits.maxTableRows) {
          LogMessage("mysql warning - %s holds %zu rows, only the first %zu are used\n",
                     allowed ? "allowed" : "torrents", rows, m_limits.maxTableRows);
        }
        if (allowed) {
          allowedRows.ok = !query.Failed();
          done.allowed = std::move(allowedRows);
        } else {
          done.torrents = TorrentsRead{!query.Failed(), std::move(table)};
        }
      } else {
        // The outcome is not used: a job cut short by a lost connection is not put back, and its
        // kind becomes free to be queued again.
        RunJob(job);
      }
      job = Job(kind);  // its rows are freed outside the lock
      lock.lock();
      m_busy = false;
      // Cleared in the same hold of the lock as the merge, so whoever finds the kind free again
      // cannot be ahead of its answer.
      m_pending[static_cast<std::size_t>(kind)] = false;
      merge(done);
      m_idle.notify_all();
      continue;
    }

    // Reads of torrents whose earlier writes are done.
    const uint64_t finished = FinishedThroughLocked();
    if (!m_reads.empty() && m_reads.front().after <= finished) {
      std::vector<PeersRequest> requests;
      while (!m_reads.empty() && m_reads.front().after <= finished &&
             requests.size() < m_limits.readBatch) {
        requests.push_back(std::move(m_reads.front()));
        m_reads.pop_front();
      }
      m_busy = true;
      lock.unlock();
      RunReads(requests);
      lock.lock();
      m_busy = false;
      m_idle.notify_all();
      continue;
    }

    if (!m_writes.empty()) {
      // A moment for a fuller batch, unless one is full already or the thread is stopping.
      if (m_writes.size() < m_limits.batchRows && !m_stop) {
        m_changed.wait_for(lock, m_limits.flushDelay,
                           [&] { return m_stop || m_writes.size() >= m_limits.batchRows; });
      }
      // The batch ends where the next job's place is, so that the job runs in its place.
      const uint64_t through = m_jobs.empty() ? m_lastSeq : m_jobs.front().after;
      std::vector<DStateWrite> batch;
      while (!m_writes.empty() && batch.size() < m_limits.maxBatchRows &&
             m_writes.front().seq <= through) {
        batch.push_back(std::move(m_writes.front()));
        m_writes.pop_front();
      }
      // During the wait the queue may have overflowed and dropped every write up to the job's
      // stamp. Nothing is then left to write ahead of the job, and the next pass runs it.
      if (batch.empty()) continue;
      // Set before the lock goes, or Idle could find m_writes empty and report everything done
      // while these rows are still on their way.
      m_flightFirst = batch.front().seq;
      lock.unlock();
      const Outcome outcome = RunWrites(batch);
      lock.lock();
      m_flightFirst = 0;
      if (outcome == Outcome::kLost) {
        if (m_stop) {
          // Shutting down without a connection: nothing will take these rows.
          const std::size_t lost = batch.size() + m_writes.size();
          m_dropped += lost;
          // With the queue empty FinishedThroughLocked returns m_lastSeq, so the jobs and reads
          // left become due and the loop can reach its return.
          m_writes.clear();
          lock.unlock();
          LogMessage("mysql warning - %zu database writes dropped at shutdown\n", lost);
          lock.lock();
        } else {
          // Back at the front, in order, to be tried again; the oldest go first when full.
          for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            // Walking the batch backwards restores its order: pushing 3, 2, 1 to the front gives
            // 1, 2, 3. The numbers are unchanged, so waiting stamps still hold.
            m_writes.push_front(std::move(*it));
          }
          while (m_writes.size() > m_limits.queueLimit) DropOldestLocked();
          m_idle.notify_all();
          // Only a stop ends this pause early; new writes just join the queue.
          m_changed.wait_for(lock, m_limits.retryDelay, [&] { return m_stop; });
          continue;
        }
      } else if (m_writes.empty()) {
        // One warning covers a whole spell of overflow: the flag falls when a batch leaves the
        // queue empty, not as soon as there is room again.
        m_fullLogged = false;
      }
      m_idle.notify_all();
      continue;
    }

    if (m_stop) return;
    // The queues were found empty under this same hold of the lock, so work added later sees the
    // flag and notifies.
    m_sleeping = true;
    m_changed.wait(
        lock, [&] { return m_stop || !m_writes.empty() || !m_jobs.empty() || !m_reads.empty(); });
    m_sleeping = false;
  }
}

CDatabaseThread::Outcome CDatabaseThread::Execute(const std::string& statement, const char* kind,
                                                  std::size_t rows) {
  CMySQLQuery query(statement);
  if (!query.Failed()) return Outcome::kDone;
  // Passed on without a log line, since the caller decides whether the rows are tried again.
  if (query.Lost()) return Outcome::kLost;
  const Clock::time_point now = Clock::now();
  // The server's text is part of the key, so a new error of the same kind is logged at once and
  // only an exact repeat waits out the minute.
  const std::string key = std::string(kind) + '\n' + query.Error();
  auto [it, fresh] = m_lastFailureLog.try_emplace(key, now);
  if (fresh || now - it->second >= kFailureLogEvery) {
    it->second = now;
    LogMessage("mysql warning - %s failed, %zu rows dropped (%s)\n", kind, rows,
               query.Error().c_str());
  }
  // Kinds of failure are few; a server that invents new texts must not grow the map for ever.
  if (m_lastFailureLog.size() > 64) m_lastFailureLog.clear();
  return Outcome::kFailed;
}

// At most one of the two statements is being built at a time, as adding to one flushes the other.
// Start A, start B, stop A, start C become a REPLACE of A and B, a DELETE of A and a REPLACE of C.
// A kLost returns at once and Run keeps the whole batch unless it is stopping; after a kFailed the
// rest goes on.
CDatabaseThread::Outcome CDatabaseThread::RunWrites(const std::vector<DStateWrite>& batch) {
  static constexpr char kReplaceHead[] =
      "REPLACE INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) VALUES";
  static constexpr char kDeleteHead[] = "DELETE FROM dstate WHERE ";
  std::string replace;
  std::string remove;
  std::size_t replaceRows = 0;
  std::size_t removeRows = 0;
  std::map<std::string, int64_t, std::less<>> completions;

  auto flushReplace = [&] {
    if (replaceRows == 0) return Outcome::kDone;
    const Outcome outcome = Execute(replace, "writing announces to dstate", replaceRows);
    replace.clear();
    replaceRows = 0;
    return outcome;
  };
  auto flushRemove = [&] {
    if (removeRows == 0) return Outcome::kDone;
    const Outcome outcome = Execute(remove, "deleting stopped peers from dstate", removeRows);
    remove.clear();
    removeRows = 0;
    return outcome;
  };

  for (const DStateWrite& write : batch) {
    const std::string hash = Quoted(HashOf(write));
    const std::string peerId = Quoted(PeerIdOf(write));
    if (write.kind == DStateWrite::Kind::kStopped) {
      // A stop waits for the announces before it, so it never overtakes the one it follows.
      if (flushReplace() == Outcome::kLost) return Outcome::kLost;
      remove += removeRows == 0 ? kDeleteHead : " OR ";
      remove += "(bhash=" + hash + " AND bid=" + peerId + " AND bip=" + Quoted(write.ip) + ")";
      ++removeRows;
      continue;
    }
    if (flushRemove() == Outcome::kLost) return Outcome::kLost;
    replace += replaceRows == 0 ? kReplaceHead : ",";
    replace += "(" + hash + "," + peerId + "," +
               Quoted(std::string_view(write.ip).substr(0, m_limits.rowIpSize)) + "," +
               std::to_string(write.port) + "," + std::to_string(write.uploaded) + "," +
               std::to_string(write.downloaded) + "," + std::to_string(write.left) + ",NOW())";
    ++replaceRows;
    // Summed by torrent: two completions of one hash in a batch make a single row with a count of
    // 2.
    if (write.kind == DStateWrite::Kind::kCompleted) ++completions[std::string(HashOf(write))];
  }
  // Completions wait until these are through. A batch tried again repeats its REPLACEs and DELETEs
  // to the same end, while a repeated increment would count twice.
  if (flushReplace() == Outcome::kLost || flushRemove() == Outcome::kLost) return Outcome::kLost;

  if (completions.empty()) return Outcome::kDone;
  // One row per torrent: a new one starts at its count, an existing one adds it, as an insert
  // at 0 followed by an increment for each completion would.
  std::string count = "INSERT INTO completed (bhash,bcompleted) VALUES";
  bool first = true;
  for (const auto& [hash, n] : completions) {
    count += first ? "(" : ",(";
    count += Quoted(hash) + "," + std::to_string(n) + ")";
    first = false;
  }
  // VALUES(bcompleted) is the number this statement brings: a torrent at 10 with 3 new completions
  // goes to 13.
  count += " ON DUPLICATE KEY UPDATE bcompleted=bcompleted+VALUES(bcompleted)";
  return Execute(count, "counting completions", completions.size());
}

CDatabaseThread::Outcome CDatabaseThread::RunJob(Job& job) {
  switch (job.kind) {
    case JobKind::kExpire:
      // The rows carry the database server's clock, so the cut-off is taken there too.
      return Execute("DELETE FROM dstate WHERE btime<NOW()-INTERVAL " +
                         std::to_string(job.seconds) + " SECOND",
                     "expiring dstate", 0);
    case JobKind::kStatements:
      for (const std::string& statement : job.statements) {
        // Only a lost connection ends the list; after any other failure the next statement still
        // runs.
        if (Execute(statement, "the statistics export", 0) == Outcome::kLost) return Outcome::kLost;
      }
      return Outcome::kDone;
    case JobKind::kStatsRows: {
      // Tested before the TRUNCATE, so an empty export does not wipe the table.
      if (job.rows.empty()) return Outcome::kDone;
      // In place nothing is deleted, so a torrent no longer among the rows keeps its old row.
      if (!job.inPlace &&
          Execute("TRUNCATE TABLE torrents", "the statistics export", 0) == Outcome::kLost) {
        return Outcome::kLost;
      }
      // With statsBatchRows at 5000, 12,000 rows go out as 5000, 5000 and 2000.
      for (std::size_t from = 0; from < job.rows.size(); from += m_limits.statsBatchRows) {
        const std::size_t to = std::min(job.rows.size(), from + m_limits.statsBatchRows);
        std::string statement = "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) VALUES";
        for (std::size_t i = from; i < to; ++i) {
          const StatsRow& row = job.rows[i];
          if (i > from) statement += ',';
          statement += " (" + Quoted(row.hash) + "," + std::to_string(row.seeders) + "," +
                       std::to_string(row.leechers) + "," + std::to_string(row.completed) + ")";
        }
        if (job.inPlace) {
          statement +=
              " ON DUPLICATE KEY UPDATE bseeders=VALUES(bseeders), bleechers=VALUES(bleechers), "
              "bcompleted=VALUES(bcompleted) ;";
        }
        if (Execute(statement, "the statistics export", to - from) == Outcome::kLost) {
          return Outcome::kLost;
        }
      }
      return Outcome::kDone;
    }
    case JobKind::kReadAllowed:
    case JobKind::kReadTorrents:
      break;
  }
  return Outcome::kDone;
}

void CDatabaseThread::RunReads(const std::vector<PeersRequest>& requests) {
  // One statement for every torrent asked for; each request gets its torrent's rows.
  std::map<std::string, std::vector<CachedPeer>, std::less<>> found;
  std::string statement = "SELECT bhash,bid,bip,bport FROM dstate WHERE bhash IN (";
  for (const PeersRequest& request : requests) {
    // A torrent asked for twice is listed once: requests A, B, A give IN (A,B). Every torrent gets
    // an entry in found, so one without rows is answered as ok with no peers.
    if (!found.try_emplace(request.hash).second) continue;
    if (found.size() > 1) statement += ',';
    statement += Quoted(request.hash);
  }
  statement += ')';

  CMySQLQuery query(statement);
  std::size_t undecoded = 0;
  std::size_t over = 0;
  for (std::vector<std::string> row = query.NextRow(); row.size() == 4; row = query.NextRow()) {
    const auto it = found.find(row[0]);
    // Only what was asked for, in the shapes the tracker writes: anything else is no peer.
    if (it == found.end() || row[1].size() != 20 || row[2].size() > m_limits.rowIpSize ||
        !IsInteger(row[3])) {
      ++undecoded;
      continue;
    }
    // Further rows are read and counted but not kept. Which peers stay depends on the order the
    // server sends them, as the statement has no ORDER BY.
    if (it->second.size() >= m_limits.maxPeersPerTorrent) {
      ++over;
      continue;
    }
    it->second.emplace_back(row[1], row[2], StringToInt64(row[3]));
  }
  // Asked after the last row, since a read can fail part way; the rows that did arrive are then
  // left out of the answers.
  const bool ok = !query.Failed();
  if (!ok && !query.Lost()) {
    const Clock::time_point now = Clock::now();
    auto [it, fresh] = m_lastFailureLog.try_emplace("reading dstate", now);
    if (fresh || now - it->second >= kFailureLogEvery) {
      it->second = now;
      LogMessage("mysql warning - reading dstate failed (%s)\n", query.Error().c_str());
    }
  }
  if (undecoded > 0 || over > 0) {
    const Clock::time_point now = Clock::now();
    auto [it, fresh] = m_lastFailureLog.try_emplace("dstate rows", now);
    if (fresh || now - it->second >= kFailureLogEvery) {
      it->second = now;
      LogMessage(
          "mysql warning - %zu rows of dstate ignored (%zu did not decode, %zu past %zu "
          "peers a torrent)\n",
          undecoded + over, undecoded, over, m_limits.maxPeersPerTorrent);
    }
  }

  // In peer-id order, as the read copies keep them: sorted here, off the main thread.
  for (auto& [hash, peers] : found) {
    std::sort(peers.begin(), peers.end(),
              [](const CachedPeer& a, const CachedPeer& b) { return a.PeerId() < b.PeerId(); });
  }
  std::vector<DStateRead> reads;
  reads.reserve(requests.size());
  for (const PeersRequest& request : requests) {
    DStateRead read;
    read.hash = request.hash;
    read.requestSeq = request.after;
    read.ok = ok;
    // Copied, not moved, because a second request for the same torrent needs the peers too.
    if (ok) read.peers = found[request.hash];
    reads.push_back(std::move(read));
  }
  // Taken only now, so the query, the sort and the copying do not hold up the main thread.
  const std::scoped_lock lock(m_lock);
  for (DStateRead& read : reads) m_results.dstate.push_back(std::move(read));
}
