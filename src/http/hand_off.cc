#include "http/hand_off.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "http/client.h"
#include "util/log.h"

CHandOff::CHandOff(const HttpSettings& settings)
    : m_settings(settings), m_answerMemory(settings.answerMemoryLimit) {}

// Connections still on the ready list are destroyed here, before the counters they report to.
CHandOff::~CHandOff() { m_ready.clear(); }

bool CHandOff::Open() {
  m_wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_wakeFd.Valid()) {
    LogMessage("server error - unable to create event queue (error %d)\n", errno);
    return false;
  }
  return true;
}

bool CHandOff::ReserveSlot() {
  // Never counted past the limit, not even for a moment: another thread reading the count then
  // would find the limit reached and close a waiting connection for nothing.
  int open = m_open.load();
  while (open < m_settings.maxConns) {
    if (m_open.compare_exchange_weak(open, open + 1)) return true;
  }
  return false;
}

bool CHandOff::ReserveTentative() {
  if (!ReserveSlot()) return false;
  m_tentative.fetch_add(1);
  return true;
}

void CHandOff::SettleTentative(bool keep) {
  // Given back before the count drops, so that a thread waiting for it finds the slot free.
  if (!keep) ReleaseSlot();
  m_tentative.fetch_sub(1);
}

void CHandOff::WaitForTentative() const {
  // An accept is one system call: a few microseconds. The bound keeps a stalled thread from
  // holding another for long; past it the caller goes on as if the slots were taken.
  for (int i = 0; i < 1000 && m_tentative.load() > 0; ++i) std::this_thread::yield();
}

void CHandOff::ReleaseSlot() {
  m_open.fetch_sub(1);
  if (m_slotFreed) m_slotFreed();
}

void CHandOff::HandBack(std::unique_ptr<CClient> client) {
  {
    std::scoped_lock lock(m_readyLock);
    m_ready.push_back(std::move(client));
    m_hasReady.store(true);
  }
  if (m_sleeping.exchange(false)) WakeMain();
}

void CHandOff::TakeReady(std::vector<std::unique_ptr<CClient>>& into) {
  std::scoped_lock lock(m_readyLock);
  if (m_ready.empty()) return;
  into.insert(into.end(), std::make_move_iterator(m_ready.begin()),
              std::make_move_iterator(m_ready.end()));
  m_ready.clear();
  m_hasReady.store(false);
}

void CHandOff::Wait(int milliseconds) {
  m_sleeping.store(true);
  // After announcing the sleep: a hand-over that this check misses sees m_sleeping set and
  // writes the descriptor.
  if (m_hasReady.load() || m_hasWork.load()) {
    m_sleeping.store(false);
    return;
  }
  pollfd wake{m_wakeFd.Get(), POLLIN, 0};
  const int count = poll(&wake, 1, milliseconds);
  m_sleeping.store(false);
  if (count < 0 && errno != EINTR) {
    LogMessage("server warning - select error (error %d)\n", errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  if (count > 0) {
    uint64_t wakeups = 0;
    if (read(m_wakeFd.Get(), &wakeups, sizeof wakeups) < 0) {
    }
  }
}

void CHandOff::WakeMain() {
  // No locks, no allocation, errno preserved for the code a signal interrupted.
  const int savedErrno = errno;
  const uint64_t one = 1;
  if (m_wakeFd.Valid() && write(m_wakeFd.Get(), &one, sizeof one) < 0) {
  }
  errno = savedErrno;
}
