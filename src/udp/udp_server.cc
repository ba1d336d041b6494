#include "udp/udp_server.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "http/server.h"
#include "metrics/metrics.h"
#include "udp/answer.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/spin.h"
#include "util/time.h"

namespace {

// Datagrams taken per system call, and calls per burst before the answers that came back from
// the main thread get their turn: enough to spread a call's cost, few enough to keep answers
// moving while requests pour in.
constexpr unsigned kBatch = 64;
constexpr int kBurstCalls = 16;

// Requests waiting for the main thread, per I/O thread. A pass answers all that wait, so this
// bounds how long UDP holds up the HTTP requests and periodic work behind it (some 8,192 x 3 us,
// 25 ms, per thread); past it the main thread is behind, and new requests are dropped (the
// client asks again) rather than queued until they are stale.
constexpr std::size_t kMaxPending = 8192;

// The system's work of a datagram, above all the sending of its answer, costs more than
// answering it; two threads share it, each with its own socket, beside the main thread.
constexpr std::size_t kIoThreads = 2;

// A burst of announces fills the socket's queue faster than any thread empties it for a
// moment; the system caps this at its own maximum without an error.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

// How long an I/O thread that waits for answers polls for them before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

// The address a connection id is bound to: 4 bytes for IPv4 (a mapped sender too), 16 for IPv6.
std::string_view AddressBytes(const sockaddr_in6& from) {
  if (from.sin6_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    return std::string_view(reinterpret_cast<const char*>(&v4.sin_addr.s_addr),
                            sizeof v4.sin_addr.s_addr);
  }
  const auto* bytes = reinterpret_cast<const char*>(from.sin6_addr.s6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) return std::string_view(bytes + 12, 4);
  return std::string_view(bytes, sizeof from.sin6_addr.s6_addr);
}

socklen_t LengthOf(const sockaddr_in6& address) {
  return address.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

std::unique_ptr<CUdpServer> CUdpServer::Create(const UdpSettings& settings,
                                               std::function<void()> signalWork) {
  auto server = std::make_unique<CUdpServer>(Token{}, std::move(signalWork));
  server->m_ids = CConnectionIds::Create();
  if (!server->m_ids) return nullptr;

  // An IPv4 address sits in the first bytes, as the system call takes it.
  sockaddr_in6 address{};
  const std::optional<sockaddr_in6> dualStack =
      settings.ipv6 ? DualStackAddress(settings.bindAddress) : std::nullopt;
  if (dualStack) {
    address = *dualStack;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!settings.bindAddress.empty()) {
      v4.sin_addr.s_addr = inet_addr(settings.bindAddress.c_str());
      if (v4.sin_addr.s_addr == INADDR_NONE) {
        LogMessage("udp error - unable to bind to %s\n", settings.bindAddress.c_str());
        return nullptr;
      }
    }
  }
  // At the same place in both forms.
  address.sin6_port = htons(static_cast<uint16_t>(settings.port % 65536));
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    auto thread = std::make_unique<CUdpIoThread>(*server->m_ids, server->m_signalWork);
    // The first socket's port (the system's choice for 0) is the one the others join.
    if (!thread->Open(address)) return nullptr;
    server->m_threads.push_back(std::move(thread));
  }
  server->m_port = ntohs(address.sin6_port);
  for (auto& thread : server->m_threads) thread->Start();
  LogMessage("udp - start (port %d)\n", server->m_port);
  return server;
}

CUdpServer::CUdpServer(Token, std::function<void()> signalWork)
    : m_signalWork(std::move(signalWork)) {}

CUdpServer::~CUdpServer() {
  for (auto& thread : m_threads) thread->Stop();
  if (!m_threads.empty()) LogMessage("udp - exit\n");
}

bool CUdpServer::Serve(CRequestHandler& handler) {
  bool served = false;
  for (auto& thread : m_threads) served = thread->Serve(handler) || served;
  return served;
}

CUdpIoThread::CUdpIoThread(const CConnectionIds& ids, const std::function<void()>& signalWork)
    : m_ids(ids), m_signalWork(signalWork) {}

CUdpIoThread::~CUdpIoThread() { Stop(); }

void CUdpIoThread::Start() {
  m_thread = std::thread([this] { Run(); });
}

void CUdpIoThread::Stop() {
  if (!m_thread.joinable()) return;
  m_stop.store(true);
  WakeIo();
  m_thread.join();
}

bool CUdpIoThread::Open(sockaddr_in6& address) {
  const int family = address.sin6_family;
  m_socket.Reset(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_socket.Valid()) {
    LogMessage("udp error - unable to allocate socket (error %d)\n", errno);
    return false;
  }
  const int on = 1;
  if (setsockopt(m_socket.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    LogMessage("udp error - setsockopt SO_REUSEPORT (%d)\n", errno);
    return false;
  }
  const int size = kReceiveBuffer;
  if (setsockopt(m_socket.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 && gbDebug) {
    LogMessage("udp - setsockopt SO_RCVBUF (%d)\n", errno);
  }
  const int off = 0;
  if (family == AF_INET6 &&
      setsockopt(m_socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    LogMessage("udp error - setsockopt IPV6_V6ONLY (%d)\n", errno);
    return false;
  }
  if (bind(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), LengthOf(address)) != 0) {
    LogMessage("udp error - unable to bind socket (error %d)\n", errno);
    return false;
  }
  socklen_t length = LengthOf(address);
  if (getsockname(m_socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    LogMessage("udp error - unable to bind socket (error %d)\n", errno);
    return false;
  }

  m_epollFd.Reset(epoll_create1(EPOLL_CLOEXEC));
  m_wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_epollFd.Valid() || !m_wakeFd.Valid()) {
    LogMessage("udp error - unable to create event queue (error %d)\n", errno);
    return false;
  }
  for (const int fd : {m_socket.Get(), m_wakeFd.Get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(m_epollFd.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      LogMessage("udp error - unable to create event queue (error %d)\n", errno);
      return false;
    }
  }
  return true;
}

void CUdpIoThread::WakeIo() {
  const uint64_t one = 1;
  if (write(m_wakeFd.Get(), &one, sizeof one) < 0) {
  }
}

bool CUdpIoThread::Serve(CRequestHandler& handler) {
  std::vector<UdpJob> jobs;
  {
    std::scoped_lock lock(m_lock);
    jobs.swap(m_pending);
  }
  if (jobs.empty()) return false;
  // A batch at a time goes back to the I/O thread, which sends it while the next is answered.
  for (std::size_t at = 0; at < jobs.size(); at += kBatch) {
    const std::size_t end = std::min(jobs.size(), at + kBatch);
    for (std::size_t i = at; i < end; ++i) {
      jobs[i].answer = AnswerUdpRequest(handler, jobs[i].request, jobs[i].from);
    }
    {
      std::scoped_lock lock(m_lock);
      m_answered.insert(m_answered.end(), std::make_move_iterator(jobs.begin() + at),
                        std::make_move_iterator(jobs.begin() + end));
      m_hasAnswered.store(true);
    }
    if (m_ioSleeping.exchange(false)) WakeIo();
  }
  return true;
}

void CUdpIoThread::SendAnswered() {
  if (!m_hasAnswered.exchange(false)) return;
  {
    std::scoped_lock lock(m_lock);
    m_sending.swap(m_answered);
  }
  m_awaiting -= std::min(m_awaiting, m_sending.size());
  SendAll(m_sending);
}

void CUdpIoThread::Run() {
  while (!m_stop.load()) {
    // With requests at the main thread, their answers are a few microseconds away: waiting for
    // them here costs less than falling asleep and being woken.
    if (m_awaiting > 0) {
      SpinUntil(kSpin, [this] { return m_hasAnswered.load(std::memory_order_relaxed); });
    }
    m_ioSleeping.store(true);
    // After announcing the sleep: answers handed over before it are seen here, those after it
    // write the wake-up descriptor.
    const int timeout = m_hasAnswered.load() ? 0 : 1000;
    epoll_event events[2];
    const int count = epoll_wait(m_epollFd.Get(), events, 2, timeout);
    m_ioSleeping.store(false);
    if (count < 0 && errno != EINTR) {
      LogMessage("udp warning - event wait error (error %d)\n", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == m_wakeFd.Get()) {
        uint64_t wakeups = 0;
        if (read(m_wakeFd.Get(), &wakeups, sizeof wakeups) < 0) {
        }
      }
    }
    SendAnswered();
    Receive(MonotonicMs() / 1000);
  }
}

void CUdpIoThread::Receive(int64_t nowSeconds) {
  if (m_buffers.empty()) m_buffers.resize(std::size_t{kBatch} * kUdpMaxPacket);
  char* const buffers = m_buffers.data();
  sockaddr_in6 from[kBatch];
  iovec parts[kBatch];
  mmsghdr messages[kBatch];
  for (int call = 0; call < kBurstCalls; ++call) {
    for (unsigned i = 0; i < kBatch; ++i) {
      parts[i] = {buffers + i * kUdpMaxPacket, kUdpMaxPacket};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int count = recvmmsg(m_socket.Get(), messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // At most a line a second: an error that persists must not flood the log.
        const int error = errno;
        const int64_t nowMs = MonotonicMs();
        if (m_errorLoggedMs < 0 || nowMs - m_errorLoggedMs >= 1000) {
          LogMessage("udp warning - receive error (error %d)\n", error);
          m_errorLoggedMs = nowMs;
        }
      }
      break;
    }
    for (int i = 0; i < count; ++i) {
      metrics::AddBytesIn(messages[i].msg_len);
      const msghdr& header = messages[i].msg_hdr;
      // Longer than any request (the rest was cut off), or from no address of ours.
      if ((header.msg_flags & MSG_TRUNC) || (header.msg_namelen != sizeof(sockaddr_in) &&
                                             header.msg_namelen != sizeof(sockaddr_in6))) {
        continue;
      }
      const std::string_view packet(buffers + i * kUdpMaxPacket, messages[i].msg_len);
      UdpJob job;
      job.from = from[i];
      std::string_view problem;
      const UdpParse parse = ParseUdpRequest(packet, job.request, &problem);
      if (parse == UdpParse::kDrop) continue;
      const std::string_view address = AddressBytes(job.from);
      if (job.request.action == UdpAction::kConnect && parse == UdpParse::kOk) {
        job.answer = UdpConnectAnswer(job.request.transactionId, m_ids.Issue(address, nowSeconds));
        m_immediate.push_back(std::move(job));
        continue;
      }
      if (!m_ids.Check(job.request.connectionId, address, nowSeconds)) continue;
      if (parse == UdpParse::kMalformed) {
        job.answer = UdpErrorAnswer(job.request.transactionId, problem);
        m_immediate.push_back(std::move(job));
        continue;
      }
      m_arrived.push_back(std::move(job));
    }
    HandOver();
    // What the main thread has answered meanwhile goes out between the reads.
    SendAnswered();
    if (static_cast<unsigned>(count) < kBatch) break;
  }
  SendAll(m_immediate);
}

// Puts what this burst decoded on the pending list for the main thread, dropping what does not
// fit, and tells the server.
void CUdpIoThread::HandOver() {
  if (m_arrived.empty()) return;
  std::size_t dropped = 0;
  {
    std::scoped_lock lock(m_lock);
    const std::size_t room = kMaxPending > m_pending.size() ? kMaxPending - m_pending.size() : 0;
    if (m_arrived.size() > room) {
      dropped = m_arrived.size() - room;
      m_arrived.resize(room);
    }
    m_awaiting += m_arrived.size();
    if (m_pending.empty()) {
      m_pending.swap(m_arrived);
    } else {
      m_pending.insert(m_pending.end(), std::make_move_iterator(m_arrived.begin()),
                       std::make_move_iterator(m_arrived.end()));
    }
  }
  m_arrived.clear();
  m_signalWork();
  if (dropped > 0) {
    m_dropped += static_cast<int64_t>(dropped);
    const int64_t nowMs = MonotonicMs();
    if (m_droppedLoggedMs < 0 || nowMs - m_droppedLoggedMs >= 10000) {
      LogMessage("udp warning - requests arrive faster than they are answered, %lld dropped\n",
                 static_cast<long long>(m_dropped));
      m_dropped = 0;
      m_droppedLoggedMs = nowMs;
    }
  }
}

void CUdpIoThread::SendAll(std::vector<UdpJob>& jobs) {
  std::size_t at = 0;
  while (at < jobs.size()) {
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    unsigned count = 0;
    std::size_t next = at;
    for (; next < jobs.size() && count < kBatch; ++next) {
      UdpJob& job = jobs[next];
      if (job.answer.empty()) continue;
      parts[count] = {job.answer.data(), job.answer.size()};
      messages[count] = {};
      messages[count].msg_hdr.msg_name = &job.from;
      messages[count].msg_hdr.msg_namelen = LengthOf(job.from);
      messages[count].msg_hdr.msg_iov = &parts[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    unsigned sent = 0;
    while (sent < count) {
      const int result = sendmmsg(m_socket.Get(), messages + sent, count - sent, MSG_DONTWAIT);
      if (result > 0) {
        for (int k = 0; k < result; ++k) metrics::AddBytesOut(messages[sent + k].msg_len);
        sent += static_cast<unsigned>(result);
        continue;
      }
      if (result < 0 && errno == EINTR) continue;
      // A full send queue drops the rest of this batch, as the network would; any other error
      // concerns the one datagram it stopped at (a sender that cannot be reached), so that one
      // is skipped.
      if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ++sent;
    }
    at = next;
  }
  jobs.clear();
}
