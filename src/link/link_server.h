// The primary side of the tracker link.
//
// CLinkServer listens for secondaries. Update (main thread, every pass, never blocks) accepts a
// pending connection, wraps it in a CLinkClient, appends it to the list and starts its link
// connection thread, which runs the connection and at its end takes the object out of the list
// and destroys it. Broadcast (the primary's own accepted announces, main thread) and Relay (an
// announce from one secondary, on that secondary's thread) queue a copy on the connections.
//
// Ownership and locks. The list owns every CLinkClient while the connection runs. At the end its
// thread closes it (the close frame goes out under the socket time-out, holding no lock that
// Broadcast takes), takes it out of the list under the list lock and destroys it outside the
// lock, so a connection that is going never holds up Broadcast on the announce path.
// Lock order: the list lock first, then a connection's queue lock (Broadcast, Relay); never the
// other way round. The threads are joined: by Update once they have ended, and by the destructor,
// which kills every connection first, so no link thread outlives the server (or reaches the
// tracker behind the sink after it is gone).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/link_socket.h"
#include "link/settings.h"
#include "tracker/link_status.h"
#include "util/fd.h"

class CLinkServer;

// One connected secondary, served by its own thread.
class CLinkClient {
 public:
  // Logs "link established". socket is the accepted connection.
  CLinkClient(CLinkServer& server, UniqueFd socket, const sockaddr_in& address);
  virtual ~CLinkClient() = default;
  CLinkClient(const CLinkClient&) = delete;
  CLinkClient& operator=(const CLinkClient&) = delete;

  // Its thread: the handshake and the connection to its end, then the close.
  void Go();
  // Any thread.
  void Kill() { m_socket.Kill(); }
  void QueueMessage(const LinkMessage& message) { m_socket.QueueMessage(message); }
  bool Ready() const { return m_ready.load(); }
  std::size_t QueuedBytes() const { return m_socket.QueuedBytes(); }
  // The secondary's dotted address, ":" and its port.
  const std::string& Name() const { return m_socket.Name(); }

 private:
  bool Handshake();
  void Run();

  CLinkServer& m_server;
  std::atomic<bool> m_ready{false};
  CLinkSocket m_socket;
};

class CLinkServer final : public CLinkStatus {
 public:
  // Sets up the listening socket; every failure is logged and leaves a server that never
  // accepts. Logs "link server - start".
  CLinkServer(const LinkSettings& settings, LinkAnnounceSink sink);
  // Stops listening, kills every connection and waits for their threads ("link server - waiting
  // for %d links to disconnect" each second), then logs "link server - exit".
  ~CLinkServer() override;
  CLinkServer(const CLinkServer&) = delete;
  CLinkServer& operator=(const CLinkServer&) = delete;

  // Main thread, every pass.
  void Update();
  // Any thread: a copy on every connection.
  void Broadcast(const LinkMessage& message);
  // Any thread: a copy on every connection but origin.
  void Relay(const LinkMessage& message, const CLinkClient* origin);

  // CLinkStatus (main thread).
  LinkStatus Status() const override;
  bool Reset() override { return false; }

  // The bytes queued on all connections (for tests), and whether the socket listens.
  std::size_t QueuedBytes() const;
  bool Listening() const { return m_listenSocket.Valid(); }
  // For the connections.
  const std::string& Password() const { return m_password; }
  const LinkAnnounceSink& Sink() const { return m_sink; }
  int SocketTimeout() const { return m_socketTimeout; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Serve(CLinkClient* client, std::shared_ptr<std::atomic<bool>> done);
  void ReapWorkers(bool all);

  const std::string m_password;
  const LinkAnnounceSink m_sink;
  const int m_socketTimeout;
  UniqueFd m_listenSocket;

  mutable std::mutex m_lock;
  std::condition_variable m_ended;                    // a connection thread has finished
  std::vector<std::unique_ptr<CLinkClient>> m_links;  // guarded by m_lock, in accept order
  std::vector<Worker> m_workers;                      // main thread only
};
