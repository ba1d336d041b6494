// The tracker behind the real HTTP server on 127.0.0.1: the bytes a client sees for the small
// answers, and the user that credentials turn into on the way to a page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "config/config.h"
#include "http/server.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

class CSocket {
 public:
  CSocket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~CSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A loopback port nothing uses, drawn below Linux's ephemeral range (32768 up): a port that
// bind(0) handed out goes back to the pool that outgoing connections draw from, so any client
// on the machine could take it before the server binds it.
uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(random));
    CSocket probe;
    const sockaddr_in address = Loopback(port);
    if (::bind(probe.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return port;
    }
  }
  return 0;
}

// Sends the request and reads until the server closes the connection.
std::string Exchange(uint16_t port, const std::string& request) {
  CSocket s;
  const sockaddr_in address = Loopback(port);
  if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "connect failed";
  }
  timeval timeout{5, 0};
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(s.Fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "send failed";
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.Fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

class Served : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    m_port = FreePort();
    ASSERT_NE(m_port, 0);
    ConfigSetInt("vorb_guest_access", 67);
    Write("robots.txt", "User-agent: *\nDisallow: /\n");
    ConfigSetString("vorb_robots_txt", "robots.txt");
    // One account, "bob" with password "pw" and access 79.
    Write("users.vorb",
          "d3:bobd6:accessi79e7:created19:2005 03/14 09:26:535:email0:3:md516:" +
              std::string("\x99\x04\x80\xaa\xed\x31\x35\x16\x45\xb8\xb2\x38\x19\x1d\x35\x85", 16) +
              "ee");

    std::promise<void> started;
    // This thread plays the main thread: the server and the tracker live and run only there.
    m_loop = std::thread([this, &started] {
      HttpSettings http;
      http.bindAddress = "127.0.0.1";
      http.port = m_port;
      const std::unique_ptr<CServer> made = CServer::Create(http, [](CServerControl& s) {
        auto tracker = std::make_unique<CTracker>(&s);
        tracker->SetPage(Page::kInfo, [](CTracker&, const HttpRequest&, HttpResponse& response,
                                         const UserInfo& user) {
          response.status = "200 OK";
          response.body = user.login + " " + std::to_string(user.access);
        });
        return tracker;
      });
      ASSERT_NE(made, nullptr);
      CServer& server = *made;
      // One pass before the first request, so the tracker's periodic work has read the static
      // files: connections are accepted as soon as the tracker exists.
      server.Update(false);
      started.set_value();
      while (!server.Update(true) && !m_stop.load()) {
      }
    });
    started.get_future().wait();
  }

  void TearDown() override {
    m_stop = true;
    if (m_loop.joinable()) m_loop.join();
    TrackerTest::TearDown();
  }

  uint16_t m_port = 0;

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_loop;
};

TEST_F(Served, SmallAnswersByteForByte) {
  struct Case {
    const char* request;
    std::string answer;
  };
  const Case kCases[] = {
      {"GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 26\r\nContent-Type: text/plain\r\n\r\n"
       "User-agent: *\nDisallow: /\n"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"GET /announce?info_hash=x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 48\r\nContent-Type: text/plain\r\n\r\n"
       "d14:failure reason26:info hash not of length 20e"},
      {"GET /files/a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Exchange(m_port, c.request), c.answer);
  }
}

TEST_F(Served, CredentialsBecomeTheUserOfThePage) {
  struct Case {
    const char* headers;
    const char* body;
  };
  const Case kCases[] = {
      {"", " 67"},
      // "Ym9iOnB3" is Base64 of "bob:pw"; "Ym9iOng=" of "bob:x".
      {"Authorization: Basic Ym9iOnB3\r\n", "bob 79"},
      {"Authorization: Basic Ym9iOng=\r\n", " 67"},
      {"Authorization: basic Ym9iOnB3\r\n", " 67"},
      {"Cookie: login=bob; md5=%99%04%80%aa%ed15%16E%b8%b28%19%1d5%85\r\n", "bob 79"},
      {"Cookie: login=bob; md5=%99\r\n", " 67"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.headers);
    const std::string answer = Exchange(
        m_port, std::string("GET /info.html HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\n");
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), c.body);
  }
}

}  // namespace
