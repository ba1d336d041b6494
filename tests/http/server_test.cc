// The server over real loopback sockets, with a small handler standing in for the tracker.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bencode/atom.h"
#include "http/response.h"
#include "util/globals.h"
#include "util/log.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What the handler saw, read by the test thread.
struct Stats {
  std::mutex lock;
  std::map<std::string, int> gets;
  std::atomic<int> updates{0};

  int Gets(const std::string& path) {
    std::scoped_lock guard(lock);
    return gets[path];
  }
};

class TestHandler final : public CRequestHandler {
 public:
  TestHandler(CServerControl& server, Stats& stats) : m_server(server), m_stats(stats) {}

  UserInfo CheckUser(const std::string& login, const std::string&) override {
    UserInfo user;
    user.login = login;
    return user;
  }

  void HandleGet(const HttpRequest& request, HttpResponse& response, const UserInfo&) override {
    {
      std::scoped_lock guard(m_stats.lock);
      ++m_stats.gets[request.path];
    }
    response.status = "200 OK";
    response.headers.emplace("Content-Type", "text/plain");
    if (request.path == "/big") {
      response.compress = false;
      response.body.assign(32 << 20, 'x');
      return;
    }
    if (request.path == "/shared") {
      // One body for every request, as the full scrape's cache hands it out.
      static const auto shared = std::make_shared<const CSharedBody>(std::string(32 << 20, 's'));
      response.sharedBody = shared;
      return;
    }
    if (request.path == "/slow") std::this_thread::sleep_for(500ms);
    if (request.path == "/raw" || request.path == "/page") {
      if (request.path == "/raw") response.compress = false;
      for (int i = 0; i < 100; ++i) response.body += "row " + std::to_string(i) + "\n";
      return;
    }
    if (request.path == "/kill") m_server.Kill();
    if (request.path == "/count") {
      response.body = "open=" + std::to_string(m_server.ConnectionCount());
      return;
    }
    if (request.path == "/nested") {
      // A long task that keeps the server going, as a torrent scan does.
      const auto deadline = Clock::now() + 5s;
      while (m_stats.Gets("/other") == 0 && Clock::now() < deadline) {
        m_server.ServePass();
        std::this_thread::sleep_for(1ms);
      }
    }
    response.body = "path=" + request.path;
  }

  void HandlePost(const HttpRequest&, HttpResponse& response, const CAtom* form,
                  const UserInfo&) override {
    response.status = "200 OK";
    const CAtomList* parts = AtomAs<CAtomList>(form);
    response.body = parts ? "parts=" + std::to_string(parts->GetValuePtr().size()) : "no form";
  }

  void Update() override { ++m_stats.updates; }

 private:
  CServerControl& m_server;
  Stats& m_stats;
};

class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Socket(const Socket&) = delete;
  ~Socket() { Close(); }
  int Fd() const { return m_fd; }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

// A loopback port nothing uses, drawn below Linux's ephemeral range (32768 up): a port that
// bind(0) handed out goes back to the pool that outgoing connections draw from, so any client
// on the machine could take it before the server binds it ("unable to bind socket (error 98)").
uint16_t FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(random));
    Socket probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(probe.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
  }
  return 0;
}

Socket Connect(uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

void SendAll(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(s.Fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close first; the test checks what it saw
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads one answer (head and Content-Length body) or until the peer closes or time runs out.
// The default limit is long: it only bounds waits for answers that are due, which under the
// thread sanitizer on a loaded machine can take seconds (a 32 MB body, say).
std::string ReadAnswer(const Socket& s, std::chrono::milliseconds limit = 15000ms) {
  std::string in;
  const auto deadline = Clock::now() + limit;
  std::size_t want = std::string::npos;
  while (in.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.Fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    const ssize_t n = recv(s.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (want == std::string::npos && headEnd != std::string::npos) {
      const std::size_t at = in.find("Content-Length: ");
      want = headEnd + 4 + (at < headEnd ? std::stoul(in.substr(at + 16)) : 0);
    }
  }
  return in;
}

// True when the peer closes within the limit; bytes that arrive first are appended to received.
bool ClosedWithin(const Socket& s, std::chrono::milliseconds limit, std::string* received) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s.Fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = recv(s.Fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    if (received) received->append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Body(const std::string& answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

struct Settings {
  int socketTimeout = 15;
  int maxConns = 64;
  int maxRecvSize = 524288;
  int64_t answerMemoryLimit = HttpSettings().answerMemoryLimit;
};

HttpSettings Loopback(uint16_t port) {
  HttpSettings http;
  http.bindAddress = "127.0.0.1";
  http.port = port;
  return http;
}

// Runs the server's passes on a thread of their own, which plays the main thread: the server
// is created, driven and destroyed there.
class ServerTest : public testing::Test {
 protected:
  void Start(Settings settings = {}) {
    m_port = FreePort();
    ASSERT_NE(m_port, 0);
    HttpSettings http = Loopback(m_port);
    http.socketTimeout = settings.socketTimeout;
    http.maxConns = settings.maxConns;
    http.maxRecvSize = settings.maxRecvSize;
    http.answerMemoryLimit = settings.answerMemoryLimit;
    std::promise<void> started;
    m_loop = std::thread([this, &started, http] {
      std::unique_ptr<CServer> server = CServer::Create(
          http, [this](CServerControl& s) { return std::make_unique<TestHandler>(s, m_stats); });
      m_server = server.get();
      started.set_value();
      if (!server) return;
      while (!server->Update(true) && !m_stop.load()) {
      }
      m_killed = server->IsDying();
      m_server = nullptr;
    });
    started.get_future().wait();
  }

  // Ends the passes and destroys the server (which waits for open connections).
  void Stop() {
    m_stop = true;
    if (m_loop.joinable()) m_loop.join();
  }

  void TearDown() override { Stop(); }

  // True once the server counts at most `open` connections: a socket the test closed is
  // counted until an I/O thread has seen the close.
  bool WaitForOpenConnections(int open, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = Clock::now() + limit;
    while (m_server.load()->ConnectionCount() > open) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  uint16_t m_port = 0;
  Stats m_stats;
  std::atomic<bool> m_stop{false};
  std::atomic<CServer*> m_server{nullptr};  // set by the loop thread while the server lives
  bool m_killed = false;
  std::thread m_loop;
};

TEST_F(ServerTest, KeepAliveAnswersRequestsOnOneConnection) {
  Start({.socketTimeout = 15});
  Socket s = Connect(m_port);
  SendAll(s, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(s),
            "HTTP/1.1 200 OK\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: text/plain\r\n"
            "Keep-Alive: 14\r\n"
            "\r\n"
            "path=/a");
  SendAll(s, "GET /b?x=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(s)), "path=/b");
  // Without keep-alive the answer carries no connection headers and the server closes.
  SendAll(s, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadAnswer(s),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain\r\n\r\npath=/c");
  EXPECT_TRUE(ClosedWithin(s, 2000ms, nullptr));
}

TEST_F(ServerTest, AccessLogLineHasPeerLoginRequestLineStatusAndSize) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorb_access_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  giFlushInterval = 1;
  LogConfigure({"", "", dir.string(), "access.log"});
  Start();
  {
    Socket s = Connect(m_port);
    // "bob:pw" in Basic credentials; the password parameter's value stays out of the log.
    SendAll(s,
            "GET /signup.html?us_login=bob&us_password=secret HTTP/1.1\r\n"
            "Authorization: Basic Ym9iOnB3\r\n\r\n");
    EXPECT_EQ(Body(ReadAnswer(s)), "path=/signup.html");
    Socket guest = Connect(m_port);
    SendAll(guest, "PUT /x HTTP/1.1\r\n\r\n");
    ReadAnswer(guest);
  }
  Stop();
  LogClose();
  LogConfigure({});
  std::ifstream file(dir / "access.log");
  std::stringstream lines;
  lines << file.rdbuf();
  std::filesystem::remove_all(dir);

  const std::string log = lines.str();
  const std::size_t split = log.find('\n');
  ASSERT_NE(split, std::string::npos) << log;
  const std::string first = log.substr(0, split);
  const std::string second = log.substr(split + 1);
  EXPECT_EQ(first.substr(0, first.find('[')), "127.0.0.1 - bob ");
  EXPECT_EQ(first.substr(first.find("] ")),
            "] \"GET /signup.html?us_login=bob&us_password= HTTP/1.1\" 200 17");
  EXPECT_EQ(second.substr(0, second.find('[')), "127.0.0.1 - - ");
  EXPECT_EQ(second.substr(second.find("] ")), "] \"PUT /x HTTP/1.1\" 400 0\n");
}

TEST_F(ServerTest, CompressionChoiceIsPerRequest) {
  Start();
  Socket s = Connect(m_port);
  const std::string ask = " HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n\r\n";
  SendAll(s, "GET /raw" + ask);
  const std::string raw = ReadAnswer(s);
  EXPECT_EQ(raw.find("Content-Encoding"), std::string::npos) << raw;
  // The handler cleared compress for /raw only; the next answer on the connection is gzip.
  SendAll(s, "GET /page" + ask);
  const std::string page = ReadAnswer(s);
  EXPECT_NE(page.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << page;
  EXPECT_EQ(Body(page).substr(0, 2), "\x1f\x8b");
}

TEST_F(ServerTest, OtherMethodsAreBadRequestsWithEmptyBody) {
  Start();
  for (std::string_view method : {"PUT", "HEAD", "get"}) {
    SCOPED_TRACE(method);
    Socket s = Connect(m_port);
    SendAll(s, std::string(method) + " /index.html HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadAnswer(s), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(ClosedWithin(s, 2000ms, nullptr));
  }
  EXPECT_EQ(m_stats.Gets("/index.html"), 0);
}

// A connection that asked for a big answer and reads none of it stays in the server's hands,
// writing: such connections are no waiting clients and never give way.
Socket StalledReader(uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  const int small = 4096;
  setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SendAll(s, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  return s;
}

TEST_F(ServerTest, ConnectionsOverTheLimitWaitInTheBacklog) {
  Start({.maxConns = 2});
  Socket first = StalledReader(m_port);
  Socket second = StalledReader(m_port);
  std::this_thread::sleep_for(300ms);  // both accepted, both answers stuck in the socket

  Socket third = Connect(m_port);  // completes in the kernel's backlog
  SendAll(third, "GET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadAnswer(third, 500ms), "");

  // A reset, so that the server's next write fails at once.
  linger abort{1, 0};
  setsockopt(first.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  first.Close();
  EXPECT_EQ(Body(ReadAnswer(third)), "path=/third");
}

// Clients that trickle their requests (or send nothing) must not lock out one that sends its
// request at once: at the limit a waiting connection gives way to it.
TEST_F(ServerTest, WaitingConnectionsGiveWayToNewOnesAtTheLimit) {
  Start({.maxConns = 2});
  std::vector<Socket> waiting;
  waiting.push_back(Connect(m_port));
  SendAll(waiting.back(), "GET /slow HTTP/1.1\r\nHo");
  waiting.push_back(Connect(m_port));  // sends nothing at all
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(300ms);  // all accepted and waiting for the rest
    Socket next = Connect(m_port);
    const auto start = Clock::now();
    SendAll(next, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(ReadAnswer(next, 2000ms)), "path=/next");
    EXPECT_LT(Clock::now() - start, 1000ms);
    next.Close();
    // Until the server has seen that close, a new connection would find the limit reached and
    // take the slot of another waiting one.
    ASSERT_TRUE(WaitForOpenConnections(1));
    // Back at the limit.
    waiting.push_back(Connect(m_port));
  }
  // Each newcomer took the slot of one that waited, which was closed without an answer.
  int closed = 0;
  std::string received;
  for (const Socket& s : waiting) closed += ClosedWithin(s, 300ms, &received) ? 1 : 0;
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(received, "");
  EXPECT_EQ(m_stats.Gets("/slow"), 0);
  // The limit holds: one more newcomer and the one waiter left, no more.
  std::this_thread::sleep_for(300ms);
  Socket count = Connect(m_port);
  SendAll(count, "GET /count HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(count)), "open=2");
}

TEST_F(ServerTest, ARequestTrickledPastTwiceTheTimeoutIsClosed) {
  Start({.socketTimeout = 1});
  const std::string request =
      "GET /slow HTTP/1.1\r\nHost: h\r\nX-Padding: " + std::string(64, 'p') + "\r\n\r\n";
  Socket s = Connect(m_port);
  // A byte every 300 ms: each wait is well within the second, the whole request is not.
  const auto start = Clock::now();
  bool closed = false;
  std::string received;
  for (char c : request) {
    SendAll(s, std::string_view(&c, 1));
    if (ClosedWithin(s, 300ms, &received)) {
      closed = true;
      break;
    }
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_EQ(received, "");
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(m_stats.Gets("/slow"), 0);
}

// Requests sent back to back, before any answer, are answered one by one in order; a request
// after one that closes the connection is not answered.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nabc\r\n--XX--\r\n";
  const std::string post =
      "POST /upload.html HTTP/1.1\r\nConnection: keep-alive\r\n"
      "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto get = [](std::string_view path, std::string_view connection) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(connection) +
           "\r\n";
  };
  const std::string keep = "Connection: keep-alive\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // each sent whole, one after the other
    std::vector<std::string> bodies;
  };
  const Case kCases[] = {
      {"three in one send, the last closes",
       {get("/a", keep) + get("/b", keep) + get("/c", "") + get("/after-close", keep)},
       {"path=/a", "path=/b", "path=/c"}},
      {"a post and a get", {post + get("/g", "")}, {"parts=1", "path=/g"}},
      {"the second request split over two sends",
       {get("/x", keep) + "GET /y HTTP/1.1\r\nHo", "st: h\r\n\r\n"},
       {"path=/x", "path=/y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket s = Connect(m_port);
    for (const std::string& send : c.sends) {
      SendAll(s, send);
      std::this_thread::sleep_for(50ms);
    }
    std::string all;
    EXPECT_TRUE(ClosedWithin(s, 2000ms, &all));
    // Split by each answer's Content-Length.
    std::vector<std::string> bodies;
    while (!all.empty()) {
      const std::size_t headEnd = all.find("\r\n\r\n");
      const std::size_t at = all.find("Content-Length: ");
      ASSERT_LT(at, headEnd) << all;
      const std::size_t end = headEnd + 4 + std::stoul(all.substr(at + 16));
      bodies.push_back(all.substr(headEnd + 4, end - headEnd - 4));
      all.erase(0, end);
    }
    EXPECT_EQ(bodies, c.bodies);
  }
  EXPECT_EQ(m_stats.Gets("/after-close"), 0);
}

TEST_F(ServerTest, BurstOverTheLimitIsServedWithoutLoss) {
  Start({.maxConns = 4});
  constexpr int kClients = 64;
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Socket s = Connect(m_port);
      SendAll(s, "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
      bodies[i] = Body(ReadAnswer(s, 10000ms));
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(bodies[i], "path=/c" + std::to_string(i));
}

// Many clients asking in quick succession: every hand-over between the I/O threads and the main
// thread (answers written by either side, connections resumed for their next request) keeps each
// answer with its own request.
TEST_F(ServerTest, RapidKeepAliveRequestsFromManyClientsGetTheirOwnAnswers) {
  Start({.maxConns = 64});
  constexpr int kClients = 16;
  constexpr int kRequests = 300;
  std::vector<int> wrong(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Socket s = Connect(m_port);
      for (int r = 0; r < kRequests; ++r) {
        const std::string path = "/c" + std::to_string(i) + "r" + std::to_string(r);
        SendAll(s, "GET " + path + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        if (Body(ReadAnswer(s)) != "path=" + path) ++wrong[i];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(wrong[i], 0) << "client " << i;
}

TEST_F(ServerTest, SilentClientsAreClosedAfterTheTimeout) {
  Start({.socketTimeout = 1});
  // Half a request, and one whose lines end in bare line feeds (never complete).
  Socket half = Connect(m_port);
  SendAll(half, "GET / HTTP/1.1\r\nHost:");
  Socket bare = Connect(m_port);
  SendAll(bare, "GET / HTTP/1.1\nHost: h\n\n");

  std::string received;
  EXPECT_FALSE(ClosedWithin(half, 500ms, &received));  // not before the time-out
  EXPECT_TRUE(ClosedWithin(half, 2500ms, &received));
  EXPECT_TRUE(ClosedWithin(bare, 1000ms, &received));
  EXPECT_EQ(received, "");  // closed without an answer
  EXPECT_EQ(m_stats.Gets("/"), 0);
}

TEST_F(ServerTest, PostArrivingInPiecesIsAssembledAndEachWaitHasItsOwnTimeout) {
  Start({.socketTimeout = 1});
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nabc\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"torrent\"; filename=\"t\"\r\n\r\n"
      "d4:infoe\r\n--XX--\r\n";
  const std::string request =
      "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  Socket s = Connect(m_port);
  // Four pieces 400 ms apart: longer than the time-out in total, shorter for each wait.
  const std::size_t piece = request.size() / 4 + 1;
  for (std::size_t at = 0; at < request.size(); at += piece) {
    SendAll(s, std::string_view(request).substr(at, piece));
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(Body(ReadAnswer(s)), "parts=2");
}

TEST_F(ServerTest, BrokenRequestsEndTheConnectionWithTheirMessage) {
  Start({.maxRecvSize = 16384});
  struct Case {
    std::string request;
    std::string_view log;
  };
  const Case kCases[] = {
      {"POST /upload.html HTTP/1.1\r\nHost: h\r\n\r\n",
       "client error - malformed HTTP request (no Content-Length with POST)\n"},
      {std::string(40000, 'a'), "client error - exceeded max recv size\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'b'),
       "client error - exceeded max recv size\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.log);
    testing::internal::CaptureStdout();
    std::string received;
    bool closed = false;
    {
      Socket s = Connect(m_port);
      SendAll(s, c.request);
      closed = ClosedWithin(s, 3000ms, &received);
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
  }
}

TEST_F(ServerTest, ClientVanishingMidAnswerLeavesTheServerRunning) {
  Start();
  testing::internal::CaptureStdout();
  {
    Socket s = Connect(m_port);
    SendAll(s, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    char some[1024];
    ASSERT_GT(recv(s.Fd(), some, sizeof some, 0), 0);
    // Close with a reset while most of the answer is still to be written.
    linger abort{1, 0};
    setsockopt(s.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  std::this_thread::sleep_for(500ms);
  Socket next = Connect(m_port);
  SendAll(next, "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string answer = ReadAnswer(next);
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Body(answer), "path=/after");
  EXPECT_NE(logged.find("client error - send error (error "), std::string::npos) << logged;
}

// Waits until the handler has seen path count times.
bool HandlerSaw(Stats& stats, const std::string& path, int count) {
  const auto deadline = Clock::now() + 15s;
  while (stats.Gets(path) < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return stats.Gets(path) >= count;
}

TEST_F(ServerTest, RequestsOfClientsThatLeftAreNotAnswered) {
  Start();
  // The main thread is busy with /slow while the others ask and leave, with a reset or with a
  // plain close; only the one that stays gets its request handled.
  Socket busy = Connect(m_port);
  SendAll(busy, "GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(HandlerSaw(m_stats, "/slow", 1));
  std::vector<Socket> leaving;
  for (int i = 0; i < 20; ++i) {
    leaving.push_back(Connect(m_port));
    SendAll(leaving.back(), "GET /left HTTP/1.1\r\n\r\n");
  }
  Socket stays = Connect(m_port);
  SendAll(stays, "GET /stays HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // every request is in
  for (std::size_t i = 0; i < leaving.size(); ++i) {
    if (i % 2 == 0) {
      linger abort{1, 0};
      setsockopt(leaving[i].Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    leaving[i].Close();
  }
  EXPECT_EQ(Body(ReadAnswer(busy)), "path=/slow");
  EXPECT_EQ(Body(ReadAnswer(stays)), "path=/stays");
  EXPECT_EQ(m_stats.Gets("/left"), 0);
}

TEST_F(ServerTest, LargeAnswersBeyondTheMemoryLimitAreRefused) {
  // Room for one 32 MB answer waiting to be sent, not two.
  Start({.answerMemoryLimit = 48 << 20});
  const std::string ask = " HTTP/1.1\r\n\r\n";
  testing::internal::CaptureStdout();
  // A client that asks and never reads holds its answer.
  Socket unread = Connect(m_port);
  SendAll(unread, "GET /big" + ask);
  ASSERT_TRUE(HandlerSaw(m_stats, "/big", 1));

  Socket refused = Connect(m_port);
  SendAll(refused, "GET /big" + ask);
  EXPECT_EQ(ReadAnswer(refused), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  // Small answers are never refused.
  Socket small = Connect(m_port);
  SendAll(small, "GET /small" + ask);
  EXPECT_EQ(Body(ReadAnswer(small)), "path=/small");
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("client warning - answers waiting to be sent hold "), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" for /big (1 refused)\n"), std::string::npos) << logged;

  // Once that client has gone, its memory is free again; a shared body counts once, however many
  // connections send it.
  unread.Close();
  std::this_thread::sleep_for(200ms);
  std::vector<Socket> sharing;
  for (int i = 0; i < 3; ++i) {
    sharing.push_back(Connect(m_port));
    SendAll(sharing.back(), "GET /shared" + ask);
    std::string head;
    char chunk[256];
    const ssize_t n = recv(sharing.back().Fd(), chunk, sizeof chunk, 0);
    if (n > 0) head.assign(chunk, static_cast<std::size_t>(n));
    EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << i;
  }
  Socket another = Connect(m_port);
  SendAll(another, "GET /big" + ask);
  EXPECT_EQ(ReadAnswer(another), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ServerTest, IdleServerAnswersWithoutWaitingForThePass) {
  Start();
  std::vector<Clock::duration> trips;
  for (int i = 0; i < 5; ++i) {
    // Send just after a pass has ended, when the server has gone back to sleep: a server that
    // only looked at requests once per pass would take about 100 ms to answer.
    const int updates = m_stats.updates.load();
    while (m_stats.updates.load() == updates) std::this_thread::sleep_for(1ms);
    Socket s = Connect(m_port);
    const auto start = Clock::now();
    SendAll(s, "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Body(ReadAnswer(s)), "path=/ping");
    trips.push_back(Clock::now() - start);
  }
  std::sort(trips.begin(), trips.end());
  EXPECT_LT(trips[2], 50ms);
}

TEST_F(ServerTest, PeriodicWorkRunsWhileIdle) {
  Start();
  const int before = m_stats.updates.load();
  std::this_thread::sleep_for(1000ms);
  const int passes = m_stats.updates.load() - before;
  EXPECT_GE(passes, 5);
  EXPECT_LE(passes, 15);
}

TEST_F(ServerTest, NestedPassServesOtherRequestsExactlyOnce) {
  Start();
  Socket outer = Connect(m_port);
  SendAll(outer, "GET /nested HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the handler is now inside its nested passes
  Socket inner = Connect(m_port);
  SendAll(inner, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Body(ReadAnswer(inner)), "path=/other");
  EXPECT_EQ(Body(ReadAnswer(outer)), "path=/nested");
  EXPECT_EQ(m_stats.Gets("/nested"), 1);
  EXPECT_EQ(m_stats.Gets("/other"), 1);
}

TEST_F(ServerTest, KeepAliveWhileDyingAnswersCloseAndStops) {
  Start({.socketTimeout = 15});
  Socket s = Connect(m_port);
  SendAll(s, "GET /kill HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadAnswer(s),
            "HTTP/1.1 200 OK\r\n"
            "Connection: Close\r\n"
            "Content-Length: 10\r\n"
            "Content-Type: text/plain\r\n"
            "Keep-Alive: 14\r\n"
            "\r\n"
            "path=/kill");
  EXPECT_TRUE(ClosedWithin(s, 2000ms, nullptr));
  m_loop.join();  // the pass that answered returned the kill flag
  EXPECT_TRUE(m_killed);
}

TEST_F(ServerTest, ShutdownWaitsForAConnectionStillReading) {
  Start({.socketTimeout = 2});
  Socket half = Connect(m_port);
  SendAll(half, "GET / HTTP/1.1\r\nHost:");
  std::this_thread::sleep_for(200ms);
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  Stop();
  const auto waited = Clock::now() - start;
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("server - waiting for 1 clients to disconnect\n"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("server - exit\n"), std::string::npos) << logged;
  EXPECT_GE(waited, 1s);
  EXPECT_TRUE(ClosedWithin(half, 100ms, nullptr));
}

using ServerSetup = ServerTest;

TEST_F(ServerSetup, InvalidAddressOrPortStartsKilled) {
  struct Case {
    std::string bind;
    int port;
    std::string_view log;
  };
  const Case kCases[] = {
      {"0.0.0.0", static_cast<int>(FreePort()), "server error - unable to bind to 0.0.0.0\n"},
      {"127.0.0.1", 0, "server error - invalid port 0\n"},
      {"127.0.0.1", 65536, "server error - invalid port 65536\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.log);
    HttpSettings http = Loopback(0);
    http.bindAddress = c.bind;
    http.port = c.port;
    http.compressionLevel = 15;
    testing::internal::CaptureStdout();
    bool killed = false;
    int level = 0;
    {
      const std::unique_ptr<CServer> server =
          CServer::Create(http, [](CServerControl&) { return std::unique_ptr<CRequestHandler>(); });
      ASSERT_NE(server, nullptr);
      killed = server->Update(false);
      level = server->CompressionLevel();
    }
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(killed);
    EXPECT_EQ(level, 9);
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    EXPECT_NE(logged.find("server - exit\n"), std::string::npos) << logged;
  }
}

TEST_F(ServerSetup, UnusableAddressFailsTheStart) {
  const uint16_t port = FreePort();
  Socket taken(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken.Fd(), 1), 0);

  struct Case {
    std::string bind;
    uint16_t port;
    std::string_view log;
  };
  const Case kCases[] = {
      // A host name is no dotted address: reported, then the bind to the error value fails.
      {"localhost", FreePort(), "server error - unable to bind socket (error 99)\n"},
      {"127.0.0.1", port, "server error - unable to bind socket (error 98)\n"},  // in use
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bind);
    HttpSettings http = Loopback(c.port);
    http.bindAddress = c.bind;
    testing::internal::CaptureStdout();
    const std::unique_ptr<CServer> server =
        CServer::Create(http, [](CServerControl&) { return std::unique_ptr<CRequestHandler>(); });
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server, nullptr);
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    // A start that failed is no server that stopped.
    EXPECT_EQ(logged.find("server - exit"), std::string::npos) << logged;
  }
}

}  // namespace
