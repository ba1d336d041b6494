// CIoThread: one of the server's few I/O threads. It accepts connections from the shared
// listening socket, reads requests, writes answers and keeps the time-outs of every connection in
// its custody, waiting on its own epoll. A complete request goes to the main thread
// (CHandOff::HandBack); an answer comes back through Watch or Resume (hand_off.h).
//
// Custody is ownership: the thread that acts on a connection holds its std::unique_ptr, and it
// moves to the other side with the connection. A connection in this thread's custody (kReceiving
// or kSending) is touched by this thread alone; one that ends here is destroyed here.
//
// Slow clients. Each wait is limited to socket_timeout and a whole request, from its first byte
// to its last, to twice that. At the connection limit, a thread that holds connections waiting
// for their requests lets the one of them that has waited longest (and at least a moment) give
// way to a new connection, so that clients trickling bytes cannot hold every slot while one that
// sends its request at once is kept out. Each thread chooses among its own connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fd.h"

class CClient;
class CHandOff;

class CIoThread {
 public:
  explicit CIoThread(CHandOff& handOff);
  // Stops the thread if it still runs and destroys the connections it holds.
  ~CIoThread();
  CIoThread(const CIoThread&) = delete;
  CIoThread& operator=(const CIoThread&) = delete;

  // Creates the descriptors and starts the thread; false (logged) when that fails.
  bool Start();
  // Ends and joins the thread. Connections still in its custody are destroyed with it.
  void Stop();
  // Main thread: hands over a connection in kReceiving (wait for its next request) or kSending
  // (write its answer) and wakes the thread.
  void Watch(std::unique_ptr<CClient> client);
  // Main thread: hands back a kept-alive connection in kReceiving whose answer has gone out. Its
  // socket is armed from the calling thread, so that a sleeping I/O thread need not be woken
  // just to wait for the next request.
  void Resume(std::unique_ptr<CClient> client);
  // Whether the thread is waiting in epoll_wait (a hint, for the main thread's choice to spin).
  bool Asleep() const { return m_sleeping.load(std::memory_order_relaxed); }
  // Main thread: stops accepting and returns once the thread no longer touches the listening
  // socket, so that it can be closed.
  void StopAccepting();
  // Any thread: makes the thread look at whether it should accept again: after the server has
  // opened for connections (Nudge), or after a connection has ended while the thread had stopped
  // accepting at the limit (WakeIfAcceptPaused, which costs nothing otherwise).
  void Nudge();
  void WakeIfAcceptPaused();
  // Any thread: another I/O thread was woken for a new connection it could not take; this one
  // tries to accept it if it may.
  void TryAccept();

 private:
  using Custody = std::list<std::unique_ptr<CClient>>;

  void Run();
  void Wake();
  void TakeIncoming(int64_t now);
  bool WantAccepting(int64_t now) const;
  void UpdateAccepting(int64_t now);
  void SetAccepting(bool on);
  // passOn: woken by the listening socket itself, so a newcomer this thread cannot take is
  // passed on to the others (who do not pass it on again).
  void AcceptPending(int64_t now, bool passOn);
  // Takes custody: the connection joins the end of m_waiting with the deadline it carries.
  void Keep(std::unique_ptr<CClient> client);
  // A receiving connection whose buffer holds part of a request starts its whole-request limit.
  void NoteRequestStart(CClient* client, int64_t now);
  // The receiving connection in custody that has waited longest for its request (null when none
  // does), and the same once it has waited long enough to give way at the limit.
  CClient* OldestWaiting() const;
  CClient* LongestWaiting(int64_t now) const;
  // Closes a connection in custody without a word (time-out, eviction).
  void Drop(CClient* client);
  // Restarts the connection's time-out and waits for its socket.
  void Arm(CClient* client, int64_t now);
  // Reads or writes what the socket allows and moves the connection on.
  void OnReady(CClient* client, int64_t now);
  void Expire(int64_t now);
  // Gives up custody; the caller hands the connection on or lets it be destroyed.
  std::unique_ptr<CClient> Release(CClient* client);
  // How long epoll_wait may sleep: up to the first deadline, -1 for no limit.
  int WaitMs(int64_t now) const;

  CHandOff& m_handOff;
  UniqueFd m_epollFd;
  UniqueFd m_wakeFd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;

  // Handed over by the main thread. m_sleeping is set while the thread may block in epoll_wait,
  // so that the main thread writes the wake-up descriptor only when the thread would not look at
  // the list by itself.
  std::mutex m_incomingLock;
  std::vector<std::unique_ptr<CClient>> m_incoming;
  std::vector<std::unique_ptr<CClient>> m_taken;
  std::atomic<bool> m_hasIncoming{false};
  std::atomic<bool> m_sleeping{false};
  std::atomic<int64_t> m_sleepUntilMs{0};  // while m_sleeping: when the thread wakes by itself

  // Accepting: the listening socket is in this thread's epoll while m_accepting. At the
  // connection limit it is taken out and m_acceptPaused set; whoever then ends a connection
  // wakes the thread to look again.
  bool m_accepting = false;
  std::atomic<bool> m_acceptPaused{false};
  std::atomic<bool> m_acceptStopRequested{false};
  std::atomic<bool> m_acceptStopped{false};
  std::atomic<bool> m_tryAccept{false};
  int64_t m_acceptResumeMs = 0;      // after a shortage of descriptors or memory
  std::vector<CClient*> m_accepted;  // the batch being accepted, in custody in m_waiting

  // Every connection in this thread's custody, oldest wait deadline first. All waits have the
  // same length (socket_timeout), so appending on every refresh keeps the order.
  Custody m_waiting;
  // The receiving connections in custody with part of a request in, by when the first byte
  // came: all whole-request limits have the same length, so this is their order too.
  std::list<CClient*> m_requests;
};
