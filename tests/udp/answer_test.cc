// UDP requests answered by a real tracker: the HTTP request each stands for, and the same
// answers and failure texts as over HTTP, in the UDP form.
#include "udp/answer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "tracker_fixture.h"
#include "udp_bytes.h"

namespace {

// The default source port differs from the 51413 that Announce puts in the packet, so the expected
// peers show that the announced port is handed out and not the one the packet came from.
sockaddr_in From(const char* address, uint16_t port = 40000) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  inet_pton(AF_INET, address, &from.sin_addr);
  return from;
}

UdpHash HashOf(char c) {
  UdpHash hash;
  hash.fill(c);
  return hash;
}

// A valid announce that the tests alter in single fields. The transaction id 77 is the one Error
// expects, and the fixed hash puts all announces of a test on the same torrent.
UdpRequest Announce(char peer, int64_t left, uint16_t port = 51413) {
  UdpRequest request;
  request.action = UdpAction::kAnnounce;
  request.transactionId = 77;
  request.announce.infoHash = HashOf('h');
  request.announce.peerId = HashOf(peer);
  request.announce.left = left;
  request.announce.port = port;
  request.urlData = "/announce";
  return request;
}

// An error answer is action 3, the transaction id and the bare text, without a length or a closing
// zero.
std::string Error(const std::string& text) { return Be32(3) + Be32(77) + text; }

// The compact form of a peer: four address bytes in network order, then the port with its high
// byte first. 51413 is 0xC8D5 and gives the bytes C8 D5.
std::string Peer(const char* address, uint16_t port) {
  in_addr ip{};
  inet_pton(AF_INET, address, &ip);
  return std::string(reinterpret_cast<const char*>(&ip), 4) +
         std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

using UdpAnswer = TrackerTest;

TEST_F(UdpAnswer, AnnounceBecomesTheHttpRequestItStandsFor) {
  UdpRequest request = Announce('a', 10);
  // Of these parameters only passkey may survive. The packet's own hash wins over the one in the
  // URL, compact is forced to 1, and no_peer_id and ip are left out.
  request.urlData = "/announce?passkey=abc&info_hash=other&compact=0&no_peer_id=1&ip=1.2.3.4";
  request.announce.event = 1;
  // Lowered to 242 for an IPv4 sender: 242 peers of 6 bytes and the 20 bytes before them make 1472
  // bytes.
  request.announce.numWant = 1000;
  request.announce.uploaded = -5;
  const HttpRequest http = UdpAnnounceRequest(request, From("10.0.0.1"));
  EXPECT_EQ(http.transport, Transport::kUdp);
  EXPECT_EQ(http.method, "GET");
  EXPECT_EQ(http.path, "/announce");
  EXPECT_EQ(http.PeerAddress(), "10.0.0.1");
  const HttpRequest::Fields expected = {
      {"compact", "1"},       {"downloaded", "0"},
      {"event", "completed"}, {"info_hash", std::string(20, 'h')},
      {"left", "10"},         {"num_want", "242"},
      {"passkey", "abc"},     {"peer_id", std::string(20, 'a')},
      {"port", "51413"},      {"uploaded", "-5"},
  };
  // Compares the whole map, so a parameter too many fails as well as a missing one.
  EXPECT_EQ(http.params, expected);

  struct Case {
    uint32_t event;
    const char* text;  // null: no "event" parameter
  };
  // A number without a name is passed on as its digits, which leaves it to the tracker to refuse
  // it, as the event 9 in FailuresAreTheHttpOnes shows.
  const Case kEvents[] = {{0, nullptr}, {1, "completed"}, {2, "started"}, {3, "stopped"}, {4, "4"}};
  for (const Case& c : kEvents) {
    SCOPED_TRACE(c.event);
    request.announce.event = c.event;
    const HttpRequest one = UdpAnnounceRequest(request, From("10.0.0.1"));
    const auto found = one.params.find("event");
    if (c.text) {
      ASSERT_NE(found, one.params.end());
      EXPECT_EQ(found->second, c.text);
    } else {
      EXPECT_EQ(found, one.params.end());
    }
  }

  request.urlData = "";
  // The field holds the address in network order. It was zero in the requests above, and then no
  // "ip" parameter is made.
  request.announce.ip = htonl(0x0a000009);
  // -1 leaves the number of peers open, so the parameter is absent rather than negative.
  request.announce.numWant = -1;
  const HttpRequest bare = UdpAnnounceRequest(request, From("10.0.0.1"));
  EXPECT_EQ(bare.path, "/announce");
  EXPECT_EQ(bare.params.at("ip"), "10.0.0.9");
  EXPECT_EQ(bare.params.count("num_want"), 0u);

  const UdpHash hash = HashOf('s');
  // For a scrape, "announce" in the last part of the path becomes "scrape", while the directory,
  // the ".php" and the query are kept. The hash comes from the argument, not from the 'h' in the
  // announce.
  request.urlData = "/x/announce.php?passkey=abc";
  const HttpRequest scrape = UdpScrapeRequest(request, hash, From("10.0.0.1"));
  EXPECT_EQ(scrape.path, "/x/scrape.php");
  EXPECT_EQ(scrape.params.at("info_hash"), std::string(20, 's'));
  EXPECT_EQ(scrape.params.at("passkey"), "abc");
  request.urlData = "";
  EXPECT_EQ(UdpScrapeRequest(request, hash, From("10.0.0.1")).path, "/scrape");
}

TEST_F(UdpAnswer, AnnounceAnswersWithCountsAndCompactPeers) {
  auto tracker = MakeTracker();
  // After the action and transaction id come the interval, the leechers, the seeders and the
  // peers. The sender is already counted and listed itself: with left 0 it gives 0 leechers and 1
  // seeder.
  EXPECT_EQ(AnswerUdpRequest(*tracker, Announce('a', 0), From("10.0.0.1")),
            Be32(1) + Be32(77) + Be32(1800) + Be32(0) + Be32(1) + Peer("10.0.0.1", 51413));
  // Both peers, in the shuffled order of the hand-out list.
  const std::string both = AnswerUdpRequest(*tracker, Announce('b', 5, 6000), From("10.0.0.2"));
  const std::string head = Be32(1) + Be32(77) + Be32(1800) + Be32(1) + Be32(1);
  const std::string a = Peer("10.0.0.1", 51413), b = Peer("10.0.0.2", 6000);
  EXPECT_TRUE(both == head + a + b || both == head + b + a) << testing::PrintToString(both);
  UdpRequest none = Announce('c', 5);
  // Asking for no peers still registers the sender: 'c' raises the leechers from 1 to 2, and the
  // answer ends after the counts.
  none.announce.numWant = 0;
  EXPECT_EQ(AnswerUdpRequest(*tracker, none, From("10.0.0.3")),
            Be32(1) + Be32(77) + Be32(1800) + Be32(2) + Be32(1));
  // Over HTTP the same tracker still answers without the counts.
  HttpRequest http;
  http.method = "GET";
  http.path = "/announce";
  http.params = {{"info_hash", std::string(20, 'h')},
                 {"peer_id", std::string(20, 'd')},
                 {"port", "1"},
                 {"uploaded", "0"},
                 {"downloaded", "0"},
                 {"left", "0"},
                 {"num_want", "0"}};
  HttpResponse response;
  tracker->HandleGet(http, response, UserInfo{});
  EXPECT_EQ(response.body, "d8:intervali1800e5:peerslee");
}

// The HTTP path's refusals, in their words; a path that is no announce gets its status line.
TEST_F(UdpAnswer, AnIPv6SenderGetsIPv6PeersAndItsIPv4FieldNamesItsOtherAddress) {
  ConfigSetInt("vorb_ipv6", 1);
  auto tracker = MakeTracker();
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_port = htons(40000);
  inet_pton(AF_INET6, "2001:db8::1", &from.sin6_addr);
  UdpRequest dual = Announce('a', 0);
  // inet_pton writes network order, which is what the field holds. From an IPv6 sender it becomes
  // "ipv4" instead of "ip".
  inet_pton(AF_INET, "10.0.0.1", &dual.announce.ip);
  // Lowered to 79 here, as an IPv6 peer takes 18 bytes: 79 * 18 + 20 = 1442.
  dual.announce.numWant = 500;
  const HttpRequest http = UdpAnnounceRequest(dual, from);
  EXPECT_EQ(http.PeerAddress(), "2001:db8::1");
  EXPECT_EQ(http.params.at("ipv4"), "10.0.0.1");
  EXPECT_EQ(http.params.count("ip"), 0u);
  EXPECT_EQ(http.params.at("num_want"), "79");

  // Sixteen address bytes and two for the port. The port is again the announced 51413, not the
  // source port 40000.
  std::string peer6(16, '\0');
  inet_pton(AF_INET6, "2001:db8::1", peer6.data());
  peer6 += std::string{static_cast<char>(51413 >> 8), static_cast<char>(51413 & 0xFF)};
  EXPECT_EQ(AnswerUdpRequest(*tracker, dual, from),
            Be32(1) + Be32(77) + Be32(1800) + Be32(0) + Be32(1) + peer6);
  // An IPv4 sender gets the same peer by its IPv4 address (in the shuffled order).
  const std::string both = AnswerUdpRequest(*tracker, Announce('b', 5), From("10.0.0.2"));
  const std::string head = Be32(1) + Be32(77) + Be32(1800) + Be32(1) + Be32(1);
  const std::string a = Peer("10.0.0.1", 51413), b = Peer("10.0.0.2", 51413);
  EXPECT_TRUE(both == head + a + b || both == head + b + a) << testing::PrintToString(both);
}

TEST_F(UdpAnswer, FailuresAreTheHttpOnes) {
  // The ban files and options are in place before the tracker is made.
  Write("bans.vorb", "10.0.0.66\n");
  Write("clientbans.vorb", "-BAD\n");
  ConfigSetInt("kesp_ip_ban_mode", 1);
  ConfigSetInt("kesp_ban_mode", 1);
  ConfigSetInt("kesp_blacklist_common_p2p_ports", 1);
  auto tracker = MakeTracker();

  UdpRequest banned = Announce('a', 0);
  // Sets the first four bytes and leaves the other sixteen zero, so the ban matches on the
  // beginning of the peer id.
  banned.announce.peerId = {'-', 'B', 'A', 'D'};
  UdpRequest stranger = Announce('a', 0);
  stranger.urlData = "/other";
  UdpRequest event = Announce('a', 0);
  event.announce.event = 9;
  struct Case {
    const char* name;
    UdpRequest request;
    const char* from;
    std::string answer;
  };
  // Each case differs from a valid announce in one point, so that its refusal can have no other
  // cause.
  const Case kCases[] = {
      {"ip ban", Announce('a', 0), "10.0.0.66",
       Error("Your IP has been banned from this tracker.")},
      {"client ban", banned, "10.0.0.1",
       Error("Client Version is banned. Check with the tracker administrator")},
      {"event", event, "10.0.0.1", Error("invalid event")},
      {"port", Announce('a', 0, 6881), "10.0.0.1",
       Error("Listen port 6881 is blacklisted from this server, please adjust your settings")},
      {"path", stranger, "10.0.0.1", Error("404 Not Found")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerUdpRequest(*tracker, c.request, From(c.from)), c.answer);
  }
  // The cases share one tracker, so this shows that none of the refused announces left a torrent
  // behind.
  EXPECT_TRUE(tracker->m_peersTable.torrents().empty());
}

TEST_F(UdpAnswer, ScrapeCountsInRequestOrder) {
  auto tracker = MakeTracker();
  AnswerUdpRequest(*tracker, Announce('a', 0), From("10.0.0.1"));
  AnswerUdpRequest(*tracker, Announce('b', 5), From("10.0.0.2"));
  UdpRequest done = Announce('b', 0);
  // The same peer id and address as before, so 'b' turns from leecher to seeder and adds one
  // completed download.
  done.announce.event = 1;
  AnswerUdpRequest(*tracker, done, From("10.0.0.2"));
  AnswerUdpRequest(*tracker, Announce('c', 5), From("10.0.0.3"));

  UdpRequest scrape;
  scrape.action = UdpAction::kScrape;
  scrape.transactionId = 77;
  // The unknown hash comes first: it gives three zeros in its place instead of an error. The
  // counts are seeders, completed, leechers, so 'h' gives 2, 1, 1.
  scrape.hashes = {HashOf('x'), HashOf('h')};
  EXPECT_EQ(AnswerUdpRequest(*tracker, scrape, From("10.0.0.9")),
            Be32(2) + Be32(77) + Be32(0) + Be32(0) + Be32(0) + Be32(2) + Be32(1) + Be32(1));

  ConfigSetInt("vorb_allow_scrape", 0);
  auto closed = MakeTracker();
  // One error answers the whole request, although it names two hashes.
  EXPECT_EQ(AnswerUdpRequest(*closed, scrape, From("10.0.0.9")), Error("403 Forbidden"));
}

}  // namespace
