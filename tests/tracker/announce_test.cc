// Announces as a client sends them: the refusals in their order, the address a peer is recorded
// under, the peer tables, the peer list cache and the answer bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "db/mysql.h"
#include "test_database.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"
#include "util/text.h"

namespace {

constexpr char kHash[] = "hash-of-twenty-bytes";
constexpr char kPeerA[] = "-XX0001-aaaaaaaaaaaa";
constexpr char kPeerB[] = "-XX0001-bbbbbbbbbbbb";
constexpr char kPeerC[] = "-XX0001-cccccccccccc";
// A complete announce of kPeerA for kHash.
constexpr char kValid[] =
    "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=51413&uploaded=0"
    "&downloaded=0&left=10";

std::string Failure(const std::string& text) {
  return "d14:failure reason" + std::to_string(text.size()) + ":" + text + "e";
}

// The request a client sends: query values URL-encoded, as they arrive on the wire.
HttpRequest AnnounceRequest(std::string_view query, const std::string& from = "10.0.0.1",
                            HttpRequest::Fields headers = {}) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/announce";
  request.peer.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &request.peer.sin_addr);
  request.headers = std::move(headers);
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      request.params.emplace(UrlUnescape(pair.substr(0, eq)), UrlUnescape(pair.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return request;
}

HttpResponse Announce(CTracker& tracker, const HttpRequest& request) {
  HttpResponse response;
  tracker.HandleGet(request, response, UserInfo{});
  return response;
}

HttpResponse Announce(CTracker& tracker, std::string_view query,
                      const std::string& from = "10.0.0.1") {
  return Announce(tracker, AnnounceRequest(query, from));
}

// The query of a complete announce for kHash by the given peer, plus extra parameters.
std::string Query(const std::string& peerId, const std::string& extra = "") {
  return "info_hash=hash-of-twenty-bytes&peer_id=" + UrlEscape(peerId) +
         "&port=51413&uploaded=0&downloaded=0&left=10" + extra;
}

// A copy of the peer's record as the dfile would hold it; null when there is none.
std::unique_ptr<CAtomDicti> PeerRecord(const CTracker& tracker, const std::string& peerId) {
  const auto peers = PeersAtoms(tracker);
  const auto* torrent = peers->GetItemAs<CAtomDicti>(kHash);
  const auto* record = torrent ? torrent->GetItemAs<CAtomDicti>(peerId) : nullptr;
  if (!record) return nullptr;
  return std::make_unique<CAtomDicti>(*record);
}

int64_t LongOf(const CAtomDicti& dict, std::string_view key) {
  const auto* value = dict.GetItemAs<CAtomLong>(key);
  return value ? value->GetValue() : -999;
}

using AnnounceTest = TrackerTest;

TEST_F(AnnounceTest, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string query;
    std::string from;
    HttpRequest::Fields headers;
    std::string failure;  // empty: the announce is accepted
    bool compressCleared;
  };
  const std::string twentyOne = "info_hash=hash-of-twenty-bytes!";
  const Case kCases[] = {
      {"nothing", {}, "", "10.0.0.1", {}, "info hash missing", true},
      {"empty hash before bad event",
       {},
       "info_hash=&event=x",
       "10.0.0.1",
       {},
       "info hash missing",
       true},
      {"19-byte hash",
       {},
       "info_hash=hash-of-twenty-byte&event=x",
       "10.0.0.1",
       {},
       "info hash not of length 20",
       true},
      {"21-byte hash", {}, twentyOne, "10.0.0.1", {}, "info hash not of length 20", true},
      {"listed address, mode 1",
       {{"kesp_ip_ban_mode", "1"}},
       kValid,
       "10.0.0.9",
       {},
       "Your IP has been banned from this tracker.",
       true},
      {"listed ip parameter, mode 1",
       {{"kesp_ip_ban_mode", "1"}},
       std::string(kValid) + "&ip=10.0.0.8",
       "10.0.0.1",
       {},
       "Your IP has been banned from this tracker.",
       true},
      {"listed address without ip parameter, mode 2",
       {{"kesp_ip_ban_mode", "2"}},
       kValid,
       "10.0.0.9",
       {},
       "Your IP has not been cleared for use on this tracker.",
       true},
      {"both listed, mode 2",
       {{"kesp_ip_ban_mode", "2"}},
       std::string(kValid) + "&ip=10.0.0.8",
       "10.0.0.9",
       {},
       "",
       true},
      {"Azureus agent with another peer id",
       {{"kesp_restricted_peer_spoofing", "1"}},
       kValid,
       "10.0.0.1",
       {{"User-Agent", "Azureus 2.5.0.4"}},
       "This tracker does not allow client spoofing. Please disable client spoofing in your "
       "client configuration.",
       false},
      {"BitTorrent/3 agent with an S-0x05 peer id",
       {{"kesp_restricted_peer_spoofing", "1"}},
       Query("S\x05XX001-aaaaaaaaaaaa"),
       "10.0.0.1",
       {{"User-Agent", "BitTorrent/3.4.2"}},
       "This tracker does not allow client spoofing. Please disable client spoofing in your "
       "client configuration.",
       false},
      {"spoofing check off", {}, kValid, "10.0.0.1", {{"User-Agent", "Azureus 2.5.0.4"}}, "", true},
      {"banned peer id prefix, mode 1",
       {{"kesp_ban_mode", "1"}},
       kValid,
       "10.0.0.1",
       {},
       "Client Version is banned. Check with the tracker administrator",
       false},
      {"banned agent on the lower-case spelling, mode 1",
       {{"kesp_ban_mode", "1"}},
       Query("-YY0001-aaaaaaaaaaaa"),
       "10.0.0.1",
       {{"User-agent", "Bad Client/1.0"}},
       "Client Version is banned. Check with the tracker administrator",
       false},
      {"unlisted client, mode 2",
       {{"kesp_ban_mode", "2"}},
       Query("-YY0001-aaaaaaaaaaaa"),
       "10.0.0.1",
       {},
       "Client Version is banned. Check with the tracker administrator",
       false},
      {"other event before missing port",
       {},
       "info_hash=hash-of-twenty-bytes&event=paused",
       "10.0.0.1",
       {},
       "invalid event",
       true},
      {"port",
       {},
       "info_hash=hash-of-twenty-bytes&event=stopped&port=",
       "10.0.0.1",
       {},
       "port missing",
       true},
      {"uploaded",
       {},
       "info_hash=hash-of-twenty-bytes&port=1",
       "10.0.0.1",
       {},
       "uploaded missing",
       true},
      {"downloaded",
       {},
       "info_hash=hash-of-twenty-bytes&port=1&uploaded=1",
       "10.0.0.1",
       {},
       "downloaded missing",
       true},
      {"left",
       {},
       "info_hash=hash-of-twenty-bytes&port=1&uploaded=1&downloaded=x",
       "10.0.0.1",
       {},
       "left missing",
       true},
      {"19-byte peer id",
       {},
       Query("-XX0001-aaaaaaaaaaa"),
       "10.0.0.1",
       {},
       "peer id not of length 20",
       true},
      {"21-byte peer id",
       {},
       Query("-XX0001-aaaaaaaaaaaaa"),
       "10.0.0.1",
       {},
       "peer id not of length 20",
       true},
      {"common port, text as sent",
       {{"kesp_blacklist_common_p2p_ports", "1"}},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=6999x&uploaded=0"
       "&downloaded=0&left=0",
       "10.0.0.1",
       {},
       "Listen port 6999x is blacklisted from this server, please adjust your settings",
       false},
      {"port next to a common range",
       {{"kesp_blacklist_common_p2p_ports", "1"}},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=6880&uploaded=0"
       "&downloaded=0&left=0",
       "10.0.0.1",
       {},
       "",
       true},
      {"negative downloaded before negative uploaded",
       {},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=1&uploaded=-1"
       "&downloaded=-1&left=0",
       "10.0.0.1",
       {},
       "Amount reported downloaded is invaild",
       false},
      {"negative uploaded",
       {},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=1&uploaded=-1"
       "&downloaded=0&left=0",
       "10.0.0.1",
       {},
       "Amount reported uploaded is invaild",
       false},
      {"downloaded at the 100 GiB floor of a lower limit",
       {{"kesp_restrict_overflow", "1"}, {"kesp_restrict_overflow_limit", "5"}},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=1&uploaded=0"
       "&downloaded=107374182400&left=0",
       "10.0.0.1",
       {},
       "Amount reported downloaded is invaild",
       false},
      {"just below the floor",
       {{"kesp_restrict_overflow", "1"}, {"kesp_restrict_overflow_limit", "5"}},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=1&uploaded=0"
       "&downloaded=107374182399&left=0",
       "10.0.0.1",
       {},
       "",
       true},
      {"huge counts without the overflow check",
       {},
       "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-aaaaaaaaaaaa&port=99999999999999"
       "&uploaded=99999999999999999999999&downloaded=1e30&left=-5&num_want=abc",
       "10.0.0.1",
       {},
       "",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResetConfig();
    for (const auto& [key, value] : c.settings) ConfigSetString(key, value);
    Write("bans.vorb", "10.0.0.9 10.0.0.8\n");
    Write("clientbans.vorb", "Bad Client\r\n-XX\n");
    auto tracker = MakeTracker();
    int handedOff = 0;
    tracker->m_linkAnnounce = [&](const std::string&) { ++handedOff; };
    const HttpResponse response = Announce(*tracker, AnnounceRequest(c.query, c.from, c.headers));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.headers.count("Content-Type"), 1u);
    if (c.failure.empty()) {
      EXPECT_TRUE(response.body.starts_with("d8:intervali1800e5:peers")) << response.body;
      EXPECT_EQ(handedOff, 1);
      EXPECT_FALSE(tracker->m_peersTable.IsEmpty());
    } else {
      EXPECT_EQ(response.body, Failure(c.failure));
      EXPECT_EQ(response.compress, !c.compressCleared);
      EXPECT_EQ(handedOff, 0);
      EXPECT_TRUE(tracker->m_peersTable.IsEmpty());
    }
  }
}

TEST_F(AnnounceTest, AllowedTableAdmitsOnlyListedTorrents) {
  auto tracker = MakeTracker();
  tracker->m_allowed = std::make_unique<CAtomDicti>();
  HttpResponse response = Announce(*tracker, kValid);
  EXPECT_EQ(response.body,
            Failure("requested download is not authorized for use with this tracker"));
  EXPECT_FALSE(response.compress);

  tracker->m_allowed->SetItem(kHash, std::make_unique<CAtomList>());
  response = Announce(*tracker, kValid);
  EXPECT_TRUE(response.body.starts_with("d8:interval")) << response.body;
}

TEST_F(AnnounceTest, RecordedAddress) {
  struct Case {
    int onlyLocal;
    int blockPrivate;
    const char* from;
    const char* ipParam;  // null: none sent
    const char* recorded;
  };
  const Case kCases[] = {
      {0, 0, "8.8.8.8", nullptr, "8.8.8.8"},
      {0, 0, "8.8.8.8", "1.2.3.4", "1.2.3.4"},
      {0, 0, "8.8.8.8", "111.222.133.144", "111.222.133.144"},  // 15 characters
      {0, 0, "8.8.8.8", "1111.222.133.144", "8.8.8.8"},         // 16: no address
      {0, 0, "8.8.8.8", "1.2.3.4x", "8.8.8.8"},
      {0, 0, "8.8.8.8", "host.example", "8.8.8.8"},
      {1, 0, "8.8.8.8", "1.2.3.4", "8.8.8.8"},
      {1, 0, "192.168.1.2", "1.2.3.4", "1.2.3.4"},
      {1, 0, "127.0.0.1", "1.2.3.4", "1.2.3.4"},
      {1, 0, "172.31.0.1", "1.2.3.4", "1.2.3.4"},
      {1, 0, "172.33.0.1", "1.2.3.4", "172.33.0.1"},
      {1, 0, "127.0.0.2", "1.2.3.4", "1.2.3.4"},  // all of 127/8 is local
      {2, 0, "8.8.8.8", "1.2.3.4", "8.8.8.8"},
      {0, 1, "8.8.8.8", "192.168.0.5", "8.8.8.8"},
      {0, 1, "8.8.8.8", "172.32.0.1", "172.32.0.1"},  // public
      {0, 1, "8.8.8.8", "127.1.2.3", "8.8.8.8"},
      {0, 1, "8.8.8.8", "172.16.0.1", "8.8.8.8"},
      {0, 1, "8.8.8.8", "172.15.0.1", "172.15.0.1"},
      {0, 1, "8.8.8.8", "172.33.0.1", "172.33.0.1"},
      {0, 1, "8.8.8.8", "10.1.1.1", "8.8.8.8"},
      {0, 1, "8.8.8.8", "169.254.1.1", "8.8.8.8"},
      {0, 0, "8.8.8.8", "192.168.0.5", "192.168.0.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " ip=" + (c.ipParam ? c.ipParam : "(none)") +
                 " only_local=" + std::to_string(c.onlyLocal) +
                 " block=" + std::to_string(c.blockPrivate));
    ConfigSetInt("only_local_override_ip", c.onlyLocal);
    ConfigSetInt("kesp_block_private_ip", c.blockPrivate);
    auto tracker = MakeTracker();
    const std::string extra = c.ipParam ? std::string("&ip=") + c.ipParam : "";
    Announce(*tracker, std::string(kValid) + extra, c.from);
    const auto record = PeerRecord(*tracker, kPeerA);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->GetItem("ip"), nullptr);
    EXPECT_EQ(record->GetItem("ip")->ToString(), c.recorded);
  }
}

TEST_F(AnnounceTest, PeerRecordsInMemory) {
  auto tracker = MakeTracker();
  AnnounceRecord first{kHash, "10.0.0.1", "started", 6881, 1, 2, 300, kPeerA};
  tracker->ApplyAnnounce(first);
  auto record = PeerRecord(*tracker, kPeerA);
  ASSERT_NE(record, nullptr);
  const int64_t connected = LongOf(*record, "connected");
  EXPECT_EQ(Encode(record.get()), "d9:connectedi" + std::to_string(connected) +
                                      "e10:downloadedi2e2:ip8:10.0.0.14:lefti300e4:porti6881e"
                                      "8:uploadedi1ee");

  // A second announce from elsewhere updates only the counts.
  tracker->ApplyAnnounce({kHash, "10.0.0.2", "", 7000, 10, 20, 0, kPeerA});
  record = PeerRecord(*tracker, kPeerA);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem("ip")->ToString(), "10.0.0.1");
  EXPECT_EQ(LongOf(*record, "port"), 6881);
  EXPECT_EQ(LongOf(*record, "connected"), connected);
  EXPECT_EQ(LongOf(*record, "uploaded"), 10);
  EXPECT_EQ(LongOf(*record, "downloaded"), 20);
  EXPECT_EQ(LongOf(*record, "left"), 0);
  const CSwarm* swarm = tracker->m_peersTable.Find(kHash);
  ASSERT_NE(swarm, nullptr);
  EXPECT_EQ(swarm->AnnouncedAt(kPeerA), GetUptime());

  // Every "completed" counts, repeats included.
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "completed", 6881, 0, 0, 0, kPeerA});
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "completed", 6881, 0, 0, 0, kPeerA});
  EXPECT_EQ(LongOf(*tracker->m_completed, kHash), 2);

  // A "stopped" from another address changes nothing; from the recorded one it removes the peer.
  tracker->ApplyAnnounce({kHash, "10.0.0.2", "stopped", 6881, 0, 0, 0, kPeerA});
  EXPECT_NE(PeerRecord(*tracker, kPeerA), nullptr);
  EXPECT_EQ(tracker->m_uniqueIps->Count("10.0.0.1"), 1);
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "stopped", 6881, 0, 0, 0, kPeerA});
  EXPECT_EQ(PeerRecord(*tracker, kPeerA), nullptr);
  EXPECT_EQ(swarm->AnnouncedAt(kPeerA), std::nullopt);
  EXPECT_EQ(tracker->m_uniqueIps->Count("10.0.0.1"), 0);
  EXPECT_EQ(tracker->m_peersTable.Find(kHash), swarm);

  // After "stopped" the same peer id starts a fresh record.
  tracker->ApplyAnnounce({kHash, "10.0.0.2", "", 7000, 0, 0, 5, kPeerA});
  record = PeerRecord(*tracker, kPeerA);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem("ip")->ToString(), "10.0.0.2");
  EXPECT_EQ(LongOf(*record, "port"), 7000);
}

TEST_F(AnnounceTest, UniqueAddressesFollowPeerRecords) {
  auto tracker = MakeTracker();
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "", 1, 0, 0, 0, kPeerA});
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "", 1, 0, 0, 0, kPeerB});
  tracker->ApplyAnnounce({"other-hash-twenty-by", "10.0.0.1", "", 1, 0, 0, 0, kPeerA});
  tracker->ApplyAnnounce({kHash, "10.0.0.2", "", 1, 0, 0, 0, kPeerC});
  // A repeated announce adds no record and so no count.
  tracker->ApplyAnnounce({kHash, "10.0.0.2", "", 1, 0, 0, 0, kPeerC});
  auto count = [&](const std::string& ip) { return tracker->m_uniqueIps->Count(ip); };
  EXPECT_EQ(count("10.0.0.1"), 3);
  EXPECT_EQ(count("10.0.0.2"), 1);
  tracker->ApplyAnnounce({kHash, "10.0.0.1", "stopped", 1, 0, 0, 0, kPeerB});
  EXPECT_EQ(count("10.0.0.1"), 2);

  // The rebuild from the peers table agrees with the running count.
  const std::string running = tracker->m_uniqueIps->Encode();
  tracker->CountUniquePeers();
  EXPECT_EQ(tracker->m_uniqueIps->Encode(), running);
  EXPECT_EQ(running, "d8:10.0.0.1i2e8:10.0.0.2i1ee");

  ConfigSetInt("vorb_count_unique_peers", 0);
  auto uncounted = MakeTracker();
  uncounted->ApplyAnnounce({kHash, "10.0.0.1", "", 1, 0, 0, 0, kPeerA});
  EXPECT_TRUE(uncounted->m_uniqueIps->IsEmpty());
}

TEST_F(AnnounceTest, AnswersByteForByte) {
  auto tracker = MakeTracker();
  const std::string peerA = "d2:ip8:10.0.0.17:peer id20:-XX0001-aaaaaaaaaaaa4:porti51413ee";

  HttpResponse response = Announce(*tracker, kValid);
  EXPECT_EQ(response.body, "d8:intervali1800e5:peersl" + peerA + "ee");
  EXPECT_TRUE(response.compress);

  response = Announce(*tracker, std::string(kValid) + "&no_peer_id=1");
  EXPECT_EQ(response.body, "d8:intervali1800e5:peersld2:ip8:10.0.0.14:porti51413eeee");

  response = Announce(*tracker, std::string(kValid) + "&compact=1");
  EXPECT_EQ(response.body,
            std::string("d8:intervali1800e5:peers6:\x0a\x00\x00\x01\xc8\xd5", 32) + "e");
  EXPECT_FALSE(response.compress);

  // Only the exact value "1" switches either form on.
  response = Announce(*tracker, std::string(kValid) + "&compact=true&no_peer_id=yes");
  EXPECT_EQ(response.body, "d8:intervali1800e5:peersl" + peerA + "ee");

  // Nothing wanted: no refill, an empty list or string.
  response = Announce(*tracker, std::string(kValid) + "&num_want=0");
  EXPECT_EQ(response.body, "d8:intervali1800e5:peerslee");
  response = Announce(*tracker, std::string(kValid) + "&num_want=0&compact=1");
  EXPECT_EQ(response.body, "d8:intervali1800e5:peers0:e");

  ConfigSetInt("announce_interval", 60);
  auto other = MakeTracker();
  response = Announce(*other, std::string(kValid) + "&num_want=0");
  EXPECT_EQ(response.body, "d8:intervali60e5:peerslee");
}

// The counts come after the announce is recorded, so a peer counts itself; a seeder that comes
// back as a leecher moves across. Without the key only UDP answers carry them.
TEST_F(AnnounceTest, SwarmCountsBesideTheInterval) {
  const std::string seeder = "info_hash=hash-of-twenty-bytes&peer_id=" + UrlEscape(kPeerA) +
                             "&left=0&port=51413&uploaded=0&downloaded=0&num_want=0";
  auto plain = MakeTracker();
  HttpRequest udp = AnnounceRequest(seeder);
  udp.transport = Transport::kUdp;
  EXPECT_EQ(Announce(*plain, udp).body, "d8:completei1e10:incompletei0e8:intervali1800e5:peerslee");
  EXPECT_EQ(Announce(*plain, Query(kPeerB, "&num_want=0")).body, "d8:intervali1800e5:peerslee");

  ConfigSetInt("announce_counts", 1);
  auto counting = MakeTracker();
  struct Case {
    std::string peer;
    std::string extra;
    std::string body;
  };
  const Case kCases[] = {
      {kPeerA, "&num_want=0", "d8:completei0e10:incompletei1e8:intervali1800e5:peerslee"},
      {kPeerB, "&num_want=0", "d8:completei0e10:incompletei2e8:intervali1800e5:peerslee"},
      {kPeerC, "&num_want=0&compact=1", "d8:completei0e10:incompletei3e8:intervali1800e5:peers0:e"},
      {kPeerB, "&num_want=0&event=stopped",
       "d8:completei0e10:incompletei2e8:intervali1800e5:peerslee"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.peer + c.extra);
    EXPECT_EQ(Announce(*counting, Query(c.peer, c.extra)).body, c.body);
  }
  EXPECT_EQ(Announce(*counting, seeder).body,
            "d8:completei1e10:incompletei1e8:intervali1800e5:peerslee");
}

// The peers of a list answer, decoded, as "ip:port" texts.
std::vector<std::string> ListedPeers(const std::string& body) {
  std::vector<std::string> peers;
  auto answer = Decode(body);
  const auto* dict = AtomAs<CAtomDicti>(answer.get());
  const auto* list = dict ? dict->GetItemAs<CAtomList>("peers") : nullptr;
  if (!list) return {"not a list answer"};
  for (const auto& item : list->GetValuePtr()) {
    const auto* peer = AtomAs<CAtomDicti>(item.get());
    const CAtom* id = peer ? peer->GetItem("peer id") : nullptr;
    peers.push_back(id ? id->ToString() : "no peer id");
  }
  return peers;
}

TEST_F(AnnounceTest, CacheHandsOutEveryPeerOnceBeforeRefilling) {
  auto tracker = MakeTracker();
  const std::vector<std::string> ids = {kPeerA, kPeerB, kPeerC, "-XX0001-dddddddddddd"};
  for (const std::string& id : ids) Announce(*tracker, Query(id, "&num_want=0"));
  EXPECT_TRUE(tracker->m_peersTable.Find(kHash)->Asked());

  // Empty cache: refilled with all four, two handed out, two left.
  const std::vector<std::string> first =
      ListedPeers(Announce(*tracker, Query(kPeerA, "&num_want=2")).body);
  // Two left, enough for the next answer: no refill, so the answers together hold every peer.
  const std::vector<std::string> second =
      ListedPeers(Announce(*tracker, Query(kPeerA, "&num_want=2")).body);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all, std::set<std::string>(ids.begin(), ids.end()));
  CSwarm* cache = tracker->m_peersTable.Find(kHash);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->Waiting(), 0u);

  // Three wanted from an empty cache of four peers; one stays cached. Asking for three again
  // appends all four anew to the one left over, so a peer may appear twice in the cache.
  Announce(*tracker, Query(kPeerA, "&num_want=3"));
  EXPECT_EQ(cache->Waiting(), 1u);
  Announce(*tracker, Query(kPeerA, "&num_want=3"));
  EXPECT_EQ(cache->Waiting(), 2u);
}

TEST_F(AnnounceTest, WantedCountIsBoundedByMaxGive) {
  ConfigSetInt("max_give", 3);
  ConfigSetInt("response_size", 2);
  auto tracker = MakeTracker();
  for (int i = 0; i < 6; ++i) {
    Announce(*tracker,
             Query("-XX0001-peer" + std::string(8, static_cast<char>('a' + i)), "&num_want=0"));
  }
  struct Case {
    const char* numWant;  // null: none sent
    std::size_t peers;
  };
  const Case kCases[] = {{nullptr, 2}, {"1", 1},           {"3", 3}, {"4", 3},
                         {"-1", 3},    {"99999999999", 3}, {"x", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.numWant ? c.numWant : "(none)");
    tracker->m_peersTable.Find(kHash)->DropList();
    const std::string extra = c.numWant ? std::string("&num_want=") + c.numWant : "";
    EXPECT_EQ(ListedPeers(Announce(*tracker, Query(kPeerA, extra)).body).size(), c.peers);
    tracker->m_peersTable.Find(kHash)->DropList();
    const HttpResponse compact = Announce(*tracker, Query(kPeerA, extra + "&compact=1"));
    const std::string length = std::to_string(6 * c.peers);
    EXPECT_EQ(compact.body.size(), 24 + length.size() + 1 + 6 * c.peers + 1);
    EXPECT_TRUE(compact.body.starts_with("d8:intervali1800e5:peers" + length + ":"));
  }
}

TEST_F(AnnounceTest, RecordsWithoutAddressOrPortAreHandedOutAllTheSame) {
  // Records as a damaged or foreign dfile may hold them: an address that is no dotted text, no
  // address, a port that is no integer. The port keeps its low 16 bits, high byte first.
  auto record = [&](const std::string& peerId, const char* ip, const std::string& port) {
    std::string bytes = "20:" + peerId + "d";
    if (ip) bytes += "2:ip" + std::to_string(std::strlen(ip)) + ":" + ip;
    return bytes + "4:port" + port + "e";
  };
  Write("dstate.vorb", std::string("d9:completedde5:peersd20:") + kHash + "d" +
                           record(kPeerA, "no-address", "i1e") + record(kPeerB, nullptr, "i2e") +
                           record(kPeerC, "10.0.0.3", "1:3") +
                           record("-XX0001-dddddddddddd", "10.0.0.4", "i66051e") + "eee");
  auto tracker = MakeTracker();

  // All four are handed out; only the last one makes a compact peer.
  HttpRequest request = AnnounceRequest(
      "info_hash=hash-of-twenty-bytes&peer_id=-XX0001-"
      "eeeeeeeeeeee&port=1&uploaded=0&downloaded=0&left=0"
      "&compact=1&num_want=4");
  // A peer that stops still announces: it gets an answer, and its own record goes.
  request.params["event"] = "stopped";
  HttpResponse response = Announce(*tracker, request);
  EXPECT_EQ(response.body,
            std::string("d8:intervali1800e5:peers6:\x0a\x00\x00\x04\x02\x03", 32) + "e");
  EXPECT_EQ(tracker->m_peersTable.Find(kHash)->Waiting(), 0u);

  request.params.erase("compact");
  response = Announce(*tracker, request);
  const std::string peers[] = {
      "d2:ip10:no-address7:peer id20:-XX0001-aaaaaaaaaaaa4:porti1ee",
      "d7:peer id20:-XX0001-bbbbbbbbbbbb4:porti2ee",
      "d2:ip8:10.0.0.37:peer id20:-XX0001-cccccccccccce",
      "d2:ip8:10.0.0.47:peer id20:-XX0001-dddddddddddd4:porti66051ee",
  };
  // Shuffled: each peer once, in some order.
  std::size_t length = 0;
  for (const std::string& peer : peers) {
    EXPECT_NE(response.body.find(peer), std::string::npos) << peer;
    length += peer.size();
  }
  EXPECT_TRUE(response.body.starts_with("d8:intervali1800e5:peersl"));
  EXPECT_TRUE(response.body.ends_with("ee"));
  EXPECT_EQ(response.body.size(), std::string("d8:intervali1800e5:peerslee").size() + length);
}

TEST_F(AnnounceTest, CompactAnswerWalksPastEntriesItCannotUse) {
  auto tracker = MakeTracker();
  Announce(*tracker, Query(kPeerA, "&num_want=0"));
  // Four cached entries, enough for one peer without a refill: the first two make no compact
  // peer, so the answer takes three entries to give one peer and leaves the fourth.
  CSwarm& list = tracker->m_peersTable.GetOrCreate(kHash);
  list.StartRefill();
  list.AppendEntry(CachedPeer(kPeerB, "10.0.0", 1));
  list.AppendEntry(CachedPeer(kPeerB, "10.0.0.2", std::nullopt));
  list.AppendEntry(CachedPeer(kPeerC, "10.0.0.3", 3));
  list.AppendEntry(CachedPeer(kPeerC, "10.0.0.4", 4));
  const HttpResponse response = Announce(*tracker, Query(kPeerA, "&compact=1&num_want=1"));
  EXPECT_EQ(response.body,
            std::string("d8:intervali1800e5:peers6:\x0a\x00\x00\x03\x00\x03", 32) + "e");
  ASSERT_EQ(list.Waiting(), 1u);
  EXPECT_EQ(list.EntryAt(0).Ip(), "10.0.0.4");
}

// The peers of a list answer as "peer id|ip|port", "-" for a field the entry lacks.
std::multiset<std::string> AnswerEntries(const std::string& body) {
  std::multiset<std::string> entries;
  auto answer = Decode(body);
  const auto* dict = AtomAs<CAtomDicti>(answer.get());
  const auto* list = dict ? dict->GetItemAs<CAtomList>("peers") : nullptr;
  if (!list) return {"not a list answer"};
  for (const auto& item : list->GetValuePtr()) {
    const auto* peer = AtomAs<CAtomDicti>(item.get());
    if (!peer) continue;
    const CAtom* id = peer->GetItem("peer id");
    const CAtom* ip = peer->GetItem("ip");
    const CAtom* port = peer->GetItem("port");
    entries.insert((id ? id->ToString() : "-") + "|" + (ip ? ip->ToString() : "-") + "|" +
                   (port ? port->ToString() : "-"));
  }
  return entries;
}

// The same form for every record of the torrent, read from the peers table itself.
std::multiset<std::string> TableEntries(const CTracker& tracker) {
  std::multiset<std::string> entries;
  const auto peers = PeersAtoms(tracker);
  const auto* torrent = peers->GetItemAs<CAtomDicti>(kHash);
  if (!torrent) return entries;
  for (const auto& [id, value] : torrent->GetValuePtr()) {
    const auto* record = AtomAs<CAtomDicti>(value.get());
    if (!record) continue;
    const CAtom* ip = record->GetItem("ip");
    const auto* port = record->GetItemAs<CAtomLong>("port");
    entries.insert(id + "|" + (ip ? ip->ToString() : "-") + "|" +
                   (port ? std::to_string(port->GetValue()) : "-"));
  }
  return entries;
}

// What a refill copied is handed out as it was copied, even when the peer left since and a
// refill came in between; that refill copies what the table holds then.
TEST_F(AnnounceTest, CachedEntriesKeepWhatTheRefillCopied) {
  {
    auto tracker = MakeTracker();
    Announce(*tracker, Query(kPeerA, "&num_want=0"));
    Announce(*tracker, Query(kPeerB, "&num_want=0"), "10.0.0.2");
    // A refill of both; one is handed out, the other stays in the list.
    const std::vector<std::string> first =
        ListedPeers(Announce(*tracker, Query(kPeerA, "&num_want=1")).body);
    ASSERT_EQ(first.size(), 1u);
    const std::string kept = first[0] == kPeerA ? kPeerB : kPeerA;
    const std::string keptEntry =
        kept + "|" + (kept == kPeerA ? "10.0.0.1" : "10.0.0.2") + "|51413";
    Announce(*tracker, Query(kept, "&event=stopped&num_want=0"),
             kept == kPeerA ? "10.0.0.1" : "10.0.0.2");
    // More wanted than the list holds: the kept entry as it was copied, then a refill of what
    // the table holds now (the announcing peer included).
    const std::multiset<std::string> answer =
        AnswerEntries(Announce(*tracker, Query(kPeerC, "&num_want=5")).body);
    std::multiset<std::string> expected = TableEntries(*tracker);
    expected.insert(keptEntry);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(AnswerEntries(Announce(*tracker, Query(kPeerC, "&num_want=5")).body),
              TableEntries(*tracker));
  }
}

TEST_F(AnnounceTest, LinkGetsTheEncodedRecord) {
  auto tracker = MakeTracker();
  std::vector<std::string> messages;
  tracker->m_linkAnnounce = [&](const std::string& message) { messages.push_back(message); };
  Announce(*tracker, Query(kPeerA, "&event=started&ip=1.2.3.4"));
  Announce(*tracker, Query(kPeerA));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "d10:downloadedi0e5:event7:started9:info_hash20:hash-of-twenty-bytes2:ip7:1.2.3.4"
            "4:lefti10e7:peer_id20:-XX0001-aaaaaaaaaaaa4:porti51413e8:uploadedi0ee");
  EXPECT_EQ(messages[1],
            "d10:downloadedi0e9:info_hash20:hash-of-twenty-bytes2:ip8:10.0.0.14:lefti10e"
            "7:peer_id20:-XX0001-aaaaaaaaaaaa4:porti51413e8:uploadedi0ee");
}

TEST_F(AnnounceTest, HostileBytesAreKeptWhole) {
  auto tracker = MakeTracker();
  // A hash and peer id with NUL, quote and high bytes: the tables are keyed by the raw bytes.
  const std::string hash("\x00'\"\\\xff\x01hash-of-twenty", 20);
  const std::string peerId("\x00\x00\xfe-peer-id-with-nul", 20);
  const HttpResponse response =
      Announce(*tracker, "info_hash=" + UrlEscape(hash) + "&peer_id=" + UrlEscape(peerId) +
                             "&port=1&uploaded=0&downloaded=0&left=0&no_peer_id=1");
  EXPECT_EQ(response.body, "d8:intervali1800e5:peersld2:ip8:10.0.0.14:porti1eeee");
  const auto peers = PeersAtoms(*tracker);
  const auto* torrent = peers->GetItemAs<CAtomDicti>(hash);
  ASSERT_NE(torrent, nullptr);
  EXPECT_NE(torrent->GetItemAs<CAtomDicti>(peerId), nullptr);
}

// Peers kept in the database: every statement against the real server, read back.
using AnnounceInDatabase = TrackerTest;

// Upper-case hex, as the server's HEX() writes it.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

TEST_F(AnnounceInDatabase, StatementsKeepDstateAndCompleted) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  ConfigSetInt("mysql_override_dstate", 1);
  auto tracker = MakeTracker();
  // Bytes that need escaping between quotes, in both keys.
  const std::string hash = std::string("\0'\"\\\n\r\x1a", 7) + std::string(13, 'H');
  const std::string peerId = std::string("'\0", 2) + std::string(18, 'P');
  const std::string query = "info_hash=" + UrlEscape(hash) + "&peer_id=" + UrlEscape(peerId) +
                            "&port=6881&downloaded=2&left=30";
  auto dstate = [&] {
    return Rows(
        "SELECT HEX(bhash),HEX(bid),bip,bport,buploaded,bdownloaded,bleft,"
        "ABS(TIMESTAMPDIFF(SECOND,btime,NOW()))<60 FROM dstate ORDER BY bid");
  };
  auto completed = [&] { return Rows("SELECT HEX(bhash),bcompleted FROM completed"); };
  HttpResponse response = Announce(*tracker, query + "&uploaded=1");
  // The announcing peer is in its own answer at once, before the database has its row.
  EXPECT_EQ(response.body,
            "d8:intervali1800e5:peersld2:ip8:10.0.0.17:peer id20:" + peerId + "4:porti6881eeee");
  tracker->WaitForDatabase();
  auto rows = dstate();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Hex(hash));
  EXPECT_EQ(rows[0][1], Hex(peerId));
  EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 2, rows[0].end()),
            (std::vector<std::string>{"10.0.0.1", "6881", "1", "2", "30", "1"}));

  // A second announce replaces the row; the memory tables stay empty throughout.
  Announce(*tracker, query + "&uploaded=7&event=completed");
  Announce(*tracker, query + "&uploaded=8&event=completed");
  tracker->WaitForDatabase();
  rows = dstate();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "8");
  EXPECT_EQ(completed(), (std::vector<std::vector<std::string>>{{Hex(hash), "2"}}));
  EXPECT_TRUE(tracker->m_peersTable.IsEmpty());
  EXPECT_TRUE(tracker->m_completed->IsEmpty());

  // "stopped" deletes only the row of the recorded address.
  Announce(*tracker, AnnounceRequest(query + "&uploaded=8&event=stopped", "10.0.0.2"));
  tracker->WaitForDatabase();
  EXPECT_EQ(dstate().size(), 1u);
  Announce(*tracker, query + "&uploaded=8&event=stopped");
  tracker->WaitForDatabase();
  EXPECT_TRUE(dstate().empty());
}

TEST_F(AnnounceInDatabase, LongAddressIsCutInTheRowButMatchedWhole) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  ConfigSetInt("mysql_override_dstate", 1);
  auto tracker = MakeTracker();
  // Only a linked tracker can hand over an address this long.
  const std::string address = "1234567890.1234567";
  tracker->ApplyAnnounce({kHash, address, "", 1, 0, 0, 0, kPeerA});
  tracker->WaitForDatabase();
  EXPECT_EQ(Rows("SELECT bip FROM dstate"),
            (std::vector<std::vector<std::string>>{{"1234567890.1234"}}));
  tracker->ApplyAnnounce({kHash, address, "stopped", 1, 0, 0, 0, kPeerA});
  tracker->WaitForDatabase();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM dstate"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(AnnounceInDatabase, PeerListComesFromTheTable) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  ConfigSetInt("mysql_override_dstate", 1);
  auto tracker = MakeTracker();
  // A peer that only the database knows, such as one another tracker process recorded.
  Exec("INSERT INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) VALUES ('" +
       std::string(kHash) + "','" + kPeerB + "','10.9.9.9',7,0,0,0,NOW())");
  // The first announce of a torrent is answered with the peers known so far (its own) and asks
  // for the torrent's rows; the next one has them.
  Announce(*tracker, std::string(kValid) + "&compact=1");
  tracker->WaitForDatabase();
  const HttpResponse response = Announce(*tracker, std::string(kValid) + "&compact=1");
  const std::string body = response.body;
  ASSERT_EQ(body.size(), std::string("d8:intervali1800e5:peers12:").size() + 12 + 1) << body;
  const std::string peers = body.substr(27, 12);
  const std::string peerA("\x0a\x00\x00\x01\xc8\xd5", 6);
  const std::string peerB("\x0a\x09\x09\x09\x00\x07", 6);
  EXPECT_TRUE(peers == peerA + peerB || peers == peerB + peerA);
  EXPECT_TRUE(tracker->m_peersTable.IsEmpty());
}

// With IPv6 on, compact answers from the rows give each family its own peers: an IPv4 client
// "peers", an IPv6 client an empty "peers" and "peers6", a dual-stack client both.
TEST_F(AnnounceInDatabase, CompactAnswersGiveEachFamilyItsOwnRows) {
  ScratchDatabase database(true);
  ASSERT_TRUE(database.ok());
  Exec("ALTER TABLE dstate MODIFY bip VARCHAR(45) NOT NULL DEFAULT ''");
  ConfigSetInt("mysql_override_dstate", 1);
  ConfigSetInt("vorb_ipv6", 1);
  auto tracker = MakeTracker();
  // Rows only the database knows: one of each family.
  Exec("INSERT INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) VALUES ('" +
       std::string(kHash) + "','" + kPeerB + "','10.9.9.9',7,0,0,0,NOW()),('" + kHash + "','" +
       kPeerC + "','2001:db8::c',8,0,0,0,NOW())");
  const auto v4 = [](const char* ip, uint16_t port) {
    std::string out(6, '\0');
    inet_pton(AF_INET, ip, out.data());
    out[4] = static_cast<char>(port >> 8);
    out[5] = static_cast<char>(port & 0xff);
    return out;
  };
  const auto v6 = [](const char* ip, uint16_t port) {
    std::string out(18, '\0');
    inet_pton(AF_INET6, ip, out.data());
    out[16] = static_cast<char>(port >> 8);
    out[17] = static_cast<char>(port & 0xff);
    return out;
  };
  const auto from6 = [](const std::string& query, const char* ip) {
    HttpRequest request = AnnounceRequest(query);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(50000);
    inet_pton(AF_INET6, ip, &address.sin6_addr);
    request.SetPeer(address);
    return request;
  };
  // Each answer's peers, as a sorted list of compact forms of the given size.
  const auto peersOf = [](const std::string& body, const std::string& key, std::size_t size) {
    const std::size_t at = body.find(key);
    std::vector<std::string> peers;
    if (at == std::string::npos) return peers;
    const std::size_t colon = body.find(':', at + key.size());
    const std::size_t length = std::stoul(body.substr(at + key.size(), colon - at - key.size()));
    EXPECT_EQ(length % size, 0u) << key;
    for (std::size_t i = 0; i + size <= length; i += size) {
      peers.push_back(body.substr(colon + 1 + i, size));
    }
    std::sort(peers.begin(), peers.end());
    return peers;
  };
  const auto sorted = [](std::vector<std::string> peers) {
    std::sort(peers.begin(), peers.end());
    return peers;
  };

  // The first announce asks for the rows; the next answer has them.
  Announce(*tracker, Query(kPeerA, "&compact=1"));
  tracker->WaitForDatabase();
  const std::string ipv4Client = Announce(*tracker, Query(kPeerA, "&compact=1")).body;
  EXPECT_TRUE(ipv4Client.starts_with("d8:intervali1800e5:peers12:")) << ipv4Client;
  EXPECT_EQ(peersOf(ipv4Client, "5:peers", 6), sorted({v4("10.0.0.1", 51413), v4("10.9.9.9", 7)}));
  EXPECT_EQ(ipv4Client.find("peers6"), std::string::npos);

  const std::string ipv6Client =
      Announce(*tracker, from6(Query(std::string(20, 'd'), "&compact=1"), "2001:db8::d")).body;
  EXPECT_TRUE(ipv6Client.starts_with("d8:intervali1800e5:peers0:6:peers636:")) << ipv6Client;
  EXPECT_EQ(ipv6Client.size(), std::string("d8:intervali1800e5:peers0:6:peers636:e").size() + 36);
  EXPECT_EQ(peersOf(ipv6Client, "6:peers6", 18),
            sorted({v6("2001:db8::c", 8), v6("2001:db8::d", 51413)}));

  // A dual-stack client over IPv4 naming its IPv6 address: its row is the IPv6 one.
  const std::string dual =
      Announce(*tracker, Query(std::string(20, 'e'), "&compact=1&ipv6=2001:DB8::e")).body;
  EXPECT_EQ(peersOf(dual, "5:peers", 6), sorted({v4("10.0.0.1", 51413), v4("10.9.9.9", 7)}));
  EXPECT_EQ(peersOf(dual, "6:peers6", 18),
            sorted({v6("2001:db8::c", 8), v6("2001:db8::d", 51413), v6("2001:db8::e", 51413)}));
  tracker->WaitForDatabase();
  EXPECT_EQ(Rows("SELECT bip FROM dstate WHERE bid='" + std::string(20, 'e') + "'"),
            (std::vector<std::vector<std::string>>{{"2001:db8::e"}}));

  // A stop leaves the next answer at once; a new read brings no change back.
  Announce(*tracker, from6(Query(std::string(20, 'd'), "&compact=1&event=stopped"), "2001:db8::d"));
  const std::string after =
      Announce(*tracker, from6(Query(std::string(20, 'f'), "&compact=1"), "2001:db8::f")).body;
  EXPECT_EQ(peersOf(after, "6:peers6", 18),
            sorted({v6("2001:db8::c", 8), v6("2001:db8::e", 51413), v6("2001:db8::f", 51413)}));
}

}  // namespace
