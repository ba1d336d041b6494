/*
 * Connects to the primary, shakes hands, then alternates between sending queued messages and
 * handling received ones, all on a background thread. CLink::Go runs Connect, Handshake and Run in
 * that order, each entered only if the one before it succeeded, and then closes the socket
 * whatever the outcome. CLinkThread::Run builds a fresh CLink for each attempt and publishes it in
 * m_current, through which Queue, Status, Reset and Stop reach it. m_lock guards that pointer and
 * the two flags that coordinate the stop.
 */
#include "link/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "bencode/bencode.h"
#include "util/log.h"
#include "util/time.h"

namespace {

// The pause between two connection attempts of a secondary.
constexpr auto kRetryDelay = std::chrono::seconds(10);

std::string LinkName(const LinkSettings& settings) {
  return settings.connect + ":" + std::to_string(settings.port);
}

}  // namespace

void WarnIfNoLinkPassword(const LinkSettings& settings) {
  if (!settings.password.empty()) return;
  LogMessage(
      "link warning - vorb_tlink_password is empty, so anyone who reaches the link port can "
      "link to this tracker\n");
}

CLink::CLink(const LinkSettings& settings, LinkAnnounceSink sink)
    : m_password(settings.password),
      m_sink(std::move(sink)),
      m_socket(LinkName(settings), settings.socketTimeout, true) {
  m_address.sin_family = AF_INET;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(settings.connect.c_str(), nullptr, &hints, &found) == 0 && found) {
    m_address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  } else {
    LogMessage("link error (%s) - unable to get host entry\n", Name().c_str());
    // Construction still runs to its end after this; Go later sees the killed state and skips
    // Connect.
    m_socket.Kill();
  }
  // The port wraps at 16 bits: 70000 gives 4464, while 65536 gives 0 and is refused.
  const int port = settings.port % 65536;
  if (port == 0) {
    LogMessage("link error (%s) - invalid port %d\n", Name().c_str(), settings.port);
    m_socket.Kill();
  }
  m_address.sin_port = htons(static_cast<uint16_t>(port));
}

bool CLink::Connect() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    LogMessage("link error (%s) - unable to allocate socket (error %d)\n", Name().c_str(), errno);
    return false;
  }
  // The connect runs without blocking so that Kill and the time-out can end it.
  int error = 0;
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) !=
      0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Preset so that running out of time is reported as a time-out; a result read from the
      // socket overwrites it.
      error = ETIMEDOUT;
      const int64_t deadline = MonotonicMs() + int64_t{m_socket.TimeoutSeconds()} * 1000;
      while (!m_socket.Killed() && MonotonicMs() < deadline) {
        // Waits at most 100 ms at a time, so that a Kill is noticed soon even when the socket
        // reports nothing. An interrupted poll just goes round again.
        pollfd entry{socket.Get(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, 100);
        if (ready < 0 && errno != EINTR) {
          error = errno;
          break;
        }
        if (ready > 0) {
          // A failed connect also wakes the poll, so SO_ERROR decides: 0 means connected, anything
          // else is the reason it failed.
          socklen_t size = sizeof error;
          if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
          break;
        }
      }
    }
  }
  // Tested before error, because a Kill during the wait leaves ETIMEDOUT there, which would be
  // logged as a failed connect.
  if (m_socket.Killed()) return false;
  if (error != 0) {
    LogMessage("link error (%s) - unable to connect (error %d)\n", Name().c_str(), error);
    return false;
  }
  // Blocking from here on: every receive first polls, every send has its time-out.
  const int flags = ::fcntl(socket.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.Get(), F_SETFL, flags & ~O_NONBLOCK);
  m_socket.Attach(std::move(socket));
  return true;
}

bool CLink::Handshake() {
  m_socket.SendMessage(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting)));
  const LinkMessage version = m_socket.ReceiveMessage(true);
  if (m_socket.Killed()) return false;
  if (version.type != LINK_VERSION || version.payload != kLinkGreeting) {
    LogMessage("link error (%s) - incompatible version, disconnecting\n", Name().c_str());
    return false;
  }

  const LinkMessage info = m_socket.ReceiveMessage(true);
  if (m_socket.Killed()) return false;
  if (info.type != LINK_INFO) {
    LogMessage("link error (%s) - unexpected message, disconnecting\n", Name().c_str());
    return false;
  }
  const std::unique_ptr<CAtom> decoded = Decode(info.payload);
  // Points into decoded, which must stay alive as long as dictionary and value are used.
  const auto* dictionary = AtomAs<CAtomDicti>(decoded.get());
  if (!dictionary) {
    LogMessage("link error (%s) - bad info message, disconnecting\n", Name().c_str());
    return false;
  }
  std::optional<std::string> nonce;
  if (const CAtom* value = dictionary->GetItem("nonce")) nonce = value->ToString();

  m_socket.SendMessage(MakeLinkMessage(LINK_PASSWORD, LinkPasswordProof(m_password, nonce)));
  // Sent without waiting for a verdict on the proof. The primary checks the proof first and reads
  // this message in its own loop, so the log line below does not mean that the password was
  // accepted.
  m_socket.SendMessage(MakeLinkMessage(LINK_READY, ""));
  if (m_socket.Killed()) return false;
  LogMessage("link (%s) - ready\n", Name().c_str());
  return true;
}

void CLink::Run() {
  while (!m_socket.Killed()) {
    m_socket.SendQueued();
    const LinkMessage message = m_socket.ReceiveMessage(false);
    switch (message.type) {
      case 0:
        break;
      case LINK_ANNOUNCE:
        // A payload that does not decode is dropped without a log line, and the link stays up.
        if (std::optional<AnnounceRecord> record = DecodeLinkAnnounce(message.payload)) {
          m_sink(std::move(*record));
        }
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

void CLink::Go() {
  if (!m_socket.Killed() && Connect()) {
    LogMessage("link (%s) - link established\n", Name().c_str());
    if (Handshake()) Run();
  }
  m_socket.Close();
}

CLinkThread::CLinkThread(LinkSettings settings, LinkAnnounceSink sink)
    : m_settings(std::move(settings)), m_sink(std::move(sink)) {}

CLinkThread::~CLinkThread() { Stop(); }

bool CLinkThread::Start() {
  WarnIfNoLinkPassword(m_settings);
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    LogMessage("error - unable to spawn link thread\n");
    return false;
  }
  return true;
}

void CLinkThread::Run() {
  std::unique_lock lock(m_lock);
  while (!m_stopping) {
    lock.unlock();
    // Built outside the lock: the host lookup may take a while, and the announce path takes the
    // lock to reach the current link.
    auto link = std::make_shared<CLink>(m_settings, m_sink);
    lock.lock();
    // A Stop that came meanwhile found nothing to kill.
    if (m_stopping) link->Kill();
    // Published under the same hold of the lock as the test of m_stopping. A Stop that takes the
    // lock later finds the link here and kills it, so neither order leaves Go running unkilled.
    m_current = link;
    lock.unlock();
    link->Go();
    lock.lock();
    m_current.reset();
    lock.unlock();
    // Dropped outside the lock; any reference a main-thread call still holds ends with it.
    link.reset();
    lock.lock();
    // Stop cuts the pause short through the predicate. The pause follows a link that ran for hours
    // just as it follows a failed connect.
    m_wake.wait_for(lock, kRetryDelay, [this] { return m_stopping; });
  }
  // The loop is left with the lock held, so this change cannot fall between Stop's test of m_done
  // and its wait.
  m_done = true;
  m_wake.notify_all();
}

void CLinkThread::Stop() {
  // Not joinable means the thread never started or was already joined, so the destructor may call
  // Stop again after an explicit one.
  if (!m_thread.joinable()) return;
  std::shared_ptr<CLink> link;
  {
    const std::scoped_lock lock(m_lock);
    m_stopping = true;
    link = m_current;
  }
  m_wake.notify_all();
  if (link) link->Kill();
  link.reset();
  {
    std::unique_lock lock(m_lock);
    while (!m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_done; })) {
      LogMessage("server - waiting for link to disconnect\n");
    }
  }
  m_thread.join();
}

std::shared_ptr<CLink> CLinkThread::Current() const {
  const std::scoped_lock lock(m_lock);
  return m_current;
}

// A link is current from before it connects, so a message can be handed to it while the handshake
// is still under way.
void CLinkThread::Queue(const LinkMessage& message) {
  if (const std::shared_ptr<CLink> link = Current()) link->QueueMessage(message);
}

LinkStatus CLinkThread::Status() const {
  LinkStatus status;
  if (const std::shared_ptr<CLink> link = Current()) {
    status.role = LinkRole::kSecondary;
    status.primary = link->Name();
  }
  return status;
}

// Kills just the current connection. Run then waits out its pause and builds a new one, which
// looks up the host again.
bool CLinkThread::Reset() {
  const std::shared_ptr<CLink> link = Current();
  if (!link) return false;
  link->Kill();
  return true;
}
