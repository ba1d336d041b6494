/*
 * Answers HTTP requests for the metrics text on one thread of its own. Start opens the listening
 * socket and spawns the thread; Run then polls the connections, an eventfd that ends the loop and,
 * while there is room, the listening socket. A connection collects its request head in Serve until
 * MetricsAnswer can turn it into a complete answer, sends that and gives up its socket, by which
 * Run knows to drop it. The connections belong to that thread alone and need no lock; the
 * destructor reaches it through the stop flag and the eventfd.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "metrics/metrics.h"
#include "util/log.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Bare(std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return answer;
}

// Milliseconds left until deadline, at least 0.
int MsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline that has passed must give 0, since poll takes a negative time-out as waiting
  // without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Checks run from form to target to method, so a POST to an unknown path gets 404 and only a POST
// to /metrics gets 405. In "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target
// between them is 12 characters long, and cutting it at the question mark leaves "/metrics".
std::string MetricsAnswer(std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t space = line.find(' ');
  const std::size_t secondSpace =
      space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (lineEnd == std::string_view::npos || secondSpace == std::string_view::npos ||
      !line.substr(secondSpace + 1).starts_with("HTTP/")) {
    return Bare("400 Bad Request");
  }
  const std::string_view method = line.substr(0, space);
  std::string_view target = line.substr(space + 1, secondSpace - space - 1);
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return Bare("404 Not Found");
  if (method != "GET") return Bare("405 Method Not Allowed");

  // Rendered before the header is put together, because Content-Length needs its final size.
  const std::string body = metrics::RenderMetrics();
  std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

// Returns null after logging when the address, the socket or the thread cannot be had. The thread
// keeps a plain pointer to the server, which stays good when the returned unique_ptr is moved, as
// the object itself does not move.
std::unique_ptr<CMetricsServer> CMetricsServer::Start(const MetricsSettings& settings) {
  auto server = std::make_unique<CMetricsServer>(Token{}, settings);
  if (!server->Listen()) return nullptr;
  try {
    server->m_thread = std::thread(&CMetricsServer::Run, server.get());
  } catch (const std::system_error&) {
    LogMessage("metrics error - unable to spawn metrics thread\n");
    return nullptr;
  }
  LogMessage("metrics - listening on %s:%d\n",
             settings.bindAddress.empty() ? "*" : settings.bindAddress.c_str(), server->m_port);
  return server;
}

CMetricsServer::CMetricsServer(Token, const MetricsSettings& settings) : m_settings(settings) {}

CMetricsServer::~CMetricsServer() {
  if (m_thread.joinable()) {
    // The flag must be set before the wake-up: the thread looks at it right after poll returns,
    // and would otherwise go back to waiting. The join then keeps the members alive until the
    // thread has left them.
    m_stop.store(true);
    const uint64_t one = 1;
    if (write(m_wakeFd.Get(), &one, sizeof one) < 0) {
      // An eventfd write fails only when the counter is full, which wakes the thread too.
    }
    m_thread.join();
  }
}

bool CMetricsServer::Listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(m_settings.port));
  // Anything but an empty string must be a dotted IPv4 address; host names are not looked up and
  // make the start fail.
  if (m_settings.bindAddress.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, m_settings.bindAddress.c_str(), &address.sin_addr) != 1) {
    LogMessage("metrics error - unable to bind to %s\n", m_settings.bindAddress.c_str());
    return false;
  }
  m_wakeFd.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Non-blocking, because Accept calls accept4 until nothing is pending and would otherwise hang
  // there, with all connections waiting.
  m_listenSocket.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!m_wakeFd.Valid() || !m_listenSocket.Valid()) {
    LogMessage("metrics error - unable to allocate socket (error %d)\n", errno);
    return false;
  }
  // Lets a restarted tracker bind the port while connections of the previous run are still in
  // TIME_WAIT.
  const int on = 1;
  if (setsockopt(m_listenSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(m_listenSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(m_listenSocket.Get(), SOMAXCONN) != 0) {
    LogMessage("metrics error - unable to listen on port %d (error %d)\n", m_settings.port, errno);
    return false;
  }
  // Asks for the port really bound, which differs from the setting when that is 0 and the system
  // picks one.
  socklen_t length = sizeof address;
  if (getsockname(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    LogMessage("metrics error - unable to listen on port %d (error %d)\n", m_settings.port, errno);
    return false;
  }
  m_port = ntohs(address.sin_port);
  return true;
}

void CMetricsServer::Run() {
  std::vector<Connection> connections;
  std::vector<pollfd> waits;
  while (!m_stop.load()) {
    // Connections first, so that waits[i] is connections[i]; the listening socket is watched
    // only while there is room for another connection.
    waits.clear();
    Clock::time_point wakeAt = Clock::time_point::max();
    for (const Connection& connection : connections) {
      waits.push_back({connection.socket.Get(),
                       static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
      if (connection.deadline < wakeAt) wakeAt = connection.deadline;
    }
    // Never read, since its one signal means the loop is to end.
    waits.push_back({m_wakeFd.Get(), POLLIN, 0});
    // Remembered for the whole pass: it tells whether the last entry of waits is the listening
    // socket or the eventfd. Newcomers wait in the listen backlog while there is no room.
    const bool room = connections.size() < kMaxConnections;
    if (room) waits.push_back({m_listenSocket.Get(), POLLIN, 0});
    // Without connections there is no deadline, and poll waits until a client or the destructor
    // wakes it.
    const int timeout = wakeAt == Clock::time_point::max() ? -1 : MsUntil(wakeAt);
    if (poll(waits.data(), waits.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      LogMessage("metrics error - poll error (error %d)\n", errno);
      return;
    }
    if (m_stop.load()) return;

    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      // poll reports errors and hang-ups unasked, so any event leads to Serve, where the read or
      // write finds out what happened. Nothing is erased inside this loop, as that would break the
      // pairing of the two indexes.
      if (waits[i].revents != 0) Serve(connections[i]);
    }
    // Finished, failed or out of time: closed without a word.
    std::erase_if(connections, [&](const Connection& connection) {
      return !connection.socket.Valid() || connection.deadline <= now;
    });
    // Accepting comes after the clean-up, so places freed in this pass can be filled at once.
    if (room && (waits.back().revents & POLLIN)) Accept(connections);
  }
}

void CMetricsServer::Accept(std::vector<Connection>& connections) {
  while (connections.size() < kMaxConnections) {
    UniqueFd socket(accept4(m_listenSocket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.Valid()) {
      const int error = errno;
      // Either the call was interrupted or that client gave up before it was accepted; the next
      // one may still be waiting.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        LogMessage("metrics warning - accept error (error %d)\n", error);
        // Out of descriptors the socket stays readable: a pause instead of a spin.
        poll(nullptr, 0, 100);
      }
      return;
    }
    // The deadline covers the whole exchange and is never extended: with a time-out of 15, a
    // connection is dropped 15 seconds after it was accepted, even halfway through its answer.
    const int timeout = m_settings.socketTimeout > 0 ? m_settings.socketTimeout : 1;
    connections.push_back(
        {std::move(socket), {}, {}, 0, Clock::now() + std::chrono::seconds(timeout)});
  }
}

// Reads the request until its head is in, then writes the answer; a connection that is done or
// failed gives up its socket (the caller then drops it).
void CMetricsServer::Serve(Connection& connection) {
  // An empty answer marks a connection that is still reading; Run chooses between POLLIN and
  // POLLOUT by the same test.
  if (connection.answer.empty()) {
    char chunk[2048];
    const ssize_t count = recv(connection.socket.Get(), chunk, sizeof chunk, 0);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count <= 0) {
      connection.socket.Reset();
      return;
    }
    connection.head.append(chunk, static_cast<std::size_t>(count));
    // Searches all that has been collected, because the blank line may be split between two reads.
    const std::size_t end = connection.head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 4 keeps the closing blank line in the head, so even a bare request line still ends in
      // the line break MetricsAnswer looks for. Bytes after it are ignored.
      connection.answer = MetricsAnswer(std::string_view(connection.head).substr(0, end + 4));
    } else if (connection.head.size() > kMaxRequest) {
      connection.answer = Bare("400 Bad Request");
    }
    // Most answers fit the socket at once.
    if (connection.answer.empty()) return;
  }
  // The count of sent bytes stays with the connection, so when the socket is full the next POLLOUT
  // resumes where this call stopped.
  while (connection.sent < connection.answer.size()) {
    const ssize_t count = send(connection.socket.Get(), connection.answer.data() + connection.sent,
                               connection.answer.size() - connection.sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count <= 0) {
      connection.socket.Reset();
      return;
    }
    connection.sent += static_cast<std::size_t>(count);
  }
  // The answer is complete: shutting the sending side down first lets it reach a client that
  // still has unread bytes of a request on the way, instead of a reset that could discard it.
  shutdown(connection.socket.Get(), SHUT_WR);
  connection.socket.Reset();
}
