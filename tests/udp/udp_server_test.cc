// The UDP socket and its I/O thread over 127.0.0.1, with a handler of the test's own in the
// tracker's place: what is answered at once, what waits for the main thread, and what is dropped
// without a word.
#include "udp/udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/handler.h"
#include "udp_bytes.h"
#include "util/fd.h"

namespace {

// Answers every announce with one peer: the address and port it was asked from.
class FakeTracker final : public CRequestHandler {
 public:
  UserInfo CheckUser(const std::string&, const std::string&) override { return {}; }
  void HandleGet(const HttpRequest& request, HttpResponse& response, const UserInfo&) override {
    ++calls;
    lastPath = request.path;
    response.status = "200 OK";
    const uint32_t ip = request.peer.sin_addr.s_addr;
    const uint16_t port = request.peer.sin_port;
    response.body = "d8:completei1e10:incompletei2e8:intervali60e5:peers6:" +
                    std::string(reinterpret_cast<const char*>(&ip), 4) +
                    std::string(reinterpret_cast<const char*>(&port), 2) + "e";
  }
  void HandlePost(const HttpRequest&, HttpResponse&, const CAtom*, const UserInfo&) override {}
  void Update() override {}

  int calls = 0;
  std::string lastPath;
};

class Client {
 public:
  Client() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  void Send(uint16_t port, const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(m_fd.Get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(packet.size()));
  }
  // The next datagram within the time limit; empty when none came.
  std::string Receive(int milliseconds = 5000) {
    pollfd wait{m_fd.Get(), POLLIN, 0};
    if (poll(&wait, 1, milliseconds) != 1) return {};
    char buffer[4096];
    const ssize_t count = recv(m_fd.Get(), buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }
  uint16_t Port() const {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&own), &length);
    return ntohs(own.sin_port);
  }

 private:
  UniqueFd m_fd;
};

std::string Connect(uint32_t transaction) {
  return Be64(kUdpProtocolId) + Be32(0) + Be32(transaction);
}

std::string AnnounceOf(uint64_t connectionId, uint32_t transaction) {
  return Be64(connectionId) + Be32(1) + Be32(transaction) + std::string(40, 'x') +
         std::string(24, '\0') + Be32(0) + Be32(0) + Be32(0) + Be32(0xffffffff) + "\x1a\xe1" +
         std::string("\x02\x09/announce", 11);
}

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server = CUdpServer::Create({"127.0.0.1", 0}, [this] {
      std::scoped_lock lock(m_lock);
      m_signalled = true;
      m_signal.notify_one();
    });
    ASSERT_NE(m_server, nullptr);
  }

  // What the main loop does: waits for the signal (a while at most) and lets the server answer.
  void ServeOnce(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    {
      std::unique_lock lock(m_lock);
      m_signal.wait_for(lock, wait, [this] { return m_signalled; });
      m_signalled = false;
    }
    m_server->Serve(m_tracker);
  }

  uint64_t ConnectionId(Client& client) {
    client.Send(m_server->Port(), Connect(5));
    const std::string answer = client.Receive();
    EXPECT_EQ(answer.size(), 16u);
    EXPECT_EQ(answer.substr(0, 8), Be32(0) + Be32(5));
    return answer.size() == 16 ? (uint64_t{Read32(answer, 8)} << 32 | Read32(answer, 12)) : 0;
  }

  FakeTracker m_tracker;
  std::unique_ptr<CUdpServer> m_server;
  std::mutex m_lock;
  std::condition_variable m_signal;
  bool m_signalled = false;
};

TEST_F(UdpServerTest, AnnounceFromAnySocketOfTheAddressThatGotTheId) {
  Client first, second;
  const uint64_t id = ConnectionId(first);
  second.Send(m_server->Port(), AnnounceOf(id, 11));
  ServeOnce();
  const std::string answer = second.Receive();
  const uint16_t port = htons(second.Port());
  EXPECT_EQ(answer, Be32(1) + Be32(11) + Be32(60) + Be32(2) + Be32(1) +
                        std::string("\x7f\x00\x00\x01", 4) +
                        std::string(reinterpret_cast<const char*>(&port), 2));
  EXPECT_EQ(m_tracker.calls, 1);
  EXPECT_EQ(m_tracker.lastPath, "/announce");
}

TEST_F(UdpServerTest, BadPacketsAreDroppedOrRefusedWithoutReachingTheTracker) {
  Client client;
  const uint64_t id = ConnectionId(client);
  const uint16_t port = m_server->Port();
  // Dropped: short, oversize, a connect with a wrong magic number, a made-up connection id.
  client.Send(port, std::string(15, '\0'));
  client.Send(port, AnnounceOf(id, 12) + std::string(kUdpMaxPacket, '\x01'));
  client.Send(port, Be64(kUdpProtocolId ^ 1) + Be32(0) + Be32(13));
  client.Send(port, AnnounceOf(id ^ 0x8000, 14));
  // Answered at once with an error: the id is good, the request is not.
  client.Send(port, Be64(id) + Be32(7) + Be32(15));
  EXPECT_EQ(client.Receive(), Be32(3) + Be32(15) + "unknown action");
  client.Send(port, AnnounceOf(id, 16).substr(0, 60));
  EXPECT_EQ(client.Receive(), Be32(3) + Be32(16) + "malformed announce");
  // The first thing back after the dropped ones is the answer to the connect sent after them.
  client.Send(port, Connect(17));
  EXPECT_EQ(client.Receive().substr(0, 8), Be32(0) + Be32(17));
  EXPECT_EQ(m_tracker.calls, 0);
}

// Many clients at once, each waiting for all its answers: every one arrives, in any order.
TEST_F(UdpServerTest, EveryAnnounceOfABurstIsAnswered) {
  constexpr int kClients = 8;
  constexpr uint32_t kEach = 200;
  std::vector<Client> clients(kClients);
  std::vector<uint64_t> ids;
  for (Client& client : clients) ids.push_back(ConnectionId(client));
  for (int c = 0; c < kClients; ++c) {
    for (uint32_t t = 0; t < kEach; ++t) clients[c].Send(m_server->Port(), AnnounceOf(ids[c], t));
  }
  std::vector<std::vector<bool>> seen(kClients, std::vector<bool>(kEach));
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered < kClients * static_cast<int>(kEach) &&
         std::chrono::steady_clock::now() < deadline) {
    ServeOnce(std::chrono::milliseconds(20));
    for (int c = 0; c < kClients; ++c) {
      for (std::string answer = clients[c].Receive(1); !answer.empty();
           answer = clients[c].Receive(1)) {
        ASSERT_EQ(Read32(answer, 0), 1u);
        const uint32_t t = Read32(answer, 4);
        ASSERT_LT(t, kEach);
        EXPECT_FALSE(seen[c][t]);
        seen[c][t] = true;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kClients * static_cast<int>(kEach));
  EXPECT_EQ(m_tracker.calls, kClients * static_cast<int>(kEach));
}

}  // namespace
