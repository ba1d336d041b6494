// CUdpServer: the UDP tracker protocol's sockets and their I/O threads.
//
// The road of one request. An I/O thread receives datagrams in batches and decodes them
// (packet.h). A connect is answered right there, with a connection id (connection_id.h); so is a
// malformed request that brings a good connection id, with an error. A datagram that is too
// short or too long, a connect without the protocol's magic number and a request whose
// connection id is not that sender's are dropped without a word, so that forged sources get
// nothing. An announce or scrape with a good id waits on its thread's pending list for the main
// thread, which the server's pass lets answer it (Serve, through answer.h and the tracker) and
// puts the answers on that thread's answered list; the I/O thread sends them.
//
// Threads. Each I/O thread owns its socket's reads and writes; the connection ids are immutable
// and shared. The main thread runs Serve only. A thread's two lists are the only state it shares
// with the main thread, under its m_lock, and a job belongs to whichever list or thread holds
// it. Created and destroyed by the main thread, which stops the I/O threads first.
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
  // vorb_ipv6: an empty or IPv6 bindAddress gives an IPv6 socket that takes IPv4 senders too.
  bool ipv6 = false;
};

// One request on its way: what came, from where, and the answer once there is one.
struct UdpJob {
  sockaddr_in6 from{};  // a sockaddr_in in its first bytes for an IPv4 socket
  UdpRequest request;
  std::string answer;
};

// One I/O thread and its own socket; the server's sockets share the port (SO_REUSEPORT), and the
// system keeps each sender on one of them.
class CUdpIoThread {
 public:
  CUdpIoThread(const CConnectionIds& ids, const std::function<void()>& signalWork);
  // Stops and joins the thread.
  ~CUdpIoThread();
  CUdpIoThread(const CUdpIoThread&) = delete;
  CUdpIoThread& operator=(const CUdpIoThread&) = delete;

  // Creates and binds the socket (false, logged, when that fails); address's port 0 lets the
  // system choose, and address then holds the port bound.
  bool Open(sockaddr_in6& address);
  void Start();
  void Stop();
  // Main thread: answers every request waiting.
  bool Serve(CRequestHandler& handler);

 private:
  void Run();
  void Receive(int64_t nowSeconds);
  void HandOver();
  void SendAnswered();
  // Sends the answers in jobs (empty answers are skipped) and empties it.
  void SendAll(std::vector<UdpJob>& jobs);
  void WakeIo();

  const CConnectionIds& m_ids;
  const std::function<void()>& m_signalWork;
  UniqueFd m_socket;
  UniqueFd m_epollFd;
  UniqueFd m_wakeFd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;

  std::mutex m_lock;
  std::vector<UdpJob> m_pending;   // for the main thread, in arrival order
  std::vector<UdpJob> m_answered;  // for the I/O thread
  std::atomic<bool> m_hasAnswered{false};
  // Set while the I/O thread may block in epoll_wait, so that Serve writes the wake-up
  // descriptor only when the thread would not look at the answered list by itself.
  std::atomic<bool> m_ioSleeping{false};

  // I/O thread only.
  std::vector<char> m_buffers;      // one batch of datagrams as received
  std::vector<UdpJob> m_arrived;    // decoded, for the main thread
  std::vector<UdpJob> m_immediate;  // answered without the main thread
  std::vector<UdpJob> m_sending;    // taken from the answered list
  std::size_t m_awaiting = 0;       // handed to the main thread, not yet back
  int64_t m_dropped = 0;            // requests dropped because the main thread was behind
  int64_t m_droppedLoggedMs = -1;
  int64_t m_errorLoggedMs = -1;
};

class CUdpServer final : public CWorkSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Binds the sockets and starts the I/O threads; null (logged) when that fails. signalWork is
  // called on an I/O thread whenever requests are waiting for Serve.
  static std::unique_ptr<CUdpServer> Create(const UdpSettings& settings,
                                            std::function<void()> signalWork);
  CUdpServer(Token, std::function<void()> signalWork);
  // Stops and joins the I/O threads; requests not yet answered are dropped.
  ~CUdpServer();
  CUdpServer(const CUdpServer&) = delete;
  CUdpServer& operator=(const CUdpServer&) = delete;

  // Main thread: answers every request waiting.
  bool Serve(CRequestHandler& handler) override;

  // The port it listens on (the system's choice for a port of 0).
  uint16_t Port() const { return m_port; }

 private:
  const std::function<void()> m_signalWork;
  std::unique_ptr<CConnectionIds> m_ids;
  uint16_t m_port = 0;
  // Declared after what they borrow, so they stop first.
  std::vector<std::unique_ptr<CUdpIoThread>> m_threads;
};
