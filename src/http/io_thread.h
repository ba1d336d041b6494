// CIoThread: one of the server's few I/O threads. It waits on its own epoll for the sockets of
// the connections handed to it (reading a request, or the rest of an answer the main thread
// could not write at once), keeps their time-outs, and hands each connection back to the server
// once its request is complete or it has ended.
//
// A connection in a thread's custody (kReceiving or kSending) is touched by that thread alone;
// the main thread hands connections over through Watch and gets them back through
// CServer::HandBack.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

class CClient;
enum class ClientState : int;
class CServer;

// Milliseconds of a monotonic clock: the clock of every connection time-out.
int64_t MonotonicMs();

class CIoThread {
 public:
  explicit CIoThread(CServer& server);
  // Stops the thread if it still runs.
  ~CIoThread();
  CIoThread(const CIoThread&) = delete;
  CIoThread& operator=(const CIoThread&) = delete;

  // Creates the descriptors and starts the thread; false (logged) when that fails.
  bool Start();
  // Ends and joins the thread. Connections still in its custody stay where they are, for their
  // owner to delete.
  void Stop();
  // Main thread: takes custody of a connection in kReceiving or kSending.
  void Watch(CClient* client);

 private:
  void Run();
  void TakeIncoming(int64_t now);
  void Arm(CClient* client, int64_t now);
  void OnReady(CClient* client, int64_t now);
  void Expire(int64_t now);
  // Gives the connection back to the main thread in state (kRequestReady or kDead). armed is
  // set when its socket may still report events, which must not reach this thread any more.
  void Release(CClient* client, ClientState state, bool armed);
  void Refresh(CClient* client, int64_t now);

  CServer& m_server;
  int m_epollFd = -1;
  int m_wakeFd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;

  std::mutex m_incomingLock;
  std::vector<CClient*> m_incoming;

  // Every connection this thread waits for, oldest deadline first. All waits have the same
  // length (socket_timeout), so appending on every refresh keeps the order.
  std::list<CClient*> m_waiting;
};
