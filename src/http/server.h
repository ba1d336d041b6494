// CServer: the tracker's HTTP listener. It owns the listening socket, every open connection and
// the request handler (the tracker), which it creates through a factory once the socket is set
// up so that the handler can call back into the server.
//
// Threads. The main thread calls Update: it accepts connections, runs every complete request
// through the handler, writes the answer straight away when the socket takes it whole, and runs
// the handler's periodic work. A small fixed pool of I/O threads does all other socket waiting
// (reading requests, finishing long answers, time-outs). A connection is acted on by one thread
// at a time; its atomic state is the hand-over point. Only the main thread touches the handler.
//
// Not thread-safe except Kill and IsDying, which any thread (or a signal handler) may call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Open connections (the admin panel shows it). Main thread.
  int ConnectionCount() const { return static_cast<int>(m_clients.size()); }

  // Settings the connections share.
  int SocketTimeout() const { return m_socketTimeout; }
  int CompressionLevel() const { return m_compressionLevel; }

  // Called by the I/O threads when a connection is handed back to the main thread (a complete
  // request or a finished connection).
  void HandBack(CClient* client);

 private:
  void CloseListenSocket();
  void SetListening(bool on);
  void AcceptPending();
  std::vector<CClient*> TakeReady();
  void ServeReady();
  void Serve(CClient* client);
  void Answer(CClient* client);
  void Destroy(CClient* client);

  std::atomic<bool> m_killed{false};
  int m_socketTimeout = 15;
  std::string m_bindAddress;
  int m_compressionLevel = 6;
  int m_listenSocket = -1;
  int m_wakeFd = -1;   // eventfd: requests handed back, Kill
  int m_epollFd = -1;  // the main thread's wait: the listening socket and m_wakeFd
  bool m_listening = false;
  int64_t m_acceptPausedUntilMs = 0;

  // Every open connection, owned here; only the main thread uses this map.
  std::unordered_map<CClient*, std::unique_ptr<CClient>> m_clients;
  std::vector<std::unique_ptr<CIoThread>> m_ioThreads;
  std::size_t m_nextIoThread = 0;

  // Connections handed back by the I/O threads, in the order they completed.
  std::mutex m_readyLock;
  std::vector<CClient*> m_ready;
  // Taken from m_ready by the main thread; nested passes pop from the same list, so a connection
  // is served exactly once however deep the nesting goes.
  std::vector<CClient*> m_serving;
  std::size_t m_servingNext = 0;

  std::unique_ptr<CRequestHandler> m_tracker;
};
