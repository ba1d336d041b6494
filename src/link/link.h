// The secondary side of the tracker link.
//
// CLink is one connection attempt to the primary: it connects, greets, proves the password,
// then sends the tracker's accepted announces and hands the announces it receives to the sink
// until the connection ends. One object per attempt; never restarted.
//
// CLinkThread is the link thread of a secondary: it runs one CLink after another, 10 seconds
// apart, for as long as the tracker runs, and publishes the current one so that the main thread
// can queue announces on it (Queue), show it and reset it (CLinkStatus). The current CLink is
// shared: a main-thread caller holds its own reference for the length of its call, so the link
// thread's replacing it never frees an object in use. The link thread itself closes each CLink
// (sending LINK_CLOSE, under the socket time-out) before letting go of it, so the main thread
// never ends up waiting on that send.
//
// Threads: Go runs on the link thread; Kill, QueueMessage and Name on any thread. CLinkThread's
// Start, Stop, Queue, Status and Reset are for the main thread.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "link/frame.h"
#include "link/link_socket.h"
#include "link/settings.h"
#include "tracker/link_status.h"

class CLink {
 public:
  // Resolves the primary's host (by name, else as a dotted address) and checks the port; a
  // failure is logged and leaves the object killed, so that Go returns at once.
  CLink(const LinkSettings& settings, LinkAnnounceSink sink);
  virtual ~CLink() = default;
  CLink(const CLink&) = delete;
  CLink& operator=(const CLink&) = delete;

  // The link thread: the whole connection, from connect to its end, then the close.
  void Go();
  // Any thread: ends the connection; a blocked connect, receive or send returns.
  void Kill() { m_socket.Kill(); }
  // Any thread.
  void QueueMessage(const LinkMessage& message) { m_socket.QueueMessage(message); }
  // The configured host, ":" and the port: the link name of its log lines.
  const std::string& Name() const { return m_socket.Name(); }

 private:
  bool Connect();
  bool Handshake();
  void Run();

  const std::string m_password;
  const LinkAnnounceSink m_sink;
  sockaddr_in m_address{};
  CLinkSocket m_socket;
};

class CLinkThread final : public CLinkStatus {
 public:
  CLinkThread(LinkSettings settings, LinkAnnounceSink sink);
  // Stops the thread if it still runs.
  ~CLinkThread() override;
  CLinkThread(const CLinkThread&) = delete;
  CLinkThread& operator=(const CLinkThread&) = delete;

  // Starts the link thread; false (logged "error - unable to spawn link thread") when it cannot.
  bool Start();
  // Ends the current link and the thread, and waits for it: logging "server - waiting for link
  // to disconnect" each second. Every wait of the thread is bounded, so the wait ends.
  void Stop();

  // Sends message to the primary when there is a current link; dropped between attempts.
  void Queue(const LinkMessage& message);

  // CLinkStatus.
  LinkStatus Status() const override;
  bool Reset() override;

 private:
  void Run();
  std::shared_ptr<CLink> Current() const;

  const LinkSettings m_settings;
  const LinkAnnounceSink m_sink;

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::shared_ptr<CLink> m_current;  // guarded by m_lock
  bool m_stopping = false;           // guarded by m_lock
  bool m_done = false;               // guarded by m_lock: the thread has left its loop
  std::thread m_thread;
};
