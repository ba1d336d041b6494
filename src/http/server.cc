#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "http/client.h"
#include "http/io_thread.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

// The I/O threads only move bytes; every request is answered on the main thread, which is
// what limits throughput. Two keep it fed with complete requests while one of them is busy
// with a slow socket; more would only contend for the same main thread.
constexpr std::size_t kIoThreads = 2;

// The longest a blocking pass sleeps, so the periodic work runs about ten times a second.
constexpr int kPassMs = 100;

constexpr int kListenTag = 1;
constexpr int kWakeTag = 2;

void Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The protocol number of "tcp". A system without a protocols database (a slim container) can
// still speak TCP, so a failed lookup is reported and the well-known number used.
int TcpProtocol() {
  protoent entry{};
  protoent* found = nullptr;
  char scratch[1024];
  const int error = getprotobyname_r("tcp", &entry, scratch, sizeof scratch, &found);
  if (error != 0 || found == nullptr) {
    LogMessage("server warning - unable to get tcp protocol entry (error %d), using %d\n",
               error != 0 ? error : ENOENT, IPPROTO_TCP);
    return IPPROTO_TCP;
  }
  return found->p_proto;
}

}  // namespace

CServer::CServer(const TrackerFactory& makeTracker) {
  m_socketTimeout = ConfigGetInt("socket_timeout", 15);
  m_bindAddress = ConfigGetString("bind", "");
  m_compressionLevel = ConfigGetInt("vorb_compression_level", 6);
  if (m_compressionLevel > 9) m_compressionLevel = 9;

  const int protocol = TcpProtocol();
  m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (m_listenSocket < 0) {
    LogMessage("server error - unable to allocate socket (error %d)\n", errno);
    std::exit(1);
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (!m_bindAddress.empty()) {
    if (gbDebug) LogMessage("server - binding to %s\n", m_bindAddress.c_str());
    // The classic conversion: its error value and 0 both count as invalid, so "0.0.0.0" starts
    // the server killed (listening everywhere) and a host name fails to bind below.
    address.sin_addr.s_addr = inet_addr(m_bindAddress.c_str());
    if (address.sin_addr.s_addr == INADDR_NONE || address.sin_addr.s_addr == 0) {
      LogMessage("server error - unable to bind to %s\n", m_bindAddress.c_str());
      m_killed = true;
    }
  } else {
    if (gbDebug) LogMessage("server - binding to all available addresses\n");
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }

  const int configuredPort = ConfigGetInt("port", 6969);
  const int port = configuredPort % 65536;
  if (port == 0) {
    LogMessage("server error - invalid port %d\n", configuredPort);
    m_killed = true;
  }
  address.sin_port = htons(static_cast<uint16_t>(port));

  struct Option {
    int name;
    int value;
    const char* message;
  };
  const Option options[] = {
      {SO_SNDBUF, giSendBuffer, "server error - setsockopt SO_SNDBUF (%d)\n"},
      {SO_RCVBUF, giRecvBuffer, "server error - setsockopt SO_RCVBUF (%d)\n"},
      {SO_REUSEADDR, 1, "server error - setsockopt SO_REUSEADDR (%d)\n"},
  };
  for (const Option& option : options) {
    if (setsockopt(m_listenSocket, SOL_SOCKET, option.name, &option.value, sizeof option.value) !=
        0) {
      LogMessage(option.message, errno);
      CloseListenSocket();
      std::exit(1);
    }
  }

  // Linux lets a socket bind to the all-ones (broadcast) address; it is the conversion's error
  // value here, so refuse it as the bind itself would elsewhere.
  const bool bound =
      address.sin_addr.s_addr != INADDR_NONE
          ? bind(m_listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
          : (errno = EADDRNOTAVAIL, false);
  if (!bound) {
    LogMessage("server error - unable to bind socket (error %d)\n", errno);
    CloseListenSocket();
    std::exit(1);
  }

  // The system's largest backlog: clients open a connection per announce, and a short backlog
  // turns a burst of them into refused connections.
  if (listen(m_listenSocket, SOMAXCONN) != 0) {
    LogMessage("server error - unable to listen (error %d)\n", errno);
    CloseListenSocket();
    m_killed = true;
  }

  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u32 = kWakeTag;
  if (m_epollFd < 0 || m_wakeFd < 0 || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) {
    LogMessage("server error - unable to create event queue (error %d)\n", errno);
    std::exit(1);
  }

  for (std::size_t i = 0; i < kIoThreads; ++i) {
    auto thread = std::make_unique<CIoThread>(*this);
    if (thread->Start()) m_ioThreads.push_back(std::move(thread));
  }
  if (m_ioThreads.empty()) {
    LogMessage("server error - no I/O thread could be started\n");
    std::exit(1);
  }

  m_tracker = makeTracker(*this);
  LogMessage("server - start\n");
}

CServer::~CServer() {
  if (m_listenSocket >= 0) {
    SetListening(false);
    if (shutdown(m_listenSocket, SHUT_RDWR) != 0) {
      LogMessage("server error - Shutdown Socket (%d)\n", errno);
    }
    CloseListenSocket();
  }

  // Requests received but not answered are dropped; connections still reading or sending get
  // up to a minute to finish.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    for (CClient* client : TakeReady()) Destroy(client);
    if (m_clients.empty()) break;
    LogMessage("server - waiting for %d clients to disconnect\n", ConnectionCount());
    Sleep(1000);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      LogMessage("server - waited 60 seconds, exiting anyway\n");
      break;
    }
  }

  // Once the I/O threads have stopped, whatever they still held belongs to this thread.
  for (auto& thread : m_ioThreads) thread->Stop();
  m_clients.clear();
  m_ioThreads.clear();

  m_tracker.reset();
  if (m_epollFd >= 0) close(m_epollFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  LogMessage("server - exit\n");
}

void CServer::CloseListenSocket() {
  if (close(m_listenSocket) != 0) {
    LogMessage("server error - Closing Socket (%d)\n", errno);
  } else if (gbDebug) {
    LogMessage("server - Socket Closed\n");
  }
  m_listenSocket = -1;
  m_listening = false;
}

void CServer::Kill() {
  m_killed.store(true);
  // Wakes a main thread asleep in its pass. Must stay async-signal-safe: no locks, no
  // allocation, errno preserved for the code the signal interrupted.
  const int savedErrno = errno;
  const uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
  }
  errno = savedErrno;
}

bool CServer::Update(bool block) {
  SetListening(ConnectionCount() < giMaxConns && MonotonicMs() >= m_acceptPausedUntilMs);

  if (block) {
    epoll_event events[2];
    const int count = epoll_wait(m_epollFd, events, 2, kPassMs);
    if (count < 0 && errno != EINTR) {
      LogMessage("server warning - select error (error %d)\n", errno);
      Sleep(kPassMs);
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u32 == kWakeTag) {
        uint64_t wakeups = 0;
        if (read(m_wakeFd, &wakeups, sizeof wakeups) < 0) {
        }
      }
    }
  }

  ServeReady();
  if (m_listenSocket >= 0 && MonotonicMs() >= m_acceptPausedUntilMs) AcceptPending();

  if (m_tracker) m_tracker->Update();
  return m_killed.load();
}

void CServer::AcceptPending() {
  while (ConnectionCount() < giMaxConns) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int socket = accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      LogMessage("server warning - accept error (error %d)\n", errno);
      // Out of descriptors or memory the socket stays readable: pause for a pass instead of
      // spinning. Other errors concern that one connection only.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        m_acceptPausedUntilMs = MonotonicMs() + kPassMs;
        SetListening(false);
        return;
      }
      continue;
    }
    // Answers go out in one write; there is nothing to gain from delaying them.
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto client = std::make_unique<CClient>(socket, peer, m_socketTimeout, m_compressionLevel);
    CClient* raw = client.get();
    raw->m_io = m_ioThreads[m_nextIoThread++ % m_ioThreads.size()].get();
    m_clients.emplace(raw, std::move(client));
    raw->m_io->Watch(raw);
  }
  // At the limit the rest wait in the backlog; the listening socket is not watched until a
  // connection ends.
  SetListening(false);
}

void CServer::SetListening(bool on) {
  if (m_listenSocket < 0 || on == m_listening) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = kListenTag;
  if (epoll_ctl(m_epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_listenSocket, &event) != 0) {
    LogMessage("server warning - unable to watch the listening socket (error %d)\n", errno);
    return;
  }
  m_listening = on;
}

void CServer::HandBack(CClient* client) {
  bool wasEmpty = false;
  {
    std::scoped_lock lock(m_readyLock);
    wasEmpty = m_ready.empty();
    m_ready.push_back(client);
  }
  // The main thread drains the descriptor before it takes the list, so one wake-up per
  // non-empty list is enough.
  if (wasEmpty) {
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) < 0) {
    }
  }
}

std::vector<CClient*> CServer::TakeReady() {
  std::vector<CClient*> ready;
  std::scoped_lock lock(m_readyLock);
  ready.swap(m_ready);
  return ready;
}

void CServer::ServeReady() {
  const std::vector<CClient*> ready = TakeReady();
  m_serving.insert(m_serving.end(), ready.begin(), ready.end());
  // By index, not iterator: a handler's nested pass may append to the list and serve entries
  // from it, and each entry is taken exactly once whichever level takes it.
  while (m_servingNext < m_serving.size()) Serve(m_serving[m_servingNext++]);
  m_serving.clear();
  m_servingNext = 0;
}

void CServer::Serve(CClient* client) {
  switch (client->State()) {
    case ClientState::kRequestReady:
      client->Process(*this);
      Answer(client);
      return;
    case ClientState::kDead:
      Destroy(client);
      return;
    default:
      return;
  }
}

// The answer goes out at once: most fit the socket's buffer whole, and the rest is left to the
// connection's I/O thread.
void CServer::Answer(CClient* client) {
  bool progressed = false;
  switch (client->Send(progressed)) {
    case IoOutcome::kDone:
      if (!client->KeepAlive()) {
        Destroy(client);
        return;
      }
      client->Reset();
      client->SetState(ClientState::kReceiving);
      client->m_io->Watch(client);
      return;
    case IoOutcome::kWait:
      client->SetState(ClientState::kSending);
      client->m_io->Watch(client);
      return;
    case IoOutcome::kDead:
      Destroy(client);
      return;
  }
}

void CServer::Destroy(CClient* client) { m_clients.erase(client); }
