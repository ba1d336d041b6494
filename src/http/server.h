// CServer: the tracker's HTTP listener. It owns the listening socket, the connection hand-off
// (hand_off.h), the I/O threads and the request handler (the tracker), which it creates through
// a factory once the socket is set up; the handler reaches back through CServerControl.
//
// Threads. A small fixed pool of I/O threads accepts connections, reads and parses requests,
// writes answers and keeps the time-outs. The main thread calls Update: it answers every complete
// request through the handler and runs the handler's periodic work. A connection is acted on by
// one thread at a time, which holds it; hand_off.h describes how it changes hands. Only the main
// thread touches the handler.
//
// Not thread-safe except Kill, IsDying, ConnectionCount and HasPendingRequest, which any thread
// (Kill and IsDying also a signal handler) may call.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/hand_off.h"
#include "http/handler.h"
#include "http/settings.h"
#include "util/fd.h"

// The address of the IPv6 (dual-stack) listener that vorb_ipv6 asks for: the any-address for
// an empty bind setting, the IPv6 address it names, and nullopt for a dotted one (which keeps
// the IPv4 listener).
std::optional<sockaddr_in6> DualStackAddress(const std::string& bindAddress);

class CClient;
class CIoThread;

class CServer final : public CServerControl {
  struct Token {
    explicit Token() = default;
  };

 public:
  using TrackerFactory = std::function<std::unique_ptr<CRequestHandler>(CServerControl&)>;

  // Sets up the listening socket, starts the I/O threads and creates the tracker. Null (logged)
  // when the socket cannot be set up, which ends the program's start; a server that starts
  // killed when the bind address or port is invalid or listening fails, so that the program
  // shuts down in order after one pass.
  static std::unique_ptr<CServer> Create(const HttpSettings& settings,
                                         const TrackerFactory& makeTracker);
  // For Create only.
  CServer(Token, const HttpSettings& settings);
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
  void Kill() override;
  bool IsDying() const { return m_killed.load(); }
  CRequestHandler* GetTracker() { return m_tracker.get(); }
  // Open connections, wherever they are (the admin panel shows it). Any thread.
  int ConnectionCount() const override { return m_handOff.ConnectionCount(); }
  // A complete request waits for the next pass (for tests that need one pending). Any thread.
  bool HasPendingRequest() const { return m_handOff.HasReady(); }
  void ServePass() override;
  // Main thread, outside any pass: a source whose requests every pass answers from now on
  // (borrowed; removed before it is destroyed).
  void AddWorkSource(CWorkSource* source);
  void RemoveWorkSource(CWorkSource* source);
  // Any thread: a source has something to answer.
  void SignalWork() { m_handOff.SignalWork(); }

  int SocketTimeout() const { return m_handOff.Settings().socketTimeout; }
  int CompressionLevel() const { return m_handOff.Settings().compressionLevel; }

 private:
  // The steps of Create that can fail; false ends the start (logged).
  bool Listen();
  bool ListenDualStack(sockaddr_in6 address, int protocol);
  // The end both Listen paths share, once the socket is bound; true (a failed listen kills).
  bool ListenOnBoundSocket();
  bool Start(const TrackerFactory& makeTracker);
  void CloseListenSocket();
  void Wait();
  bool IoThreadsAsleep() const;
  void ServeReady();
  void Answer(std::unique_ptr<CClient> client);

  std::atomic<bool> m_killed{false};
  bool m_started = false;  // Create succeeded: the destructor drains and says goodbye
  UniqueFd m_listenSocket;

  // Declared before the I/O threads and the connections it counts, so it outlives them.
  CHandOff m_handOff;
  std::vector<std::unique_ptr<CIoThread>> m_ioThreads;

  // Taken from the hand-off by the main thread; nested passes take from the same list, so a
  // connection is served exactly once however deep the nesting goes.
  std::vector<std::unique_ptr<CClient>> m_serving;
  std::size_t m_servingNext = 0;
  bool m_answeredLastPass = false;
  std::vector<CWorkSource*> m_sources;

  std::unique_ptr<CRequestHandler> m_tracker;
};
