// IPv6 peers: the typed IPv6 records of the peers table, the answers with "peers6", which
// family a client is given, and the address filters and bans on IPv6 text.
#include "util/ipv6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "tracker/peers_table.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/text.h"

namespace {

// Exactly twenty characters, which is why the encoded tables below are expected to open this
// torrent's entry with "20:".
constexpr char kHash[] = "hash-of-twenty-bytes";

// The whole bencoded body of a refusal. The length prefix is taken from the text, so a test can
// compare complete answers instead of searching in them.
std::string Failure(const std::string& text) {
  return "d14:failure reason" + std::to_string(text.size()) + ":" + text + "e";
}

// Eight fixed characters and twelve copies of c make a twenty-byte id. Ids differ only in that
// letter, so peer-id order is the order of the letters.
std::string Id(char c) { return "-XX0001-" + std::string(12, c); }

// The unnamed numbers are port 6881, 1 uploaded and 2 downloaded, as the encoded records below
// show. The defaults make a leecher with no second address; a left of 0 makes a seeder.
PeerAnnounce V6Announce(const std::string& id, std::string_view ip, int64_t left = 10,
                        std::string_view ipv4 = {}) {
  return {id, ip, 6881, 1, 2, left, true, ipv4};
}

// Bytes of the compact form: 16 address bytes then the port, high byte first.
std::string Compact6(const char* ip, uint16_t port) {
  std::string out = CompactPeer6(ip, port);
  EXPECT_EQ(out.size(), 18u) << ip;
  return out;
}

// The two functions differ in strictness: ParseIPv6 takes a text only if it is already canonical,
// while CanonicalIPv6 also reads upper case, written-out zeros, and brackets with or without a
// port. So "2001:DB8::1" fails the first and comes out of the second as "2001:db8::1".
TEST(IPv6Text, OnlyTheCanonicalTextParsesAndEverySpellingCanonicalises) {
  char bytes[kIPv6Bytes];
  struct Case {
    const char* text;
    bool parses;
    const char* canonical;  // null: no address at all
  };
  const Case cases[] = {
      {"2001:db8::1", true, "2001:db8::1"},
      {"2001:DB8::1", false, "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", false, "2001:db8::1"},
      {"[2001:db8::1]:6881", false, "2001:db8::1"},
      {"[2001:db8::1]", false, "2001:db8::1"},
      {"[2001:db8::1]x", false, nullptr},
      {"::1", true, "::1"},
      {"10.0.0.1", false, nullptr},
      {"2001:db8::1%eth0", false, nullptr},
      {"", false, nullptr},
      {"1:2:3:4:5:6:7:8:9", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPv6(c.text, bytes), c.parses);
    const std::optional<std::string> canonical = CanonicalIPv6(c.text);
    // Presence is compared first. The guard after it keeps a mismatch from dereferencing an empty
    // optional or comparing with a null pointer, so the remaining rows still run.
    EXPECT_EQ(canonical.has_value(), c.canonical != nullptr);
    if (canonical && c.canonical) {
      EXPECT_EQ(*canonical, c.canonical);
    }
  }
  // Loopback, then both ends of two ranges: fe80 to febf share the first ten bits of link-local
  // addresses, and fc00 to fdff the first seven of unique local ones.
  for (const char* text : {"::1", "fe80::1", "febf::1", "fc00::5", "fdff::1"}) {
    EXPECT_TRUE(IsPrivateIPv6(text)) << text;
  }
  for (const char* text : {"2001:db8::1", "fec0::1", "::2", "10.0.0.1"}) {
    EXPECT_FALSE(IsPrivateIPv6(text)) << text;
  }
}

TEST(IPv6Request, MappedAddressesAreIPv4AndOthersKeepTheirIPv6Text) {
  HttpRequest request;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(6881);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &address.sin6_addr), 1);
  request.SetPeer(address);
  EXPECT_FALSE(request.IsIPv6());
  EXPECT_EQ(request.PeerAddress(), "10.1.2.3");
  EXPECT_EQ(request.PeerPort(), 6881);

  // Only the address bytes are overwritten; family and port stay from above. The second SetPeer
  // must therefore replace what the mapped address left in the request, and the text is made from
  // the bytes, not from the spelling given here.
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:0:0::7", &address.sin6_addr), 1);
  request.SetPeer(address);
  EXPECT_TRUE(request.IsIPv6());
  EXPECT_EQ(request.PeerAddress(), "2001:db8::7");
  EXPECT_EQ(request.PeerPort(), 6881);
}

// The records themselves: typed, in peer-id order with the IPv4 ones, written as the atoms of
// the same peer would be, and read back typed.
TEST(IPv6Records, AreTypedMergedInPeerIdOrderAndEncodeLikeAtoms) {
  CPeersTable table;
  CSwarm& swarm = table.GetOrCreate(kHash);
  // The peers are announced as b, a, c, d, out of order on purpose of the order check below.
  // RecordAnnounce returns true for a peer that is new to the swarm.
  ASSERT_TRUE(swarm.RecordAnnounce(V6Announce(Id('b'), "2001:db8::b"), 100));
  ASSERT_TRUE(swarm.RecordAnnounce({Id('a'), "10.0.0.1", 6881, 1, 2, 0}, 100));
  ASSERT_TRUE(swarm.RecordAnnounce(V6Announce(Id('c'), "2001:db8::c", 0, "10.0.0.3"), 100));
  // IPv6 off: the same text is kept as atoms, as every text that is not dotted IPv4.
  const std::string d = Id('d');
  PeerAnnounce off = V6Announce(d, "2001:db8::d");
  // The flag alone decides how the record is kept: the address is as canonical as those of b and
  // c, yet this peer must not count as typed.
  off.ipv6 = false;
  ASSERT_TRUE(swarm.RecordAnnounce(off, 100));

  std::vector<std::string> order;
  int typed6 = 0;
  swarm.ForEachPeer([&](const PeerView& peer) {
    order.emplace_back(peer.PeerId());
    if (peer.Typed6()) ++typed6;
  });
  EXPECT_EQ(order, (std::vector<std::string>{Id('a'), Id('b'), Id('c'), Id('d')}));
  // Only b and c: a is an IPv4 peer and d was announced with the flag off.
  EXPECT_EQ(typed6, 2);
  EXPECT_EQ(swarm.PeerCount(), 4u);
  // a and c announced 0 left, b and d 10, so the counts must take in typed IPv4, typed IPv6 and
  // atom records alike.
  EXPECT_EQ(swarm.Counts().seeders, 2);
  EXPECT_EQ(swarm.Counts().leechers, 2);
  EXPECT_EQ(table.Totals().peers, 4);
  EXPECT_EQ(table.Totals().seeders, 2);

  // Keys stand in byte order, so "ipv4" falls between "ip" and "left". The address is eleven
  // characters long; the 4 right after it is already the length of the next key. "connected" holds
  // 100, the time of the first announce.
  const std::string record =
      "d9:connectedi100e10:downloadedi2e2:ip11:2001:db8::b4:lefti10e"
      "4:porti6881e8:uploadedi1ee";
  const std::string dual =
      "d9:connectedi100e10:downloadedi2e2:ip11:2001:db8::c4:ipv48:10.0.0.3"
      "4:lefti0e4:porti6881e8:uploadedi1ee";
  const std::string encoded = table.Encode();
  EXPECT_NE(encoded.find("20:" + Id('b') + record), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("20:" + Id('c') + dual), std::string::npos) << encoded;
  std::string snapshot;
  table.Snapshot().EncodeTo(snapshot);
  EXPECT_EQ(snapshot, encoded);

  // Loaded back with IPv6 on, the two records are typed again ("connected" becomes 0); with it
  // off they stay atoms and are written back the same.
  for (const bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6);
    // Decoded afresh on each round, so nothing that loading does to the atoms can carry over from
    // one setting to the other.
    std::unique_ptr<CAtom> decoded = Decode(encoded);
    CPeersTable loaded;
    loaded.Load(*decoded->As<CAtomDicti>(), ipv6);
    int loadedTyped6 = 0;
    loaded.Find(kHash)->ForEachPeer([&](const PeerView& peer) {
      if (peer.Typed6()) ++loadedTyped6;
    });
    // With it on, the peer kept as atoms while it was off is typed too.
    EXPECT_EQ(loadedTyped6, ipv6 ? 3 : 0);
    std::string again = loaded.Encode();
    // The second address has to survive the load under both settings. The text searched for stops
    // after "ipv4", since the remaining fields were compared above.
    EXPECT_NE(again.find("20:" + Id('c') +
                         "d9:connectedi0e10:downloadedi2e2:ip11:2001:db8::c"
                         "4:ipv48:10.0.0.3"),
              std::string::npos);
    EXPECT_EQ(loaded.Totals().peers, 4);
  }
}

TEST(IPv6Records, AStopComesFromEitherAddressAndExpiryDropsSilentOnes) {
  CPeersTable table;
  CSwarm& swarm = table.GetOrCreate(kHash);
  // Peer a is known by two addresses, and a stop may name either one; b has just the one it
  // announced from.
  ASSERT_TRUE(swarm.RecordAnnounce(V6Announce(Id('a'), "2001:db8::a", 10, "10.0.0.1"), 100));
  ASSERT_TRUE(swarm.RecordAnnounce(V6Announce(Id('b'), "2001:db8::b"), 100));
  // A second announce changes the counts only.
  EXPECT_FALSE(swarm.RecordAnnounce(V6Announce(Id('b'), "2001:db8::ff", 0), 150));
  // The new left of 0 was taken over and turned b into a seeder, although the address it came with
  // was not.
  EXPECT_EQ(swarm.Counts().seeders, 1);

  // A stop whose address does not match removes nothing and returns no value. For b this also
  // shows that the record still holds 2001:db8::b, not the ::ff of its second announce.
  EXPECT_FALSE(swarm.RecordStop(Id('a'), "10.0.0.2"));
  EXPECT_FALSE(swarm.RecordStop(Id('b'), "2001:db8::ff"));
  // The "ip" of the record is what the unique-address count removes.
  EXPECT_EQ(swarm.RecordStop(Id('a'), "10.0.0.1"), std::optional<std::string>("2001:db8::a"));
  EXPECT_EQ(swarm.PeerCount(), 1u);

  // A peer goes when its last announce is earlier than the cut-off. b was last heard at 150, so
  // 120 keeps it and 151 drops it.
  swarm.Expire(120);
  EXPECT_EQ(swarm.PeerCount(), 1u);  // announced at 150
  swarm.Expire(151);
  EXPECT_EQ(swarm.PeerCount(), 0u);
  // The table's running totals must follow what the swarm removes by itself, including the seeder
  // that b had become.
  EXPECT_EQ(table.Totals().peers, 0);
  EXPECT_EQ(table.Totals().seeders, 0);
}

TEST(IPv6Records, CountsPastTheTypedRangeMoveThePeerToAtoms) {
  CPeersTable table;
  CSwarm& swarm = table.GetOrCreate(kHash);
  ASSERT_TRUE(swarm.RecordAnnounce(V6Announce(Id('a'), "2001:db8::a", 10, "10.0.0.1"), 100));
  const std::string a = Id('a');
  // 2 to the 50th is 1125899906842624, more than the 48 bits that a typed record has for a count.
  const PeerAnnounce big = V6Announce(a, "2001:db8::a", int64_t{1} << 50);
  // False because the peer is known: the move to atoms must not look like a new peer to the
  // caller.
  EXPECT_FALSE(swarm.RecordAnnounce(big, 200));
  int atoms = 0;
  swarm.ForEachPeer([&](const PeerView& peer) {
    if (peer.Atom()) ++atoms;
  });
  EXPECT_EQ(atoms, 1);
  // The move carries everything along: both addresses, the port and the first "connected" of 100,
  // with only "left" changed. The last three e's close the record, the swarm and the table.
  EXPECT_EQ(table.Encode(), "d20:" + std::string(kHash) + "d20:" + Id('a') +
                                "d9:connectedi100e10:downloadedi2e2:ip11:2001:db8::a4:ipv4"
                                "8:10.0.0.14:lefti1125899906842624e4:porti6881e8:uploadedi1eeee");
  // The time of the last announce is kept apart from "connected", so it reads 200 while the record
  // still says 100.
  EXPECT_EQ(swarm.AnnouncedAt(Id('a')), 200u);
}

TEST(IPv6Records, UniqueAddressesCountIPv6ByItsBytesAndOtherTextsAsThemselves) {
  CUniqueAddresses unique;
  // The decimal digits are read as hexadecimal groups, and a hundred different texts give a
  // hundred different addresses.
  for (int i = 0; i < 100; ++i) unique.Add("2001:db8::" + std::to_string(i));
  unique.Add("2001:db8::7");
  unique.Add("2001:DB8::7");  // not the canonical text: a text of its own
  unique.Add("10.0.0.1");
  // The hundred from the loop, the upper-case text and the IPv4 address. The second 2001:db8::7
  // only raised a count to 2.
  EXPECT_EQ(unique.Size(), 102u);
  EXPECT_EQ(unique.Count("2001:db8::7"), 2);
  unique.Remove("2001:db8::7");
  EXPECT_EQ(unique.Count("2001:db8::7"), 1);
  // Each address loses one count. The one ending in 7 was down to 1 already, so it reaches 0 and
  // its entry goes with the others.
  for (int i = 0; i < 100; ++i) unique.Remove("2001:db8::" + std::to_string(i));
  EXPECT_EQ(unique.Count("2001:db8::7"), 0);
  EXPECT_EQ(unique.Size(), 2u);
  unique.Fit();
  // The entries come out in byte order of their texts, whichever way each is stored, and Fit must
  // not change them.
  EXPECT_EQ(unique.Encode(), "d8:10.0.0.1i1e11:2001:DB8::7i1ee");

  // Counted from the table, a typed record counts as its text does.
  CPeersTable table;
  ASSERT_TRUE(table.GetOrCreate(kHash).RecordAnnounce(V6Announce(Id('a'), "2001:db8::7"), 1));
  CUniqueAddresses counted;
  table.CountAddresses(counted);
  // Added as text, the address must meet the entry counted from the typed record, giving one entry
  // of 2 and not two of 1.
  counted.Add("2001:db8::7");
  EXPECT_EQ(counted.Encode(), "d11:2001:db8::7i2ee");
}

// Runs whole announces through HandleGet with IPv6 switched on. A test that needs other settings
// changes them before it calls MakeTracker.
class IPv6AnnounceTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    ConfigSetInt("vorb_ipv6", 1);
    ConfigSetString("dfile", "");
  }

  // Builds an announce as if it came from the given address of either family. The entries of extra
  // are applied last and replace a default of the same name.
  static HttpRequest Request(const std::string& peerId, const std::string& from,
                             HttpRequest::Fields extra = {}) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/announce";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // Differs from the "port" parameter of 51413, so an answer that lists 51413 shows that the
    // announced port is used and not the connection's.
    address.sin6_port = htons(50000);
    // inet_pton refuses dotted IPv4 for this family, which is how the two kinds of address are
    // told apart. A text that is neither fails the expectation inside.
    if (inet_pton(AF_INET6, from.c_str(), &address.sin6_addr) != 1) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, from.c_str(), &v4.sin_addr), 1) << from;
      request.peer = v4;
    } else {
      request.SetPeer(address);
    }
    request.params = {{"info_hash", kHash}, {"peer_id", peerId}, {"port", "51413"},
                      {"uploaded", "0"},    {"downloaded", "0"}, {"left", "10"}};
    for (auto& [key, value] : extra) request.params.insert_or_assign(key, value);
    return request;
  }

  static std::string Announce(CTracker& tracker, const HttpRequest& request) {
    HttpResponse response;
    tracker.HandleGet(request, response, UserInfo{});
    return response.body;
  }
};

TEST_F(IPv6AnnounceTest, EachFamilyGetsItsOwnPeersAndADualClientGetsBoth) {
  auto tracker = MakeTracker();
  // One IPv4 peer, one IPv6 peer, then the clients that ask.
  Announce(*tracker, Request(Id('a'), "10.0.0.1"));
  Announce(*tracker, Request(Id('b'), "2001:db8::b"));
  const std::string v4 = CompactPeer("10.0.0.1", 51413);
  const std::string v6 = Compact6("2001:db8::b", 51413);

  // The order of a refill is shuffled, so each answer is checked by its parts.
  const std::string ipv4Client =
      Announce(*tracker, Request(Id('c'), "10.0.0.3", {{"compact", "1"}}));
  // Twelve bytes are two IPv4 peers of six: a, and c itself, since a client is recorded before its
  // answer is built.
  EXPECT_TRUE(ipv4Client.starts_with("d8:intervali1800e5:peers12:")) << ipv4Client;
  EXPECT_NE(ipv4Client.find(v4), std::string::npos);
  EXPECT_EQ(ipv4Client.find("peers6"), std::string::npos);

  const std::string ipv6Client =
      Announce(*tracker, Request(Id('d'), "2001:db8::d", {{"compact", "1"}}));
  // An IPv6 client still gets "peers", here empty, and its own family under "peers6": 36 bytes,
  // two peers of eighteen, b and d itself.
  EXPECT_TRUE(ipv6Client.starts_with("d8:intervali1800e5:peers0:6:peers636:")) << ipv6Client;
  EXPECT_NE(ipv6Client.find(v6), std::string::npos);
  // The length leaves room for nothing else: the fixed text with its closing e, plus the 36
  // address bytes.
  EXPECT_EQ(ipv6Client.size(), std::string("d8:intervali1800e5:peers0:6:peers636:e").size() + 36);

  // A dual-stack client over IPv4 naming its IPv6 address: kept by that one, with both, and
  // given both families.
  const std::string dual = Announce(
      *tracker, Request(Id('e'), "10.0.0.5", {{"compact", "1"}, {"ipv6", "[2001:DB8::e]:51413"}}));
  EXPECT_NE(dual.find("5:peers"), std::string::npos);
  EXPECT_NE(dual.find("6:peers6"), std::string::npos) << dual;
  std::unique_ptr<CAtomDicti> peers = PeersAtoms(*tracker);
  const auto* record = peers->GetItemAs<CAtomDicti>(kHash)->GetItemAs<CAtomDicti>(Id('e'));
  ASSERT_NE(record, nullptr);
  // Brackets, port and upper case are gone from the parameter, and the connection's own address
  // has moved to "ipv4".
  EXPECT_EQ(record->GetItem("ip")->ToString(), "2001:db8::e");
  EXPECT_EQ(record->GetItem("ipv4")->ToString(), "10.0.0.5");
  // Its IPv4 address reaches IPv4 clients.
  const std::string later =
      Announce(*tracker, Request(Id('f'), "10.0.0.6", {{"compact", "1"}, {"num_want", "50"}}));
  EXPECT_NE(later.find(CompactPeer("10.0.0.5", 51413)), std::string::npos);
}

TEST_F(IPv6AnnounceTest, ADictionaryAnswerGivesTheIPv6TextAsIp) {
  auto tracker = MakeTracker();
  Announce(*tracker, Request(Id('a'), "2001:db8::a"));
  const std::string body =
      Announce(*tracker, Request(Id('b'), "2001:db8::b", {{"no_peer_id", "1"}}));
  // Both peers, in the order of the shuffle.
  const std::string a = "d2:ip11:2001:db8::a4:porti51413ee";
  const std::string b = "d2:ip11:2001:db8::b4:porti51413ee";
  EXPECT_TRUE(body == "d8:intervali1800e5:peersl" + a + b + "ee" ||
              body == "d8:intervali1800e5:peersl" + b + a + "ee")
      << body;
}

// A dual-stack client's dictionary answer is one list: max_give and num_want count both
// families together, half from each.
TEST_F(IPv6AnnounceTest, ADualStackListHoldsNoMoreThanWantedInAll) {
  auto tracker = MakeTracker();
  for (const char c : {'a', 'b', 'c'}) {
    Announce(*tracker, Request(Id(c), std::string("10.0.0.") + static_cast<char>(c - 'a' + '1')));
    Announce(*tracker, Request(Id(static_cast<char>(c + 3)), std::string("2001:db8::") + c));
  }
  const std::string body = Announce(
      *tracker, Request(Id('z'), "10.0.0.9", {{"ipv6", "2001:db8::9"}, {"num_want", "2"}}));
  std::unique_ptr<CAtom> decoded = Decode(body);
  const auto* peers = decoded->As<CAtomDicti>()->GetItemAs<CAtomList>("peers");
  ASSERT_NE(peers, nullptr) << body;
  // With three or more peers to give from each family, a limit applied to each one separately
  // would give four entries here.
  ASSERT_EQ(peers->GetValuePtr().size(), 2u) << body;
  int v6 = 0;
  for (const auto& peer : peers->GetValuePtr()) {
    // A colon tells the families apart, as dotted IPv4 has none. With two entries in all, one IPv6
    // leaves one IPv4.
    if (peer->As<CAtomDicti>()->GetItem("ip")->ToString().find(':') != std::string::npos) ++v6;
  }
  EXPECT_EQ(v6, 1) << body;
}

TEST_F(IPv6AnnounceTest, TheIpParameterMayBeIPv6AndIsCanonicalised) {
  auto tracker = MakeTracker();
  Announce(*tracker, Request(Id('a'), "10.0.0.1", {{"ip", "2001:DB8:0::a"}}));
  std::unique_ptr<CAtomDicti> peers = PeersAtoms(*tracker);
  const auto* record = peers->GetItemAs<CAtomDicti>(kHash)->GetItemAs<CAtomDicti>(Id('a'));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem("ip")->ToString(), "2001:db8::a");
  // A stop from that address, spelled the canonical way, removes it.
  Announce(*tracker, Request(Id('a'), "10.0.0.1", {{"ip", "2001:db8::a"}, {"event", "stopped"}}));
  // The stop matched, so the address was compared in canonical form and not as the first announce
  // had spelled it.
  EXPECT_EQ(tracker->m_peersTable.PeerCount(), 0u);
}

TEST_F(IPv6AnnounceTest, BansAndPrivateAddressRulesApplyToIPv6Text) {
  // The first ban is not in canonical spelling, so it can match 2001:db8::66 only if the list is
  // canonicalised as well.
  Write("bans.vorb", "2001:DB8:0::66 10.9.9.9\n");
  ConfigSetString("kesp_ipban_file", "bans.vorb");
  ConfigSetInt("kesp_ip_ban_mode", 1);
  ConfigSetInt("kesp_block_private_ip", 1);
  auto tracker = MakeTracker();
  const std::string banned = Failure("Your IP has been banned from this tracker.");
  // A ban holds wherever the address turns up: as the connection's own, in "ipv6" over IPv4, or in
  // "ipv4" over IPv6. The fourth request names no banned address and must pass.
  EXPECT_EQ(Announce(*tracker, Request(Id('a'), "2001:db8::66")), banned);
  EXPECT_EQ(Announce(*tracker, Request(Id('a'), "10.0.0.1", {{"ipv6", "2001:db8::66"}})), banned);
  EXPECT_EQ(Announce(*tracker, Request(Id('a'), "2001:db8::1", {{"ipv4", "10.9.9.9"}})), banned);
  EXPECT_NE(Announce(*tracker, Request(Id('a'), "2001:db8::1")), banned);

  // A private IPv6 "ip" or "ipv6" is dropped: the connection's address stands.
  Announce(*tracker, Request(Id('b'), "2001:db8::2", {{"ip", "fe80::2"}}));
  Announce(*tracker, Request(Id('c'), "10.0.0.3", {{"ipv6", "fd00::3"}}));
  std::unique_ptr<CAtomDicti> peers = PeersAtoms(*tracker);
  const auto* swarm = peers->GetItemAs<CAtomDicti>(kHash);
  EXPECT_EQ(swarm->GetItemAs<CAtomDicti>(Id('b'))->GetItem("ip")->ToString(), "2001:db8::2");
  EXPECT_EQ(swarm->GetItemAs<CAtomDicti>(Id('c'))->GetItem("ip")->ToString(), "10.0.0.3");
  // With its "ipv6" dropped, c is a plain IPv4 peer: the address is under "ip" and there is no
  // second one.
  EXPECT_EQ(swarm->GetItemAs<CAtomDicti>(Id('c'))->GetItem("ipv4"), nullptr);
}

TEST_F(IPv6AnnounceTest, WithTheKeyOffIPv6ParametersChangeNothing) {
  ConfigSetInt("vorb_ipv6", 0);
  auto tracker = MakeTracker();
  const std::string body = Announce(
      *tracker, Request(Id('a'), "10.0.0.1",
                        {{"ip", "2001:db8::a"}, {"ipv6", "2001:db8::a"}, {"compact", "1"}}));
  // Both parameters are ignored, so the client is kept by its connection's address. It gets itself
  // back as six bytes, with no "peers6" key.
  EXPECT_EQ(body, "d8:intervali1800e5:peers6:" + CompactPeer("10.0.0.1", 51413) + "e");
}

}  // namespace
