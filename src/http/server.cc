#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "http/client.h"
#include "http/io_thread.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/spin.h"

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

// The address of an IPv6 listener for the bind setting: every address for an empty one, else
// the IPv6 address it names; nullopt for a dotted IPv4 one (or a text that is no address).
std::optional<sockaddr_in6> DualStackAddress(const std::string& bindAddress) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  if (!bindAddress.empty() && inet_pton(AF_INET6, bindAddress.c_str(), &address.sin6_addr) != 1) {
    return std::nullopt;
  }
  return address;
}

namespace {

HttpSettings Capped(HttpSettings settings) {
  if (settings.compressionLevel > 9) settings.compressionLevel = 9;
  return settings;
}

}  // namespace

std::unique_ptr<CServer> CServer::Create(const HttpSettings& settings,
                                         const TrackerFactory& makeTracker) {
  auto server = std::make_unique<CServer>(Token{}, settings);
  if (!server->Listen() || !server->Start(makeTracker)) return nullptr;
  return server;
}

CServer::CServer(Token, const HttpSettings& settings) : m_handOff(Capped(settings)) {}

bool CServer::Listen() {
  const HttpSettings& settings = m_handOff.Settings();
  const int protocol = TcpProtocol();
  std::optional<sockaddr_in6> dualStack;
  if (settings.ipv6) {
    dualStack = DualStackAddress(settings.bindAddress);
    if (!dualStack && !settings.bindAddress.empty() &&
        settings.bindAddress.find(':') != std::string::npos) {
      LogMessage("server error - unable to bind to %s\n", settings.bindAddress.c_str());
      return false;
    }
  }
  if (dualStack) return ListenDualStack(*dualStack, protocol);
  m_listenSocket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!m_listenSocket.Valid()) {
    LogMessage("server error - unable to allocate socket (error %d)\n", errno);
    return false;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (!settings.bindAddress.empty()) {
    if (gbDebug) LogMessage("server - binding to %s\n", settings.bindAddress.c_str());
    // The classic conversion: its error value and 0 both count as invalid, so "0.0.0.0" starts
    // the server killed (listening everywhere) and a host name fails to bind below.
    address.sin_addr.s_addr = inet_addr(settings.bindAddress.c_str());
    if (address.sin_addr.s_addr == INADDR_NONE || address.sin_addr.s_addr == 0) {
      LogMessage("server error - unable to bind to %s\n", settings.bindAddress.c_str());
      m_killed = true;
    }
  } else {
    if (gbDebug) LogMessage("server - binding to all available addresses\n");
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }

  const int port = settings.port % 65536;
  if (port == 0) {
    LogMessage("server error - invalid port %d\n", settings.port);
    m_killed = true;
  }
  address.sin_port = htons(static_cast<uint16_t>(port));

  struct Option {
    int name;
    int value;
    const char* message;
  };
  const Option options[] = {
      {SO_SNDBUF, settings.sendBuffer, "server error - setsockopt SO_SNDBUF (%d)\n"},
      {SO_RCVBUF, settings.recvBuffer, "server error - setsockopt SO_RCVBUF (%d)\n"},
      {SO_REUSEADDR, 1, "server error - setsockopt SO_REUSEADDR (%d)\n"},
  };
  for (const Option& option : options) {
    if (setsockopt(m_listenSocket.Get(), SOL_SOCKET, option.name, &option.value,
                   sizeof option.value) != 0) {
      LogMessage(option.message, errno);
      CloseListenSocket();
      return false;
    }
  }

  // Linux lets a socket bind to the all-ones (broadcast) address; it is the conversion's error
  // value here, so refuse it as the bind itself would elsewhere.
  const bool bound = address.sin_addr.s_addr != INADDR_NONE
                         ? bind(m_listenSocket.Get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof address) == 0
                         : (errno = EADDRNOTAVAIL, false);
  if (!bound) {
    LogMessage("server error - unable to bind socket (error %d)\n", errno);
    CloseListenSocket();
    return false;
  }

  return ListenOnBoundSocket();
}

bool CServer::ListenOnBoundSocket() {
  // Answers go out in one write; there is nothing to gain from delaying them. Accepted
  // sockets inherit the option, which spares a call per connection; without it they are only
  // slower.
  const int noDelay = 1;
  if (setsockopt(m_listenSocket.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0 &&
      gbDebug) {
    LogMessage("server - setsockopt TCP_NODELAY (%d)\n", errno);
  }

  // The system's largest backlog: clients open a connection per announce, and a short backlog
  // turns a burst of them into refused connections.
  if (listen(m_listenSocket.Get(), SOMAXCONN) != 0) {
    LogMessage("server error - unable to listen (error %d)\n", errno);
    CloseListenSocket();
    m_killed = true;
  }
  m_handOff.SetListenSocket(m_listenSocket.Get());
  return true;
}

bool CServer::ListenDualStack(sockaddr_in6 address, int protocol) {
  const HttpSettings& settings = m_handOff.Settings();
  if (gbDebug) {
    LogMessage("server - binding to %s (IPv6 and IPv4)\n", settings.bindAddress.empty()
                                                               ? "all available addresses"
                                                               : settings.bindAddress.c_str());
  }
  m_listenSocket.Reset(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!m_listenSocket.Valid()) {
    LogMessage("server error - unable to allocate socket (error %d)\n", errno);
    return false;
  }
  const int port = settings.port % 65536;
  if (port == 0) {
    LogMessage("server error - invalid port %d\n", settings.port);
    m_killed = true;
  }
  address.sin6_port = htons(static_cast<uint16_t>(port));

  // IPv4 clients arrive on the same socket as mapped addresses, whatever the system's default
  // for the option is.
  const int off = 0;
  const int on = 1;
  struct Option {
    int level;
    int name;
    const int* value;
    const char* message;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_SNDBUF, &settings.sendBuffer, "server error - setsockopt SO_SNDBUF (%d)\n"},
      {SOL_SOCKET, SO_RCVBUF, &settings.recvBuffer, "server error - setsockopt SO_RCVBUF (%d)\n"},
      {SOL_SOCKET, SO_REUSEADDR, &on, "server error - setsockopt SO_REUSEADDR (%d)\n"},
      {IPPROTO_IPV6, IPV6_V6ONLY, &off, "server error - setsockopt IPV6_V6ONLY (%d)\n"},
  };
  for (const Option& option : options) {
    if (setsockopt(m_listenSocket.Get(), option.level, option.name, option.value, sizeof(int)) !=
        0) {
      LogMessage(option.message, errno);
      CloseListenSocket();
      return false;
    }
  }
  if (bind(m_listenSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    LogMessage("server error - unable to bind socket (error %d)\n", errno);
    CloseListenSocket();
    return false;
  }
  return ListenOnBoundSocket();
}

bool CServer::Start(const TrackerFactory& makeTracker) {
  if (!m_handOff.Open()) return false;
  // A connection that ends while its I/O thread has stopped accepting at the limit lets it look
  // again. Set before any thread or connection exists.
  m_handOff.SetSlotFreed([this] {
    for (auto& thread : m_ioThreads) thread->WakeIfAcceptPaused();
  });
  m_handOff.SetPassNewcomer([this] {
    for (auto& thread : m_ioThreads) thread->TryAccept();
  });

  for (std::size_t i = 0; i < kIoThreads; ++i) {
    auto thread = std::make_unique<CIoThread>(m_handOff);
    if (thread->Start()) m_ioThreads.push_back(std::move(thread));
  }
  if (m_ioThreads.empty()) {
    LogMessage("server error - no I/O thread could be started\n");
    return false;
  }

  m_tracker = makeTracker(*this);
  m_started = true;
  // Only now: a request accepted earlier would find no tracker to answer it.
  m_handOff.SetAcceptOpen(true);
  for (auto& thread : m_ioThreads) thread->Nudge();
  LogMessage("server - start\n");
  return true;
}

CServer::~CServer() {
  // The I/O threads let go of the listening socket before it is closed: a descriptor number
  // closed under a thread that still uses it could be reused by another file.
  m_handOff.SetAcceptOpen(false);
  for (auto& thread : m_ioThreads) thread->StopAccepting();
  if (m_started && m_listenSocket.Valid()) {
    if (shutdown(m_listenSocket.Get(), SHUT_RDWR) != 0) {
      LogMessage("server error - Shutdown Socket (%d)\n", errno);
    }
    CloseListenSocket();
  }

  // Requests received but not answered are dropped; connections still reading or sending get
  // up to a minute to finish.
  const auto start = std::chrono::steady_clock::now();
  while (m_started) {
    m_handOff.TakeReady(m_serving);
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
  m_handOff.TakeReady(m_serving);
  m_serving.clear();
  m_handOff.SetSlotFreed({});
  m_handOff.SetPassNewcomer({});
  m_ioThreads.clear();

  m_tracker.reset();
  if (m_started) LogMessage("server - exit\n");
}

void CServer::CloseListenSocket() {
  m_handOff.SetListenSocket(-1);
  if (!m_listenSocket.Close()) {
    LogMessage("server error - Closing Socket (%d)\n", errno);
  } else if (gbDebug) {
    LogMessage("server - Socket Closed\n");
  }
}

void CServer::Kill() {
  m_killed.store(true);
  // Wakes a main thread asleep in its pass.
  m_handOff.WakeMain();
}

void CServer::ServePass() {
  // While the factory builds the handler there is nothing to answer with.
  if (m_tracker) Update(false);
}

void CServer::AddWorkSource(CWorkSource* source) { m_sources.push_back(source); }

void CServer::RemoveWorkSource(CWorkSource* source) { std::erase(m_sources, source); }

bool CServer::Update(bool block) {
  if (block) Wait();
  ServeReady();
  if (m_tracker && m_handOff.TakeWork()) {
    // By index: a source's nested pass runs this loop again, and neither adds nor removes one.
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
      if (m_sources[i]->Serve(*m_tracker)) m_answeredLastPass = true;
    }
  }
  if (m_tracker) m_tracker->Update();
  return m_killed.load();
}

// Sleeps until a request is handed back, Kill is called or a pass has gone by.
void CServer::Wait() {
  if (m_answeredLastPass && IoThreadsAsleep()) {
    if (SpinUntil(kSpin, [this] { return m_handOff.HasReady() || m_handOff.HasWork(); })) return;
  }
  m_handOff.Wait(kPassMs);
}

bool CServer::IoThreadsAsleep() const {
  for (const auto& thread : m_ioThreads) {
    if (!thread->Asleep()) return false;
  }
  return true;
}

void CServer::ServeReady() {
  m_handOff.TakeReady(m_serving);
  m_answeredLastPass = m_servingNext < m_serving.size();
  // By index, not iterator: a handler's nested pass may append to the list and serve entries
  // from it, and each entry is taken exactly once whichever level takes it.
  while (m_servingNext < m_serving.size()) {
    std::unique_ptr<CClient> client = std::move(m_serving[m_servingNext++]);
    if (!client->Process(m_tracker.get(), m_killed)) continue;
    Answer(std::move(client));
  }
  m_serving.clear();
  m_servingNext = 0;
}

// With nothing else to answer, the main thread writes the answer itself, which spares the
// client a hand-over between threads; under load that work goes to the connection's I/O thread
// and the main thread goes on answering.
void CServer::Answer(std::unique_ptr<CClient> client) {
  CIoThread* io = client->m_io;
  const bool idle = m_servingNext >= m_serving.size() && !m_handOff.HasReady();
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
      // A request that came along with the last one is there already: no socket event will
      // announce it, so the I/O thread reads it from the buffer.
      if (client->HasBuffered()) {
        io->Watch(std::move(client));
      } else {
        io->Resume(std::move(client));
      }
      return;
    case IoOutcome::kWait:
      client->SetState(ClientState::kSending);
      io->Watch(std::move(client));
      return;
    case IoOutcome::kDead:
      return;
  }
}
