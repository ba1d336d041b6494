// CUdpServer: the UDP tracker protocol's socket and its I/O thread.
//
// The road of one request. The I/O thread receives datagrams in batches and decodes them
// (packet.h). A connect is answered right there, with a connection id (connection_id.h); so is a
// malformed request that brings a good connection id, with an error. A datagram that is too
// short or too long, a connect without the protocol's magic number and a request whose
// connection id is not that sender's are dropped without a word, so that forged sources get
// nothing. An announce or scrape with a good id waits on the pending list for the main thread,
// which the server's pass lets answer it (Serve, through answer.h and the tracker) and puts the
// answers on the answered list; the I/O thread sends them.
//
// Threads. The I/O thread owns the socket's reads and writes and the connection ids; the main
// thread runs Serve only. The two lists are the only state they share, each under m_lock, and a
// job belongs to whichever list or thread holds it. Created and destroyed by the main thread,
// which stops the I/O thread first.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "udp/connection_id.h"
#include "udp/packet.h"
#include "util/fd.h"

struct UdpSettings {
  std::string bindAddress;  // dotted IPv4 address; empty for all addresses
  int port = 0;             // taken modulo 65536; 0 lets the system choose (tests)
};

class CUdpServer final : public CWorkSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Binds the socket and starts the I/O thread; null (logged) when either fails. signalWork is
  // called on the I/O thread whenever requests are waiting for Serve.
  static std::unique_ptr<CUdpServer> Create(const UdpSettings& settings,
                                            std::function<void()> signalWork);
  CUdpServer(Token, std::function<void()> signalWork);
  // Stops and joins the I/O thread; requests not yet answered are dropped.
  ~CUdpServer();
  CUdpServer(const CUdpServer&) = delete;
  CUdpServer& operator=(const CUdpServer&) = delete;

  // Main thread: answers every request waiting.
  bool Serve(CRequestHandler& handler) override;

  // The port it listens on (the system's choice for a port of 0).
  uint16_t Port() const { return m_port; }

  // One request on its way: what came, from where, and the answer once there is one.
  struct Job {
    sockaddr_in from{};
    UdpRequest request;
    std::string answer;
  };

 private:
  bool Open(const UdpSettings& settings);
  void Run();
  void Receive(int64_t nowSeconds);
  // Sends the answers in jobs (empty answers are skipped) and empties it.
  void SendAll(std::vector<Job>& jobs);
  void WakeIo();

  const std::function<void()> m_signalWork;
  UniqueFd m_socket;
  UniqueFd m_epollFd;
  UniqueFd m_wakeFd;
  uint16_t m_port = 0;
  std::unique_ptr<CConnectionIds> m_ids;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;

  std::mutex m_lock;
  std::vector<Job> m_pending;   // for the main thread, in arrival order
  std::vector<Job> m_answered;  // for the I/O thread
  std::atomic<bool> m_hasAnswered{false};
  // Set while the I/O thread may block in epoll_wait, so that Serve writes the wake-up
  // descriptor only when the thread would not look at the answered list by itself.
  std::atomic<bool> m_ioSleeping{false};

  // I/O thread only.
  std::vector<char> m_buffers;   // one batch of datagrams as received
  std::vector<Job> m_arrived;    // decoded this burst, for the main thread
  std::vector<Job> m_immediate;  // answered this burst without the main thread
  int64_t m_dropped = 0;         // requests dropped because the main thread was behind
  int64_t m_droppedLoggedMs = -1;
};
