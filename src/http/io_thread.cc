#include "http/io_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "http/client.h"
#include "http/server.h"
#include "util/log.h"

namespace {

constexpr int kEventBatch = 128;

void WakeUp(int fd) {
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
  if (write(fd, &one, sizeof one) < 0) {
  }
}

void DrainWakeUp(int fd) {
  uint64_t count = 0;
  if (read(fd, &count, sizeof count) < 0) {
  }
}

}  // namespace

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CIoThread::CIoThread(CServer& server) : m_server(server) {}

CIoThread::~CIoThread() {
  Stop();
  if (m_epollFd >= 0) close(m_epollFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool CIoThread::Start() {
  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epollFd < 0 || m_wakeFd < 0) {
    LogMessage("server error - unable to create event queue (error %d)\n", errno);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor; connections carry their CClient
  if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &event) != 0) {
    LogMessage("server error - unable to create event queue (error %d)\n", errno);
    return false;
  }
  try {
    m_thread = std::thread(&CIoThread::Run, this);
  } catch (const std::system_error&) {
    LogMessage("server warning - unable to spawn I/O thread\n");
    return false;
  }
  return true;
}

void CIoThread::Stop() {
  if (!m_thread.joinable()) return;
  m_stop.store(true, std::memory_order_release);
  WakeUp(m_wakeFd);
  m_thread.join();
}

void CIoThread::Watch(CClient* client) {
  bool wasEmpty = false;
  {
    std::scoped_lock lock(m_incomingLock);
    wasEmpty = m_incoming.empty();
    m_incoming.push_back(client);
  }
  // The thread drains the descriptor before it takes the list, so one wake-up per non-empty
  // list is enough.
  if (wasEmpty) WakeUp(m_wakeFd);
}

void CIoThread::Run() {
  epoll_event events[kEventBatch];
  while (!m_stop.load(std::memory_order_acquire)) {
    int timeout = -1;
    if (!m_waiting.empty()) {
      const int64_t left = m_waiting.front()->m_deadlineMs - MonotonicMs();
      timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    int count = epoll_wait(m_epollFd, events, kEventBatch, timeout);
    if (count < 0) {
      if (errno != EINTR) {
        LogMessage("client error - select error (error %d)\n", errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      count = 0;
    }
    const int64_t now = MonotonicMs();
    for (int i = 0; i < count; ++i) {
      auto* client = static_cast<CClient*>(events[i].data.ptr);
      if (client == nullptr) {
        DrainWakeUp(m_wakeFd);
        TakeIncoming(now);
      } else {
        OnReady(client, now);
      }
    }
    Expire(MonotonicMs());
  }
}

void CIoThread::TakeIncoming(int64_t now) {
  std::vector<CClient*> incoming;
  {
    std::scoped_lock lock(m_incomingLock);
    incoming.swap(m_incoming);
  }
  for (CClient* client : incoming) Arm(client, now);
}

void CIoThread::Refresh(CClient* client, int64_t now) {
  const int64_t seconds = client->TimeoutSeconds() > 0 ? client->TimeoutSeconds() : 0;
  client->m_deadlineMs = now + seconds * 1000;
  if (client->m_waiting) {
    m_waiting.splice(m_waiting.end(), m_waiting, client->m_waitPos);
  } else {
    client->m_waitPos = m_waiting.insert(m_waiting.end(), client);
    client->m_waiting = true;
  }
}

// Every wait is one-shot: a socket reports once, then stays silent until it is armed again,
// so no event can reach this thread for a connection it has handed back.
void CIoThread::Arm(CClient* client, int64_t now) {
  Refresh(client, now);
  epoll_event event{};
  event.events = (client->State() == ClientState::kSending ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  event.data.ptr = client;
  const int op = client->m_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(m_epollFd, op, client->Socket(), &event) != 0) {
    LogMessage("client error - unable to watch socket (error %d)\n", errno);
    Release(client, ClientState::kDead, false);
    return;
  }
  client->m_watched = true;
}

void CIoThread::OnReady(CClient* client, int64_t now) {
  const bool receiving = client->State() == ClientState::kReceiving;
  bool progressed = false;
  const IoOutcome outcome = receiving ? client->Receive(progressed) : client->Send(progressed);
  switch (outcome) {
    case IoOutcome::kWait: {
      // socket_timeout bounds each wait, not the whole request: progress restarts the clock.
      if (progressed) {
        Arm(client, now);
        return;
      }
      epoll_event event{};
      event.events = (receiving ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
      event.data.ptr = client;
      if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, client->Socket(), &event) != 0) {
        LogMessage("client error - unable to watch socket (error %d)\n", errno);
        Release(client, ClientState::kDead, false);
      }
      return;
    }
    case IoOutcome::kDone:
      if (receiving) {
        Release(client, ClientState::kRequestReady, false);
      } else if (client->KeepAlive()) {
        client->Reset();
        client->SetState(ClientState::kReceiving);
        Arm(client, now);
      } else {
        Release(client, ClientState::kDead, false);
      }
      return;
    case IoOutcome::kDead:
      Release(client, ClientState::kDead, false);
      return;
  }
}

void CIoThread::Expire(int64_t now) {
  while (!m_waiting.empty() && m_waiting.front()->m_deadlineMs <= now) {
    // A time-out closes the connection without a word.
    Release(m_waiting.front(), ClientState::kDead, true);
  }
}

void CIoThread::Release(CClient* client, ClientState state, bool armed) {
  if (client->m_waiting) {
    m_waiting.erase(client->m_waitPos);
    client->m_waiting = false;
  }
  if (armed && client->m_watched) {
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, client->Socket(), nullptr);
    client->m_watched = false;
  }
  // The last touch: from this store on the connection belongs to the main thread.
  client->SetState(state);
  m_server.HandBack(client);
}
