// CBackgroundWriter: one thread that encodes and writes the tracker's large files (the dfile, the
// XML dump, the RSS feeds) from snapshots, so the main thread is not held while they are built.
// Jobs run one after another in the order given; each kind of job is queued at most once at a time,
// so a file whose last write has not finished yet is not written twice over (its task stays due).
//
// Owned by the tracker. Start and Idle are called by the main thread; the jobs run on the
// writer's own thread and must touch nothing but what they own (their snapshot) and the
// thread-safe logging and file helpers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CBackgroundWriter {
 public:
  enum class Job { kDFile, kXml, kRss, kCount };

  CBackgroundWriter() = default;
  // Runs what is queued, then ends the thread.
  ~CBackgroundWriter();
  CBackgroundWriter(const CBackgroundWriter&) = delete;
  CBackgroundWriter& operator=(const CBackgroundWriter&) = delete;

  // True when a job of this kind is queued or running.
  bool Busy(Job kind) const;
  // Queues the job; false (and nothing queued) while one of its kind is still pending.
  bool Start(Job kind, std::function<void()> job);
  // Waits until every queued job has run.
  void Idle();

 private:
  void Run();

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::pair<Job, std::function<void()>>> m_jobs;    // guarded by m_lock
  bool m_pending[static_cast<std::size_t>(Job::kCount)] = {};  // guarded by m_lock
  bool m_stop = false;                                         // guarded by m_lock
  std::thread m_thread;                                        // started with the first job
};
