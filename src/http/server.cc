#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// The I/O threads do every system call of a connection (accept, receive, send, close), which
// under load costs more than answering it; the main thread only answers. Two of them share the
// machine with the main thread; more would only add switches between them.
constexpr std::size_t kIoThreads = 2;

// The longest a blocking pass sleeps, so the periodic work runs about ten times a second.
constexpr int kPassMs = 100;

// After a pass that answered something, while every I/O thread waits, the main thread polls
// for the next request this long before it sleeps: a client that keeps asking gets its next
// answer without the cost of waking the main thread, and no I/O thread is kept from a core.
constexpr auto kSpin = std::chrono::microseconds(100);

// Tells the core that this is a polling loop (a sibling hardware thread gets the resources).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

  // Answers go out in one write; there is nothing to gain from delaying them. Accepted
  // sockets inherit the option, which spares a call per connection; without it they are only
  // slower.
  const int noDelay = 1;
  if (setsockopt(m_listenSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0 &&
      gbDebug) {
    LogMessage("server - setsockopt TCP_NODELAY (%d)\n", errno);
  }

  // The system's largest backlog: clients open a connection per announce, and a short backlog
  // turns a burst of them into refused connections.
  if (listen(m_listenSocket, SOMAXCONN) != 0) {
    LogMessage("server error - unable to listen (error %d)\n", errno);
    CloseListenSocket();
    m_killed = true;
  }

  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd < 0) {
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
  // Only now: a request accepted earlier would find no tracker to answer it.
  m_acceptOpen = true;
  for (auto& thread : m_ioThreads) thread->Nudge();
  LogMessage("server - start\n");
}

CServer::~CServer() {
  // The I/O threads let go of the listening socket before it is closed: a descriptor number
  // closed under a thread that still uses it could be reused by another file.
  m_acceptOpen = false;
  for (auto& thread : m_ioThreads) thread->StopAccepting();
  if (m_listenSocket >= 0) {
    if (shutdown(m_listenSocket, SHUT_RDWR) != 0) {
      LogMessage("server error - Shutdown Socket (%d)\n", errno);
    }
    CloseListenSocket();
  }

  // Requests received but not answered are dropped; connections still reading or sending get
  // up to a minute to finish.
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    TakeReady();
    m_serving.clear();
    if (ConnectionCount() == 0) break;
    LogMessage("server - waiting for %d clients to disconnect\n", ConnectionCount());
    Sleep(1000);
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      LogMessage("server - waited 60 seconds, exiting anyway\n");
      break;
    }
  }

  // Once the I/O threads have stopped, what they still held is destroyed with them; what they
  // handed back meanwhile is dropped here. Every connection goes before the threads, whom a
  // closing connection may still wake.
  for (auto& thread : m_ioThreads) thread->Stop();
  TakeReady();
  m_serving.clear();
  m_ioThreads.clear();

  m_tracker.reset();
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
  if (block) Wait();
  ServeReady();
  if (m_tracker) m_tracker->Update();
  return m_killed.load();
}

// Sleeps until a request is handed back, Kill is called or a pass has gone by.
void CServer::Wait() {
  if (m_answeredLastPass && IoThreadsAsleep()) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (!m_hasReady.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < until) {
      CpuRelax();
    }
    if (m_hasReady.load()) return;
  }
  m_sleeping.store(true);
  // After announcing the sleep: a hand-over that this check misses sees m_sleeping set and
  // writes the descriptor.
  if (m_hasReady.load()) {
    m_sleeping.store(false);
    return;
  }
  pollfd wake{m_wakeFd, POLLIN, 0};
  const int count = poll(&wake, 1, kPassMs);
  m_sleeping.store(false);
  if (count < 0 && errno != EINTR) {
    LogMessage("server warning - select error (error %d)\n", errno);
    Sleep(kPassMs);
  }
  if (count > 0) {
    uint64_t wakeups = 0;
    if (read(m_wakeFd, &wakeups, sizeof wakeups) < 0) {
    }
  }
}

bool CServer::IoThreadsAsleep() const {
  for (const auto& thread : m_ioThreads) {
    if (!thread->Asleep()) return false;
  }
  return true;
}

bool CServer::ReserveSlot() {
  if (m_open.fetch_add(1) < giMaxConns) return true;
  ReleaseSlot();
  return false;
}

void CServer::ReleaseSlot() {
  m_open.fetch_sub(1);
  for (auto& thread : m_ioThreads) thread->WakeIfAcceptPaused();
}

void CServer::HandBack(std::unique_ptr<CClient> client) {
  {
    std::scoped_lock lock(m_readyLock);
    m_ready.push_back(std::move(client));
    m_hasReady.store(true);
  }
  const uint64_t one = 1;
  if (m_sleeping.exchange(false) && write(m_wakeFd, &one, sizeof one) < 0) {
  }
}

void CServer::TakeReady() {
  std::scoped_lock lock(m_readyLock);
  if (m_ready.empty()) return;
  m_serving.insert(m_serving.end(), std::make_move_iterator(m_ready.begin()),
                   std::make_move_iterator(m_ready.end()));
  m_ready.clear();
  m_hasReady.store(false);
}

void CServer::ServeReady() {
  TakeReady();
  m_answeredLastPass = m_servingNext < m_serving.size();
  // By index, not iterator: a handler's nested pass may append to the list and serve entries
  // from it, and each entry is taken exactly once whichever level takes it.
  while (m_servingNext < m_serving.size()) {
    std::unique_ptr<CClient> client = std::move(m_serving[m_servingNext++]);
    if (client->Process(*this)) Answer(std::move(client));
  }
  m_serving.clear();
  m_servingNext = 0;
}

// With nothing else to answer, the main thread writes the answer itself, which spares the
// client a hand-over between threads; under load that work goes to the connection's I/O thread
// and the main thread goes on answering.
void CServer::Answer(std::unique_ptr<CClient> client) {
  CIoThread* io = client->m_io;
  const bool idle = m_servingNext >= m_serving.size() && !m_hasReady.load();
  if (!idle) {
    client->SetState(ClientState::kSending);
    io->Watch(std::move(client));
    return;
  }
  bool progressed = false;
  switch (client->Send(progressed)) {
    case IoOutcome::kDone:
      if (!client->KeepAlive()) return;  // closed as it goes
      client->Reset();
      client->SetState(ClientState::kReceiving);
      io->Resume(std::move(client));
      return;
    case IoOutcome::kWait:
      client->SetState(ClientState::kSending);
      io->Watch(std::move(client));
      return;
    case IoOutcome::kDead:
      return;
  }
}
