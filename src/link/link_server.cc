/*
 * Accepts secondaries and serves each on a thread of its own, which checks the password and then
 * passes the announces it receives to the sink and to the other connections. Update accepts, lists
 * the CLinkClient and starts Serve; Serve runs Go and then takes the client out of m_links. m_lock
 * guards that list, which is walked from several threads. A finished thread sets its done flag,
 * and ReapWorkers joins it on a later Update or in the destructor.
 */
#include "link/link_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "util/globals.h"
#include "util/log.h"

namespace {

std::string AddressName(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Equal for equal lengths only, in time that does not depend on where they differ.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Gathers every differing bit, so one mismatch keeps the result non-zero whatever follows: 'a'
    // ^ 'c' is 2, and later equal bytes add 0.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

CLinkClient::CLinkClient(CLinkServer& server, UniqueFd socket, const sockaddr_in& address)
    : m_server(server), m_socket(AddressName(address), server.SocketTimeout(), false) {
  m_socket.Attach(std::move(socket));
  LogMessage("link (%s) - link established\n", Name().c_str());
}

// The counterpart of CLink::Handshake. Both sides send their version first, so neither waits for
// the other to begin; after that the nonce must go out before the proof can come back.
bool CLinkClient::Handshake() {
  m_socket.SendMessage(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting)));
  const LinkMessage version = m_socket.ReceiveMessage(true);
  if (m_socket.Killed()) return false;
  if (version.type != LINK_VERSION || version.payload != kLinkGreeting) {
    LogMessage("link error (%s) - incompatible version, disconnecting\n", Name().c_str());
    return false;
  }

  // Made anew for each connection, so a proof computed for one connection does not fit another.
  const std::optional<std::string> nonce = MakeLinkNonce();
  if (!nonce) return false;
  m_socket.SendMessage(MakeLinkMessage(LINK_INFO, EncodeLinkInfo(*nonce)));

  const LinkMessage proof = m_socket.ReceiveMessage(true);
  if (m_socket.Killed()) return false;
  if (proof.type != LINK_PASSWORD) {
    LogMessage("link error (%s) - unexpected message, disconnecting\n", Name().c_str());
    return false;
  }
  if (!SameBytes(proof.payload, LinkPasswordProof(m_server.Password(), nonce))) {
    LogMessage("link error (%s) - bad password, disconnecting\n", Name().c_str());
    return false;
  }
  LogMessage("link (%s) - password accepted\n", Name().c_str());
  // Only now does the connection take announces: one that never proves the password holds none.
  m_socket.OpenQueue();
  return true;
}

void CLinkClient::Run() {
  while (!m_socket.Killed()) {
    // Until the secondary is ready its announces wait in the queue, in order.
    if (m_ready.load()) m_socket.SendQueued();
    const LinkMessage message = m_socket.ReceiveMessage(false);
    switch (message.type) {
      case 0:
        break;
      case LINK_READY:
        m_ready.store(true);
        if (gbDebug) LogMessage("link (%s) - ready\n", Name().c_str());
        break;
      case LINK_ANNOUNCE:
        // Runs on this connection's thread, so with several secondaries the sink can be called
        // from several threads at once.
        if (std::optional<AnnounceRecord> record = DecodeLinkAnnounce(message.payload)) {
          m_server.Sink()(std::move(*record));
        }
        // Valid or not, the other secondaries judge it for themselves.
        m_server.Relay(message, this);
        break;
      case LINK_CLOSE:
        LogMessage("link warning (%s) - other end closing connection\n", Name().c_str());
        return;
      default:
        LogMessage("link warning (%s) - unexpected message %d\n", Name().c_str(), message.type);
        break;
    }
  }
}

void CLinkClient::Go() {
  if (Handshake()) Run();
  m_socket.Close();
}

CLinkServer::CLinkServer(const LinkSettings& settings, LinkAnnounceSink sink)
    : m_password(settings.password),
      m_sink(std::move(sink)),
      m_socketTimeout(settings.socketTimeout) {
  WarnIfNoLinkPassword(settings);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bool addressValid = true;
  if (!settings.bind.empty()) {
    if (gbDebug) LogMessage("link server - binding to %s\n", settings.bind.c_str());
    if (inet_pton(AF_INET, settings.bind.c_str(), &address.sin_addr) != 1) {
      LogMessage("link server error - unable to bind to %s\n", settings.bind.c_str());
      addressValid = false;
    }
  } else {
    if (gbDebug) LogMessage("link server - binding to all available addresses\n");
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  const int port = settings.port % 65536;
  if (port == 0) LogMessage("link server error - invalid port %d\n", settings.port);
  address.sin_port = htons(static_cast<uint16_t>(port));

  // Non-blocking, because a connection that poll reported may be gone by the time Update accepts
  // it, and the main thread would then hang in accept4.
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listening.Valid()) {
    LogMessage("link server error - unable to allocate socket (error %d)\n", errno);
  } else {
    // Lets a restarted tracker bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // An address that did not convert fails the bind like an address that is not ours.
    const bool bound = addressValid
                           ? ::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address) == 0
                           : (errno = EADDRNOTAVAIL, false);
    if (!bound) {
      LogMessage("link server error - unable to bind socket (error %d)\n", errno);
    } else if (::listen(listening.Get(), 1) != 0) {
      LogMessage("link server error - unable to listen (error %d)\n", errno);
    } else {
      // Stored only after bind and listen have both succeeded, so a valid m_listenSocket means
      // listening; Update and Listening rely on this.
      m_listenSocket = std::move(listening);
    }
  }
  LogMessage("link server - start\n");
}

CLinkServer::~CLinkServer() {
  m_listenSocket.Reset();
  {
    const std::scoped_lock lock(m_lock);
    for (const std::unique_ptr<CLinkClient>& link : m_links) link->Kill();
  }
  {
    std::unique_lock lock(m_lock);
    auto allDone = [this] {
      return std::all_of(m_workers.begin(), m_workers.end(),
                         [](const Worker& worker) { return worker.done->load(); });
    };
    while (!m_ended.wait_for(lock, std::chrono::seconds(1), allDone)) {
      // Every wait of a connection thread is bounded and Kill ends it, so this ends too.
      LogMessage("link server - waiting for %d links to disconnect\n",
                 static_cast<int>(m_links.size()));
    }
  }
  // Still needed once every done flag is set, because Serve uses m_ended after storing its flag.
  // The members may go only when the threads are joined.
  ReapWorkers(true);
  LogMessage("link server - exit\n");
}

void CLinkServer::Update() {
  ReapWorkers(false);
  if (!m_listenSocket.Valid()) return;

  pollfd entry{m_listenSocket.Get(), POLLIN, 0};
  // A time-out of 0 makes this a look, not a wait. At most one connection is accepted per call;
  // others stay pending for the next pass.
  const int ready = ::poll(&entry, 1, 0);
  if (ready < 0) {
    if (errno != EINTR) {
      LogMessage("link server error - select error (error %d)\n", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  if (ready == 0) return;

  sockaddr_in address{};
  socklen_t size = sizeof address;
  // On Linux the accepted socket does not inherit the listener's non-blocking mode, so it blocks,
  // like the secondary's socket after Connect.
  UniqueFd socket(
      ::accept4(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC));
  if (!socket.Valid()) {
    // Gone again before the accept, or interrupted: nothing was pending after all.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      LogMessage("link server error - accept error (error %d)\n", errno);
    }
    return;
  }

  auto owned = std::make_unique<CLinkClient>(*this, std::move(socket), address);
  CLinkClient* client = owned.get();
  {
    const std::scoped_lock lock(m_lock);
    // Listed before its thread starts, because Serve looks the client up in m_links at the end. A
    // very short connection could otherwise finish before it was listed and then stay there.
    m_links.push_back(std::move(owned));
  }
  // Shared between the thread and its Worker, so the flag stays put when m_workers moves its
  // entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    m_workers.push_back(Worker{std::thread([this, client, done] { Serve(client, done); }), done});
  } catch (const std::system_error&) {
    LogMessage("error - unable to spawn link client thread\n");
    // Nothing would serve it: it goes at once rather than staying listed.
    std::unique_ptr<CLinkClient> unserved;
    {
      const std::scoped_lock lock(m_lock);
      // This finds the client for certain: no thread runs for it, so nothing else has removed it.
      auto found = std::find_if(m_links.begin(), m_links.end(),
                                [client](const auto& link) { return link.get() == client; });
      unserved = std::move(*found);
      m_links.erase(found);
    }
    unserved->Kill();
  }
}

void CLinkServer::Serve(CLinkClient* client, std::shared_ptr<std::atomic<bool>> done) {
  client->Go();
  std::unique_ptr<CLinkClient> ended;
  {
    const std::scoped_lock lock(m_lock);
    auto found = std::find_if(m_links.begin(), m_links.end(),
                              [client](const auto& link) { return link.get() == client; });
    if (found != m_links.end()) {
      ended = std::move(*found);
      m_links.erase(found);
    }
  }
  // Destroyed outside the lock: Broadcast never waits for a connection that is going.
  ended.reset();
  {
    const std::scoped_lock lock(m_lock);
    // Stored under the lock although it is atomic: the destructor tests the flags under m_lock,
    // and a store between its test and its wait would lose the wake-up.
    done->store(true);
  }
  m_ended.notify_all();
}

// Packs the running workers to the front in their order. With A running, B done and C running, B
// is joined, C moves into B's place and the emptied last entry is erased. The place written to has
// been joined or moved from before, as assigning over a joinable thread ends the process. With all
// set, every worker is joined and the list ends up empty.
void CLinkServer::ReapWorkers(bool all) {
  auto keep = m_workers.begin();
  for (Worker& worker : m_workers) {
    if (all || worker.done->load()) {
      worker.thread.join();
    } else {
      // Moving a running thread onto itself would end the process.
      if (&*keep != &worker) *keep = std::move(worker);
      ++keep;
    }
  }
  m_workers.erase(keep, m_workers.end());
}

// The list also holds clients still in their handshake, whose queues Handshake opens only after
// the password is accepted.
void CLinkServer::Broadcast(const LinkMessage& message) {
  const std::scoped_lock lock(m_lock);
  for (const std::unique_ptr<CLinkClient>& link : m_links) link->QueueMessage(message);
}

void CLinkServer::Relay(const LinkMessage& message, const CLinkClient* origin) {
  const std::scoped_lock lock(m_lock);
  for (const std::unique_ptr<CLinkClient>& link : m_links) {
    if (link.get() != origin) link->QueueMessage(message);
  }
}

LinkStatus CLinkServer::Status() const {
  LinkStatus status;
  status.role = LinkRole::kPrimary;
  const std::scoped_lock lock(m_lock);
  // A connection appears here from the moment it is listed, so one still in its handshake shows as
  // not ready.
  for (const std::unique_ptr<CLinkClient>& link : m_links) {
    status.connections.push_back({link->Name(), link->Ready()});
  }
  return status;
}

std::size_t CLinkServer::QueuedBytes() const {
  // Keeps the list fixed during the sum. Connection threads may still drain their queues
  // meanwhile, so the total is a snapshot.
  const std::scoped_lock lock(m_lock);
  std::size_t total = 0;
  for (const std::unique_ptr<CLinkClient>& link : m_links) total += link->QueuedBytes();
  return total;
}
