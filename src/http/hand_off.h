// CHandOff: the one owner of the connection hand-off. Every move of a connection between the
// I/O threads and the main thread, and the connection limit, go through here; the connections
// (client.h) and the I/O threads (io_thread.h) see this object and the settings, never the
// server, so the three files depend one way: hand_off <- client <- io_thread <- server.
//
// The road of one connection. Custody is ownership: whoever holds a connection's
// std::unique_ptr is the one thread that acts on it, and custody changes hands only at the two
// points named here, each under its own lock.
//   1. An I/O thread takes a slot (ReserveSlot) and accepts: kReceiving, in that thread's custody.
//   2. Its request is complete: the thread stores kRequestReady and calls HandBack, which puts
//      it on the ready list and wakes the main thread.
//   3. The main thread takes it (TakeReady), answers it (Process) and writes what the socket
//      takes at once; the rest, or a kept-alive connection's wait for its next request, goes
//      back to the same I/O thread through CIoThread::Watch or CIoThread::Resume (that thread's
//      incoming list), which is step 1's custody again.
//   4. Wherever a connection ends it is destroyed by its holder, which gives its slot back
//      (ReleaseSlot) once the descriptor is closed.
//
// CServer owns the one CHandOff and outlives every connection. Thread-safe, except TakeReady
// and Wait, which belong to the main thread; WakeMain is also async-signal-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/answer_memory.h"
#include "http/settings.h"
#include "util/fd.h"

class CClient;

class CHandOff {
 public:
  explicit CHandOff(const HttpSettings& settings);
  ~CHandOff();
  CHandOff(const CHandOff&) = delete;
  CHandOff& operator=(const CHandOff&) = delete;

  // Creates the main thread's wake-up descriptor; false (logged) when that fails.
  bool Open();

  const HttpSettings& Settings() const { return m_settings; }
  // The memory large answers waiting to be sent hold. Any thread.
  CAnswerMemory& AnswerMemory() { return m_answerMemory; }

  // The listening socket (owned by the server), -1 when there is none, and whether connections
  // may be accepted (from the moment the tracker exists until the server's destructor starts).
  int ListenSocket() const { return m_listenSocket.load(); }
  void SetListenSocket(int socket) { m_listenSocket.store(socket); }
  bool AcceptOpen() const { return m_acceptOpen.load(); }
  void SetAcceptOpen(bool open) { m_acceptOpen.store(open); }

  // A slot of maxConns for a connection about to be accepted; false at the limit. A CClient
  // takes over the slot and gives it back when it is destroyed; slotFreed (set once, before any
  // connection exists) is then called on the thread that destroyed it.
  bool ReserveSlot();
  void ReleaseSlot();
  // The same for a slot held tentatively while its thread accepts (the accept may find nobody):
  // Settle keeps it for the new connection or gives it back. WaitForTentative lets the slots
  // other threads hold that way be settled first (for a short while at most), so that a thread
  // at the limit does not close a waiting connection for a slot that is about to come free.
  bool ReserveTentative();
  void SettleTentative(bool keep);
  void WaitForTentative() const;
  int ConnectionCount() const { return m_open.load(); }
  void SetSlotFreed(std::function<void()> slotFreed) { m_slotFreed = std::move(slotFreed); }
  // An I/O thread woken for a new connection that it cannot take at the limit (no connection
  // of its own may give way) passes it on: passNewcomer (set once, like slotFreed) has the
  // other threads try to accept it, since the wake-up went to this thread alone.
  void PassNewcomer() {
    if (m_passNewcomer) m_passNewcomer();
  }
  void SetPassNewcomer(std::function<void()> passNewcomer) {
    m_passNewcomer = std::move(passNewcomer);
  }

  // I/O threads: a connection with a complete request, for the main thread.
  void HandBack(std::unique_ptr<CClient> client);
  bool HasReady() const { return m_hasReady.load(std::memory_order_relaxed); }
  // Main thread: appends the connections handed back, in the order they completed.
  void TakeReady(std::vector<std::unique_ptr<CClient>>& into);
  // Main thread: sleeps until a connection is handed back, WakeMain is called or milliseconds
  // pass.
  void Wait(int milliseconds);
  // Any thread, or a signal handler: ends the main thread's Wait.
  void WakeMain();
  // Any thread: work from another source than the connections waits for the main thread. Wait
  // returns at once while the signal is set; the main thread clears it before it serves the
  // sources, so a signal raised meanwhile holds for the next pass.
  void SignalWork() {
    m_hasWork.store(true);
    if (m_sleeping.exchange(false)) WakeMain();
  }
  bool HasWork() const { return m_hasWork.load(std::memory_order_relaxed); }
  bool TakeWork() { return m_hasWork.exchange(false); }

 private:
  const HttpSettings m_settings;
  CAnswerMemory m_answerMemory;
  std::atomic<int> m_listenSocket{-1};
  std::atomic<bool> m_acceptOpen{false};
  // Connections in existence, in any thread's custody: at most maxConns.
  std::atomic<int> m_open{0};
  std::atomic<int> m_tentative{0};  // slots reserved by accepts still under way
  std::function<void()> m_slotFreed;
  std::function<void()> m_passNewcomer;

  UniqueFd m_wakeFd;  // eventfd: connections handed back, WakeMain
  // m_sleeping is set while the main thread may block in Wait, so that HandBack writes the
  // wake-up descriptor only when the main thread would not look at the list by itself.
  std::mutex m_readyLock;
  std::vector<std::unique_ptr<CClient>> m_ready;
  std::atomic<bool> m_hasReady{false};
  std::atomic<bool> m_hasWork{false};
  std::atomic<bool> m_sleeping{false};
};
