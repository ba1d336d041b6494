#include "http/io_thread.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>

#include "http/client.h"
#include "http/hand_off.h"
#include "metrics/metrics.h"
#include "util/log.h"
#include "util/time.h"

namespace {

constexpr int kEventBatch = 128;
// Connections taken from the backlog per readiness report, so that a flood of new connections
// does not hold up the answers of those already open.
constexpr int kAcceptBatch = 64;
// A shortage of descriptors or memory keeps the listening socket readable: accepting pauses
// this long instead of spinning.
constexpr int kAcceptPauseMs = 100;
// The longest sleep. A connection resumed without waking the thread is looked at by then, so
// the main thread wakes it only for a time limit shorter than this.
constexpr int kMaxSleepMs = 1000;

// A whole request may take this many socket_timeout waits: enough for a large upload over a
// slow line, short enough that a client trickling a byte per wait loses its slot.
constexpr int64_t kRequestWaits = 2;

int64_t TimeoutMs(const CClient& client) {
  return (client.TimeoutSeconds() > 0 ? client.TimeoutSeconds() : 0) * 1000LL;
}

int64_t Deadline(const CClient& client, int64_t now) { return now + TimeoutMs(client); }

// At the connection limit, how long a connection may wait for its request before it gives way
// to a new one. A client's request comes right behind its connection, so one that is just
// accepted has its request on the way; without this, in a burst of new connections each would
// push out the one before it before its request could be read.
constexpr int64_t kGiveWayAfterMs = 100;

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

CIoThread::CIoThread(CHandOff& handOff) : m_handOff(handOff) {}

CIoThread::~CIoThread() { Stop(); }

bool CIoThread::Start() {
  m_epollFd.Reset(epoll_create1(EPOLL_CLOEXEC));
  m_wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_epollFd.Valid() || !m_wakeFd.Valid()) {
    LogMessage("server error - unable to create event queue (error %d)\n", errno);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor; the listening socket carries this
  if (epoll_ctl(m_epollFd.Get(), EPOLL_CTL_ADD, m_wakeFd.Get(), &event) != 0) {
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
  if (m_thread.joinable()) {
    m_stop.store(true);
    WakeUp(m_wakeFd.Get());
    m_thread.join();
  }
  // Nobody else can reach these any more.
  m_requests.clear();
  m_waiting.clear();
  m_incoming.clear();
  m_taken.clear();
}

void CIoThread::Wake() {
  // The thread clears m_sleeping itself whenever it runs; one write per sleep is enough.
  if (m_sleeping.exchange(false)) WakeUp(m_wakeFd.Get());
}

void CIoThread::Watch(std::unique_ptr<CClient> client) {
  {
    std::scoped_lock lock(m_incomingLock);
    m_incoming.push_back(std::move(client));
    m_hasIncoming.store(true);
  }
  Wake();
}

void CIoThread::Resume(std::unique_ptr<CClient> client) {
  CClient* raw = client.get();
  const int64_t now = MonotonicMs();
  const int64_t deadline = Deadline(*raw, now);
  raw->m_deadlineMs = deadline;
  raw->m_waitingSinceMs = now;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = raw;
  bool armed = false;
  {
    // Armed under the lock that the thread takes before it acts on any event, so the
    // connection is in its custody by then.
    std::scoped_lock lock(m_incomingLock);
    armed = epoll_ctl(m_epollFd.Get(), raw->m_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                      raw->Socket(), &event) == 0;
    raw->m_watched = raw->m_watched || armed;
    raw->m_armed = armed;  // when not, the thread arms it (and reports a failure)
    m_incoming.push_back(std::move(client));
    m_hasIncoming.store(true);
  }
  // A sleeping thread looks at its new custody when it wakes by itself, which is soon enough
  // unless the connection's time limit falls first.
  if (!armed || deadline < m_sleepUntilMs.load()) Wake();
}

void CIoThread::StopAccepting() {
  if (!m_thread.joinable()) return;
  m_acceptStopRequested.store(true);
  WakeUp(m_wakeFd.Get());
  m_acceptStopped.wait(false);
}

void CIoThread::Nudge() { Wake(); }

void CIoThread::WakeIfAcceptPaused() {
  if (m_acceptPaused.load()) Wake();
}

void CIoThread::TryAccept() {
  m_tryAccept.store(true);
  WakeUp(m_wakeFd.Get());
}

void CIoThread::Run() {
  epoll_event events[kEventBatch];
  while (!m_stop.load()) {
    int64_t now = MonotonicMs();
    UpdateAccepting(now);
    int timeout = WaitMs(now);
    if (timeout != 0) {
      m_sleepUntilMs.store(now + timeout);
      m_sleeping.store(true);
      // After announcing the sleep: whatever these checks miss sees m_sleeping set and wakes
      // the thread.
      if (m_hasIncoming.load() || m_stop.load() ||
          (m_acceptStopRequested.load() && !m_acceptStopped.load()) ||
          WantAccepting(now) != m_accepting) {
        timeout = 0;
      }
    }
    int count = epoll_wait(m_epollFd.Get(), events, kEventBatch, timeout);
    m_sleeping.store(false);
    if (count < 0) {
      if (errno != EINTR) {
        LogMessage("client error - select error (error %d)\n", errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      count = 0;
    }
    now = MonotonicMs();
    // Before the events: a connection resumed with its socket armed may be among them.
    TakeIncoming(now);
    bool newcomers = false;
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) {
        DrainWakeUp(m_wakeFd.Get());
      } else if (tag == this) {
        newcomers = true;
      } else {
        OnReady(static_cast<CClient*>(tag), now);
      }
    }
    // After the events: accepting at the limit closes other connections, whose events must
    // not come after that.
    if (newcomers) {
      AcceptPending(now, true);
    } else if (m_tryAccept.exchange(false)) {
      UpdateAccepting(now);
      AcceptPending(now, false);
    }
    Expire(MonotonicMs());
  }
  // The listening socket is the server's to close; a thread that ends first lets go of it too.
  SetAccepting(false);
  m_acceptStopped.store(true);
  m_acceptStopped.notify_all();
}

int CIoThread::WaitMs(int64_t now) const {
  int64_t until = now + kMaxSleepMs;
  if (!m_waiting.empty() && m_waiting.front()->m_deadlineMs < until) {
    until = m_waiting.front()->m_deadlineMs;
  }
  if (!m_requests.empty() && m_requests.front()->m_requestDeadlineMs < until) {
    until = m_requests.front()->m_requestDeadlineMs;
  }
  if (m_acceptResumeMs > now && m_acceptResumeMs < until) until = m_acceptResumeMs;
  // Stopped accepting at the limit: look again when a connection may give way.
  if (!m_accepting && m_handOff.ConnectionCount() >= m_handOff.Settings().maxConns) {
    const CClient* oldest = OldestWaiting();
    if (oldest != nullptr && oldest->m_waitingSinceMs + kGiveWayAfterMs < until) {
      until = oldest->m_waitingSinceMs + kGiveWayAfterMs;
    }
  }
  return until <= now ? 0 : static_cast<int>(until - now);
}

void CIoThread::TakeIncoming(int64_t now) {
  // Always under the lock, never after a look at m_hasIncoming alone: an event of this batch
  // may come from a connection that Resume armed and is still about to hand over.
  {
    std::scoped_lock lock(m_incomingLock);
    m_taken.swap(m_incoming);
    m_hasIncoming.store(false);
  }
  for (std::unique_ptr<CClient>& client : m_taken) {
    CClient* raw = client.get();
    const bool armed = std::exchange(raw->m_armed, false);
    if (!armed) raw->m_deadlineMs = Deadline(*raw, now);
    Keep(std::move(client));
    // An answer is written at once; most fit the socket whole. A connection back to reading
    // waits for its next request, unless it sent (part of) that along with the last one.
    if (raw->State() == ClientState::kSending) {
      OnReady(raw, now);
    } else {
      if (!armed) raw->m_waitingSinceMs = now;
      if (raw->HasBuffered()) {
        OnReady(raw, now);
      } else if (!armed) {
        Arm(raw, now);
      }
    }
  }
  m_taken.clear();
}

bool CIoThread::WantAccepting(int64_t now) const {
  return !m_acceptStopRequested.load() && m_handOff.AcceptOpen() && m_handOff.ListenSocket() >= 0 &&
         now >= m_acceptResumeMs &&
         (m_handOff.ConnectionCount() < m_handOff.Settings().maxConns ||
          LongestWaiting(now) != nullptr);
}

void CIoThread::UpdateAccepting(int64_t now) {
  if (m_acceptStopRequested.load()) {
    if (!m_acceptStopped.load()) {
      SetAccepting(false);
      m_acceptStopped.store(true);
      m_acceptStopped.notify_all();
    }
    return;
  }
  // At the limit, with no connection of its own that could give way, the rest wait in the
  // backlog. The flag goes up before the count is read, so that a connection ending in between
  // sees it and wakes this thread.
  if (m_handOff.ConnectionCount() >= m_handOff.Settings().maxConns) m_acceptPaused.store(true);
  const bool want = WantAccepting(now);
  if (want) m_acceptPaused.store(false);
  SetAccepting(want);
}

void CIoThread::SetAccepting(bool on) {
  if (on == m_accepting) return;
  // Every I/O thread watches the one listening socket; EPOLLEXCLUSIVE wakes one of them per new
  // connection instead of all.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = this;
  if (epoll_ctl(m_epollFd.Get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_handOff.ListenSocket(),
                &event) != 0) {
    LogMessage("server warning - unable to watch the listening socket (error %d)\n", errno);
    if (on) m_acceptResumeMs = MonotonicMs() + kAcceptPauseMs;
    return;
  }
  m_accepting = on;
}

void CIoThread::AcceptPending(int64_t now, bool passOn) {
  if (!m_accepting) return;
  // Clients send their request right after connecting, so it is often there already: it is
  // read before paying for a wait. Reading only after the whole batch is accepted gives the
  // first connections of a batch time to receive theirs.
  m_accepted.clear();
  for (int i = 0; i < kAcceptBatch; ++i) {
    // At the limit a connection waiting for its request may give way; without one the next
    // round pauses accepting.
    CClient* givesWay = nullptr;
    const bool reserved = m_handOff.ReserveTentative();
    if (!reserved) {
      // Those of this batch read first: one of them may give way too, and must be gone from
      // the batch before it does.
      for (CClient* client : m_accepted) OnReady(client, now);
      m_accepted.clear();
      givesWay = LongestWaiting(now);
      if (givesWay == nullptr) {
        if (passOn) m_handOff.PassNewcomer();
        break;
      }
    }
    // Room for either family: the listening socket may be a dual-stack IPv6 one.
    sockaddr_in6 peer{};
    socklen_t length = sizeof peer;
    const int socket = accept4(m_handOff.ListenSocket(), reinterpret_cast<sockaddr*>(&peer),
                               &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      const int error = errno;
      if (reserved) m_handOff.SettleTentative(false);
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      LogMessage("server warning - accept error (error %d)\n", error);
      metrics::CountConnectionRefused(metrics::Refusal::kAcceptError);
      // Out of descriptors or memory the socket stays readable: pause instead of spinning.
      // Other errors concern that one connection only.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        m_acceptResumeMs = now + kAcceptPauseMs;
        SetAccepting(false);
        break;
      }
      continue;
    }
    if (reserved) m_handOff.SettleTentative(true);
    // Only once a newcomer is there does the longest wait end. Its slot passes straight to the
    // newcomer: given back and taken again, another thread could take it in between.
    if (givesWay != nullptr) {
      // A slot held for a moment by another thread whose accept found nothing may be free by
      // now; the waiting connection keeps its place then.
      m_handOff.WaitForTentative();
      if (m_handOff.ReserveSlot()) {
        givesWay = nullptr;
      } else {
        givesWay->HandSlotOver();
        metrics::CountConnectionRefused(metrics::Refusal::kLimit);
        Drop(givesWay);
      }
    }
    auto client = std::make_unique<CClient>(m_handOff, socket, peer);
    client->m_io = this;
    client->m_deadlineMs = Deadline(*client, now);
    client->m_waitingSinceMs = now;
    m_accepted.push_back(client.get());
    Keep(std::move(client));
  }
  for (CClient* client : m_accepted) OnReady(client, now);
}

void CIoThread::Keep(std::unique_ptr<CClient> client) {
  CClient* raw = client.get();
  raw->m_waitPos = m_waiting.insert(m_waiting.end(), std::move(client));
  raw->m_waiting = true;
}

void CIoThread::NoteRequestStart(CClient* client, int64_t now) {
  if (client->m_inRequests || client->State() != ClientState::kReceiving ||
      !client->HasBuffered()) {
    return;
  }
  client->m_requestDeadlineMs = now + kRequestWaits * TimeoutMs(*client);
  client->m_requestPos = m_requests.insert(m_requests.end(), client);
  client->m_inRequests = true;
}

CClient* CIoThread::OldestWaiting() const {
  CClient* oldest = nullptr;
  for (const std::unique_ptr<CClient>& client : m_waiting) {
    if (client->State() != ClientState::kReceiving) continue;
    if (oldest == nullptr || client->m_waitingSinceMs < oldest->m_waitingSinceMs) {
      oldest = client.get();
    }
  }
  return oldest;
}

CClient* CIoThread::LongestWaiting(int64_t now) const {
  CClient* oldest = OldestWaiting();
  return oldest != nullptr && oldest->m_waitingSinceMs + kGiveWayAfterMs <= now ? oldest : nullptr;
}

void CIoThread::Drop(CClient* client) {
  // Its socket is still armed; it leaves the epoll before the descriptor is closed.
  if (client->m_watched) epoll_ctl(m_epollFd.Get(), EPOLL_CTL_DEL, client->Socket(), nullptr);
  const std::unique_ptr<CClient> ended = Release(client);
}

std::unique_ptr<CClient> CIoThread::Release(CClient* client) {
  if (client->m_inRequests) {
    m_requests.erase(client->m_requestPos);
    client->m_inRequests = false;
  }
  std::unique_ptr<CClient> owned = std::move(*client->m_waitPos);
  m_waiting.erase(client->m_waitPos);
  client->m_waiting = false;
  return owned;
}

// Every wait is one-shot: a socket reports once, then stays silent until it is armed again,
// so no event can reach this thread for a connection it has handed on. socket_timeout bounds
// each wait: arming after progress restarts that clock (the whole request has its own).
void CIoThread::Arm(CClient* client, int64_t now) {
  client->m_deadlineMs = Deadline(*client, now);
  m_waiting.splice(m_waiting.end(), m_waiting, client->m_waitPos);
  epoll_event event{};
  event.events = (client->State() == ClientState::kSending ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  event.data.ptr = client;
  const int op = client->m_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(m_epollFd.Get(), op, client->Socket(), &event) != 0) {
    LogMessage("client error - unable to watch socket (error %d)\n", errno);
    Release(client);
    return;
  }
  client->m_watched = true;
}

void CIoThread::OnReady(CClient* client, int64_t now) {
  const bool receiving = client->State() == ClientState::kReceiving;
  bool progressed = false;
  const IoOutcome outcome = receiving ? client->Receive(progressed) : client->Send(progressed);
  switch (outcome) {
    case IoOutcome::kWait:
      if (receiving) NoteRequestStart(client, now);
      if (progressed || !client->m_watched) {
        Arm(client, now);
        return;
      }
      {
        // Woken without progress: wait again within the same time limit.
        epoll_event event{};
        event.events = (receiving ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
        event.data.ptr = client;
        if (epoll_ctl(m_epollFd.Get(), EPOLL_CTL_MOD, client->Socket(), &event) != 0) {
          LogMessage("client error - unable to watch socket (error %d)\n", errno);
          Release(client);
        }
      }
      return;
    case IoOutcome::kDone:
      if (receiving) {
        // The last touch: from this store on the connection belongs to the main thread.
        client->SetState(ClientState::kRequestReady);
        m_handOff.HandBack(Release(client));
      } else if (client->KeepAlive()) {
        client->Reset();
        client->SetState(ClientState::kReceiving);
        client->m_waitingSinceMs = now;
        // A request that came along with the last one is read from the buffer, not the socket.
        if (client->HasBuffered()) {
          OnReady(client, now);
        } else {
          Arm(client, now);
        }
      } else {
        Release(client);
      }
      return;
    case IoOutcome::kDead:
      Release(client);
      return;
  }
}

void CIoThread::Expire(int64_t now) {
  // A time-out closes the connection without a word: a wait that went on too long, or a
  // request that did.
  while (!m_waiting.empty() && m_waiting.front()->m_deadlineMs <= now) {
    const CClient& ended = *m_waiting.front();
    metrics::CountConnectionRefused(ended.State() == ClientState::kReceiving && !ended.HasBuffered()
                                        ? metrics::Refusal::kIdle
                                        : metrics::Refusal::kTimeout);
    Drop(m_waiting.front().get());
  }
  while (!m_requests.empty() && m_requests.front()->m_requestDeadlineMs <= now) {
    metrics::CountConnectionRefused(metrics::Refusal::kTimeout);
    Drop(m_requests.front());
  }
}
