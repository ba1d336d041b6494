/*
 * Runs queued jobs in turn on one thread that Start creates with the first job; the pending flag
 * set there is cleared by Run only after the job returns, and Busy, Start and Idle all go by it.
 */
#include "tracker/background_writer.h"

#include <utility>

CBackgroundWriter::~CBackgroundWriter() {
  {
    const std::scoped_lock lock(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CBackgroundWriter::Busy(Job kind) const {
  const std::scoped_lock lock(m_lock);
  return m_pending[static_cast<std::size_t>(kind)];
}

bool CBackgroundWriter::Start(Job kind, std::function<void()> job) {
  {
    const std::scoped_lock lock(m_lock);
    bool& pending = m_pending[static_cast<std::size_t>(kind)];
    if (pending) return false;
    pending = true;
    m_jobs.emplace_back(kind, std::move(job));
    if (!m_thread.joinable()) m_thread = std::thread(&CBackgroundWriter::Run, this);
  }
  m_changed.notify_all();
  return true;
}

void CBackgroundWriter::Idle() {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [&] {
    for (const bool pending : m_pending) {
      if (pending) return false;
    }
    return true;
  });
}

void CBackgroundWriter::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    // A stop alone does not end the loop: with jobs still queued the wait passes and they run
    // first, so the destructor's join waits for the last job.
    m_changed.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // stopping, and nothing left to write
    auto [kind, job] = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its snapshot is freed outside the lock
    lock.lock();
    m_pending[static_cast<std::size_t>(kind)] = false;
    m_changed.notify_all();
  }
}
