// CMetricsServer: the metrics listener, apart from the tracker's own port so that it can stay on
// the loopback address while the tracker faces the world. It answers "GET /metrics" with
// RenderMetrics (metrics.h) and closes the connection; anything else gets a bare status.
//
// Threads. One thread of its own accepts and answers up to kMaxConnections connections at once
// from one poll; a scrape reads only the counters, so it never waits for the main thread and a
// busy tracker still answers. A connection has socket_timeout for its request and its answer
// together, and a request head of at most kMaxRequest bytes, so that a client that stalls holds
// one of the places for a while at most. RunTracker owns the one object; the destructor stops
// the thread and closes every descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

struct MetricsSettings {
  std::string bindAddress;  // dotted IPv4; empty for every address
  int port = 0;
  int socketTimeout = 15;  // seconds
};

class CMetricsServer {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Binds, listens and starts the thread; null (logged) when any of it fails.
  static std::unique_ptr<CMetricsServer> Start(const MetricsSettings& settings);
  CMetricsServer(Token, const MetricsSettings& settings);
  ~CMetricsServer();
  CMetricsServer(const CMetricsServer&) = delete;
  CMetricsServer& operator=(const CMetricsServer&) = delete;

  // The port it listens on (the one asked for, or the one the system chose for port 0 in tests).
  int Port() const { return m_port; }

  // The longest request head read; a longer one is answered "400 Bad Request".
  static constexpr std::size_t kMaxRequest = 8192;
  // Connections served at once; more wait in the backlog. A handful of scrapers is the most a
  // metrics port sees.
  static constexpr std::size_t kMaxConnections = 16;

 private:
  struct Connection {
    UniqueFd socket;
    std::string head;
    std::string answer;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  bool Listen();
  void Run();
  void Accept(std::vector<Connection>& connections);
  void Serve(Connection& connection);

  const MetricsSettings m_settings;
  int m_port = 0;
  UniqueFd m_listenSocket;
  UniqueFd m_wakeFd;  // eventfd: the destructor wakes the thread to stop
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The answer to one request head (everything up to and including the blank line), status line
// to body: what the listener sends back. Apart from the socket code so that it is tested alone.
std::string MetricsAnswer(std::string_view head);
