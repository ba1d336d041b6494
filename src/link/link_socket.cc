/*
 * Carries one connection from Attach to Close, with a single kill flag deciding whether anything
 * still moves. An outgoing message is encoded whole and sent in a loop; messages from other
 * threads gather in a locked list until the owner swaps it out in SendQueued. Incoming bytes pile
 * up in the receive buffer, and ReceiveMessage alternates between parsing one frame from it,
 * waiting and reading more. Socket errors, bad frames, a silent peer and a full queue set the
 * flag, after which sends and receives return at once and only Close is left to do.
 */
#include "link/link_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/log.h"
#include "util/time.h"

namespace {

// How often a wait looks at the kill flag, and the longest a receive without wait waits.
constexpr int kPollSliceMs = 100;
constexpr std::size_t kReceiveChunk = 16384;

}  // namespace

// The floor of 1 second matters to the send time-out, since a zero SO_SNDTIMEO means no limit at
// all.
CLinkSocket::CLinkSocket(std::string name, int timeoutSeconds, bool queueOpen)
    : m_name(std::move(name)),
      m_timeoutSeconds(std::max(1, timeoutSeconds)),
      m_queued(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_queueOpen(queueOpen) {}

void CLinkSocket::Attach(UniqueFd socket) {
  timeval timeout{};
  timeout.tv_sec = m_timeoutSeconds;
  // A peer that stops reading fails the send after the time-out instead of holding the thread.
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const std::scoped_lock lock(m_socketLock);
  m_socket = std::move(socket);
  // Kill sets the flag before it takes this lock, so whichever of the two comes second sees the
  // other's work: Kill finds the socket, or the flag is found here.
  if (m_kill.load()) ::shutdown(m_socket.Get(), SHUT_RDWR);
}

void CLinkSocket::Kill() {
  m_kill.store(true);
  const std::scoped_lock lock(m_socketLock);
  if (m_socket.Valid()) ::shutdown(m_socket.Get(), SHUT_RDWR);
}

void CLinkSocket::SendMessage(const LinkMessage& message, bool quiet) {
  if (m_kill.load() || !m_socket.Valid()) return;
  m_sendBuffer = EncodeLinkFrame(message);
  std::size_t sent = 0;
  // send may take only part of the frame: if it takes 60 of 100 bytes, the next call starts at
  // offset 60.
  while (sent < m_sendBuffer.size()) {
    const ssize_t n = ::send(m_socket.Get(), m_sendBuffer.data() + sent, m_sendBuffer.size() - sent,
                             MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR && !m_kill.load()) continue;
    const int error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    // A send that fails because another thread killed the link is not an error of its own.
    if (!m_kill.exchange(true) && !quiet) {
      LogMessage("link error (%s) - send error (error %d)\n", m_name.c_str(), error);
    }
    break;
  }
  m_sendBuffer.clear();
}

int CLinkSocket::WaitReadable(int timeoutMs) {
  pollfd entries[2] = {{m_socket.Get(), POLLIN, 0}, {m_queued.Get(), POLLIN, 0}};
  const int ready = ::poll(entries, m_queued.Valid() ? 2 : 1, timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    LogMessage("link warning (%s) - select error (error %d)\n", m_name.c_str(), errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
    return -1;
  }
  // Reading sets the eventfd's counter back to zero; left unread, it would make every later poll
  // return at once.
  if (entries[1].revents != 0) {
    eventfd_t count = 0;
    (void)::eventfd_read(m_queued.Get(), &count);
  }
  return entries[0].revents != 0 ? 1 : 0;
}

// True does not promise new bytes: a read that would have blocked also gives true, and the caller
// then parses an unchanged buffer.
bool CLinkSocket::ReceiveSome() {
  char chunk[kReceiveChunk];
  for (;;) {
    const ssize_t n = ::recv(m_socket.Get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      m_receiveBuffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A reset is the other end going away, like an orderly close.
    if (n < 0 && errno != ECONNRESET && !m_kill.load()) {
      LogMessage("link error (%s) - receive error (error %d)\n", m_name.c_str(), errno);
    }
    m_kill.store(true);
    return false;
  }
}

// Type 0 stands for an unfinished frame as well as a bad one; callers tell them apart by the kill
// flag.
LinkMessage CLinkSocket::ParseMessage() {
  LinkMessage message;
  switch (ParseLinkFrame(m_receiveBuffer, message)) {
    case LinkParse::kMessage:
      return message;
    case LinkParse::kNeedMore:
      break;
    case LinkParse::kBadStart:
      LogMessage("link error (%s) - unexpected character, disconnecting\n", m_name.c_str());
      m_kill.store(true);
      break;
    case LinkParse::kOversized:
      LogMessage("link error (%s) - message too long, disconnecting\n", m_name.c_str());
      m_kill.store(true);
      break;
  }
  return LinkMessage{};
}

LinkMessage CLinkSocket::ReceiveMessage(bool wait) {
  if (m_kill.load() || !m_socket.Valid()) return LinkMessage{};
  // Two frames may arrive in one read: what is buffered is delivered before waiting again.
  LinkMessage message = ParseMessage();
  if (message.type != 0 || m_kill.load()) return message;

  if (!wait) {
    if (WaitReadable(kPollSliceMs) == 1 && ReceiveSome()) message = ParseMessage();
    return message;
  }

  // Set once, so the bytes of an unfinished frame do not extend it. A time-out of 15 puts it 15000
  // ms ahead, and with 40 ms remaining the wait below is 40 ms, not 100.
  const int64_t deadline = MonotonicMs() + int64_t{m_timeoutSeconds} * 1000;
  for (;;) {
    if (m_kill.load()) return LinkMessage{};
    const int64_t remaining = deadline - MonotonicMs();
    if (remaining <= 0) {
      LogMessage("link error (%s) - receive error (error %d)\n", m_name.c_str(), ETIMEDOUT);
      m_kill.store(true);
      return LinkMessage{};
    }
    const int ready = WaitReadable(static_cast<int>(std::min<int64_t>(remaining, kPollSliceMs)));
    if (ready != 1) continue;
    if (!ReceiveSome()) return LinkMessage{};
    message = ParseMessage();
    if (message.type != 0 || m_kill.load()) return message;
  }
}

void CLinkSocket::QueueMessage(const LinkMessage& message) {
  {
    const std::scoped_lock lock(m_queueLock);
    if (!m_queueOpen || m_kill.load()) return;
    // Only payload bytes are counted, and a message that brings the sum to exactly the bound still
    // fits.
    if (m_queuedBytes + message.payload.size() <= kMaxLinkQueueBytes) {
      m_queue.push_back(message);
      m_queuedBytes += message.payload.size();
      if (m_queued.Valid()) (void)::eventfd_write(m_queued.Get(), 1);
      return;
    }
    // Nothing more is queued for a link that is ending.
    m_queueOpen = false;
    m_queue.clear();
    m_queuedBytes = 0;
  }
  // Done after the queue lock is released, so that it is never held together with the socket lock
  // Kill takes.
  LogMessage("link error (%s) - send queue full, disconnecting\n", m_name.c_str());
  Kill();
}

void CLinkSocket::OpenQueue() {
  const std::scoped_lock lock(m_queueLock);
  m_queueOpen = true;
}

void CLinkSocket::SendQueued() {
  std::vector<LinkMessage> taken;
  {
    const std::scoped_lock lock(m_queueLock);
    // The swap keeps the lock short: a send may block, and other threads go on queueing into the
    // emptied list meanwhile.
    taken.swap(m_queue);
    m_queuedBytes = 0;
  }
  for (const LinkMessage& message : taken) SendMessage(message);
}

std::size_t CLinkSocket::QueuedBytes() const {
  const std::scoped_lock lock(m_queueLock);
  return m_queuedBytes;
}

void CLinkSocket::Close() {
  // Must come before the socket is reset, because SendMessage does nothing without a valid one.
  SendMessage(MakeLinkMessage(LINK_CLOSE, ""), true);
  {
    const std::scoped_lock lock(m_socketLock);
    m_socket.Reset();
  }
  {
    const std::scoped_lock lock(m_queueLock);
    m_queueOpen = false;
    m_queue.clear();
    m_queuedBytes = 0;
  }
  m_receiveBuffer.clear();
  LogMessage("link (%s) - link broken\n", m_name.c_str());
}
