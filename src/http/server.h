// CServer: the tracker's HTTP listener. It owns the listening socket, the I/O threads and the
// request handler (the tracker), which it creates through a factory once the socket is set up so
// that the handler can call back into the server.
//
// Threads. A small fixed pool of I/O threads accepts connections, reads and parses requests,
// writes answers and keeps the time-outs. The main thread calls Update: it answers every complete
// request through the handler and runs the handler's periodic work. A connection is acted on by
// one thread at a time, which holds it (custody is ownership); its atomic state is the hand-over
// point. Only the main thread touches the handler.
//
// Not thread-safe except Kill and IsDying, which any thread (or a signal handler) may call, and
// the members the I/O threads use (marked below).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/answer_memory.h"
#include "http/handler.h"

class CClient;
class CIoThread;

class CServer {
 public:
  using TrackerFactory = std::function<std::unique_ptr<CRequestHandler>(CServer&)>;

  // Reads socket_timeout, bind, vorb_compression_level and port, sets up the listening socket
  // and creates the tracker. Ends the process with exit code 1 when the socket cannot be set up;
  // starts killed when the bind address or port is invalid or listening fails.
  explicit CServer(const TrackerFactory& makeTracker);
  // Stops listening, drops requests not yet answered, waits up to 60 seconds for connections
  // still reading or sending, then deletes the tracker.
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // One pass: with block it sleeps until a request completes, a connection arrives or about
  // 100 ms pass; without it never waits. Re-entrant: a handler may call Update(false) from inside
  // a request or the periodic work. Returns the kill flag.
  bool Update(bool block);
  // Async-signal-safe: an atomic store and a write to the wake-up descriptor.
  void Kill();
  bool IsDying() const { return m_killed.load(); }
  CRequestHandler* GetTracker() { return m_tracker.get(); }
  // Open connections, wherever they are (the admin panel shows it). Any thread.
  int ConnectionCount() const { return m_open.load(); }

  // Settings the connections share. Any thread.
  int SocketTimeout() const { return m_socketTimeout; }
  int CompressionLevel() const { return m_compressionLevel; }

  // For the I/O threads. The listening socket, -1 when there is none; it stays open until every
  // I/O thread has stopped accepting.
  int ListenSocket() const { return m_listenSocket; }
  // Whether connections may be accepted: from the end of the constructor (the tracker exists)
  // until the destructor starts.
  bool AcceptOpen() const { return m_acceptOpen.load(); }
  // A slot of vorb_max_conns for a connection about to be accepted; false at the limit. A CClient
  // takes over the slot and gives it back when it is destroyed.
  bool ReserveSlot();
  void ReleaseSlot();
  // A connection with a complete request, for the main thread.
  void HandBack(std::unique_ptr<CClient> client);
  // The memory large answers waiting to be sent hold. Any thread.
  CAnswerMemory& AnswerMemory() { return m_answerMemory; }

 private:
  void CloseListenSocket();
  void Wait();
  bool IoThreadsAsleep() const;
  void TakeReady();
  void ServeReady();
  void Answer(std::unique_ptr<CClient> client);

  std::atomic<bool> m_killed{false};
  int m_socketTimeout = 15;
  std::string m_bindAddress;
  int m_compressionLevel = 6;
  int m_listenSocket = -1;
  int m_wakeFd = -1;  // eventfd: requests handed back, Kill
  std::atomic<bool> m_acceptOpen{false};
  // Connections in existence, in any thread's custody: at most giMaxConns.
  std::atomic<int> m_open{0};

  // Before the I/O threads, so that it outlives every connection that counts in it.
  CAnswerMemory m_answerMemory;
  std::vector<std::unique_ptr<CIoThread>> m_ioThreads;

  // Connections with complete requests, in the order they completed. m_sleeping is set while the
  // main thread may block in its wait, so that the I/O threads write the wake-up descriptor only
  // when it would not look at the list by itself.
  std::mutex m_readyLock;
  std::vector<std::unique_ptr<CClient>> m_ready;
  std::atomic<bool> m_hasReady{false};
  std::atomic<bool> m_sleeping{false};
  // Taken from m_ready by the main thread; nested passes take from the same list, so a
  // connection is served exactly once however deep the nesting goes.
  std::vector<std::unique_ptr<CClient>> m_serving;
  std::size_t m_servingNext = 0;
  bool m_answeredLastPass = false;

  std::unique_ptr<CRequestHandler> m_tracker;
};
