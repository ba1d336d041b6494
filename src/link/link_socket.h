// CLinkSocket: the connected end of one link connection, shared by both sides (CLink on a
// secondary, CLinkClient on a primary hold one each). It frames and sends messages, receives and
// parses them, and keeps the send queue that other threads fill.
//
// Threads. One thread owns the connection (its link thread): it alone calls Attach, SendMessage,
// ReceiveMessage, SendQueued and Close, and only it touches the buffers. Any thread may call
// QueueMessage, Kill, Killed and QueuedBytes. The descriptor is closed only by Close, on the
// owner's thread and under the descriptor lock, so Kill (which shuts the socket down under the
// same lock, to end a receive or send that is blocked) never reaches a closed or reused
// descriptor.
//
// A queued message wakes the owner's wait for the socket, so announces are sent at once.
//
// Bounds. Every wait is bounded: a receive that must wait for a message waits at most the
// socket time-out, a send at most the socket time-out per call, and both look at the kill flag
// at least every 100 ms. The queue holds at most kMaxLinkQueueBytes of payload; a message past
// that ends the connection, since a peer that far behind has stopped reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "link/frame.h"
#include "util/fd.h"

// About 25,000 announces.
inline constexpr std::size_t kMaxLinkQueueBytes = 4 * 1024 * 1024;

class CLinkSocket {
 public:
  // name is the link name of every log line; timeoutSeconds bounds each wait (at least 1).
  // queueOpen false keeps QueueMessage dropping until OpenQueue.
  CLinkSocket(std::string name, int timeoutSeconds, bool queueOpen);
  ~CLinkSocket() = default;
  CLinkSocket(const CLinkSocket&) = delete;
  CLinkSocket& operator=(const CLinkSocket&) = delete;

  const std::string& Name() const { return m_name; }
  int TimeoutSeconds() const { return m_timeoutSeconds; }

  // Owner thread: takes the connected socket and sets its send time-out. When Kill came first
  // the socket is shut down at once.
  void Attach(UniqueFd socket);
  // Any thread: nothing more is sent or received; a blocked receive or send returns.
  void Kill();
  bool Killed() const { return m_kill.load(); }

  // Owner thread. Does nothing once killed; a socket error is logged (unless quiet) and kills.
  void SendMessage(const LinkMessage& message, bool quiet = false);
  // Owner thread. With wait, the next message, or type 0 when the connection ends, fails or
  // stays silent for the time-out (logged as a receive error, ETIMEDOUT); without it, what is
  // complete after at most 100 ms (type 0 when nothing is). Type 0 once killed.
  LinkMessage ReceiveMessage(bool wait);

  // Any thread. Appends a copy while the queue is open and within its bound. Past the bound the
  // connection is killed (logged once). Dropped silently while closed.
  void QueueMessage(const LinkMessage& message);
  // Any thread: lets QueueMessage append (a primary opens it once the password is proved, so
  // that a connection that never authenticates holds nothing).
  void OpenQueue();
  // Owner thread: sends everything queued, in order, leaving the queue empty.
  void SendQueued();
  // Any thread: payload bytes waiting in the queue.
  std::size_t QueuedBytes() const;

  // Owner thread, once, at the end: sends LINK_CLOSE unless killed (quietly: the other end may
  // have gone already), closes the socket and logs "link broken".
  void Close();

 private:
  // Receives once into the buffer; false when the connection ended or failed (kill set).
  bool ReceiveSome();
  // Waits up to timeoutMs for the socket to become readable: 1 readable, 0 not yet (or a
  // message was queued, which ends the wait), -1 failed.
  int WaitReadable(int timeoutMs);
  // The next complete frame in the buffer; a malformed one is logged and kills.
  LinkMessage ParseMessage();

  const std::string m_name;
  const int m_timeoutSeconds;
  std::atomic<bool> m_kill{false};

  // Guards m_socket against the owner's Close while another thread's Kill shuts it down. The
  // owner reads it without the lock, since only the owner changes it.
  std::mutex m_socketLock;
  UniqueFd m_socket;

  std::string m_receiveBuffer;  // owner thread
  std::string m_sendBuffer;     // owner thread

  // Signalled by QueueMessage so that the owner sends at once instead of after its 100 ms wait
  // for the socket. Without it (eventfd failed) the wait simply runs out.
  UniqueFd m_queued;

  mutable std::mutex m_queueLock;
  bool m_queueOpen;                  // guarded by m_queueLock
  std::vector<LinkMessage> m_queue;  // guarded by m_queueLock
  std::size_t m_queuedBytes = 0;     // guarded by m_queueLock
};
