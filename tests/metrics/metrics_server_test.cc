/*
 * Checks the metrics endpoint at two levels: MetricsAnswer as a plain function from request head
 * to full answer, then a running CMetricsServer over loopback sockets. Exchange builds on Connect,
 * sends one request and collects bytes until the server closes, and StatusLine cuts the first line
 * out for comparison. The server test keeps a half-sent request open throughout, so every later
 * exchange and the shutdown happen beside a stalled client.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "util/fd.h"

namespace {

// With no CRLF in the answer, find gives npos and the whole text comes back, so an empty answer
// shows up as a plain mismatch.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(MetricsAnswer, OnlyAGetOfMetricsGetsTheCounters) {
  struct Case {
    std::string_view head;
    std::string_view status;
  };
  // The target must match exactly once a query is cut off: "/metrics?name[]=x" passes, "/metrics/"
  // does not. The NUL case passes its length explicitly, because a view built from the literal
  // alone would end after "GET /metrics".
  const Case kCases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string_view("GET /metrics\0 HTTP/1.1\r\n\r\n", 27), "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(StatusLine(MetricsAnswer(c.head)), c.status);
  }
  const std::string answer = MetricsAnswer("GET /metrics HTTP/1.1\r\n\r\n");
  const std::size_t bodyAt = answer.find("\r\n\r\n") + 4;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The length must count the body alone: an answer of 300 bytes whose body starts at 120 has to
  // say 180.
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(answer.size() - bodyAt) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(answer.substr(bodyAt, 7), "# HELP ");
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed connect
// the caller still gets the socket.
UniqueFd Connect(int port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return socket;
}

// Everything the server sends until it closes, within a few seconds.
std::string Exchange(int port, std::string_view request) {
  UniqueFd socket = Connect(port);
  // MSG_NOSIGNAL turns a send to a closed connection into an error return; SIGPIPE would end the
  // whole test process.
  EXPECT_EQ(send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  while (true) {
    pollfd wait{socket.Get(), POLLIN, 0};
    // The 5000 ms limit each wait, not the whole exchange; on a timeout the bytes received so far
    // are returned.
    if (poll(&wait, 1, 5000) != 1) break;
    const ssize_t count = recv(socket.Get(), chunk, sizeof chunk, 0);
    if (count <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(count));
  }
  return answer;
}

TEST(MetricsServer, AnswersWhileAnotherClientStallsAndStopsAtOnce) {
  // Port 0 lets the kernel pick a free port, which Port() then reports.
  auto server = CMetricsServer::Start({"127.0.0.1", 0, 30});
  ASSERT_NE(server, nullptr);
  ASSERT_GT(server->Port(), 0);

  // One client that never finishes its request, one that sends far too much.
  UniqueFd stalled = Connect(server->Port());
  ASSERT_EQ(send(stalled.Get(), "GET /met", 8, MSG_NOSIGNAL), 8);
  EXPECT_EQ(
      StatusLine(Exchange(server->Port(), std::string(CMetricsServer::kMaxRequest + 100, 'x'))),
      "HTTP/1.1 400 Bad Request");

  metrics::CountScrape(metrics::Transport::kUdp, "");
  const std::string answer = Exchange(server->Port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  // The newlines on both sides pin the whole line, so a value of 10 cannot pass for 1. The exact 1
  // also needs a process in which no other UDP scrape was counted as ok.
  EXPECT_NE(answer.find("\nvorb_scrapes_total{transport=\"udp\",outcome=\"ok\"} 1\n"),
            std::string::npos);

  // The stalled client's 30 seconds do not hold up the stop.
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST(MetricsServer, AnAddressThatIsNoAddressFailsTheStart) {
  EXPECT_EQ(CMetricsServer::Start({"localhost", 0, 15}), nullptr);
  // Dotted form is not enough: 256 is above the 255 an octet can hold.
  EXPECT_EQ(CMetricsServer::Start({"127.0.0.256", 0, 15}), nullptr);
}

}  // namespace
