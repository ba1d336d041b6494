// The read copies of "dstate": when a read is due, and how this tracker's own announces lie over
// the rows until a read covers them.
#include "tracker/dstate_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kHash(20, 'H');
const std::string kA(20, 'a');
const std::string kB(20, 'b');

std::vector<std::string> Ids(const CDStateCopies& copies) {
  std::vector<std::string> ids;
  for (const CachedPeer& peer : copies.Peers(kHash)) {
    ids.push_back(std::string(peer.PeerId().substr(0, 1)) + "@" + std::string(peer.Ip()));
  }
  return ids;
}

DStateRead Read(uint64_t seq, std::vector<CachedPeer> peers, bool ok = true) {
  DStateRead read;
  read.hash = kHash;
  read.requestSeq = seq;
  read.ok = ok;
  read.peers = std::move(peers);
  return read;
}

TEST(DStateCopies, ReadAtOnceWhenNewThenAtMostEverySecond) {
  CDStateCopies copies;
  EXPECT_TRUE(copies.Ask(kHash, 10000));
  copies.Requested(kHash, 10000);
  EXPECT_FALSE(copies.Ask(kHash, 12000));  // still reading
  copies.Install(Read(0, {}));
  EXPECT_FALSE(copies.Ask(kHash, 10999));
  EXPECT_TRUE(copies.Ask(kHash, 11000));
  copies.Requested(kHash, 11000);
  copies.Install(Read(0, {}, false));  // a failed read is asked for again a second later
  EXPECT_FALSE(copies.Ask(kHash, 11500));
  EXPECT_TRUE(copies.Ask(kHash, 12000));

  // Two expiry passes without an announce asking for it drop the copy.
  copies.DropUnasked();
  EXPECT_EQ(copies.Size(), 1u);
  copies.DropUnasked();
  EXPECT_EQ(copies.Size(), 0u);
}

TEST(DStateCopies, OwnAnnouncesLieOverTheRowsUntilAReadCoversThem) {
  CDStateCopies copies;
  copies.RecordAnnounce(kHash, kA, "10.0.0.1", 1, 1);  // no copy yet: nothing kept
  EXPECT_TRUE(Ids(copies).empty());
  copies.Ask(kHash, 0);
  copies.Requested(kHash, 0);
  copies.RecordAnnounce(kHash, kA, "10.0.0.1", 1, 2);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1"}));

  // The read was asked for before write 2: the row of b arrives, a's own entry stays.
  copies.Install(Read(1, {CachedPeer(kB, "10.0.0.2", 2)}));
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1", "b@10.0.0.2"}));

  // A stop removes the row of its own address only, as the deletion matches it.
  copies.RecordStop(kHash, kB, "10.0.0.9", 3);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1", "b@10.0.0.2"}));
  copies.RecordStop(kHash, kB, "10.0.0.2", 4);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1"}));
  // A stop from another address than our own announce's keeps it, as the row stays.
  copies.RecordStop(kHash, kA, "10.0.0.9", 5);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1"}));

  // A read that covers every write replaces them all by its rows; a failed one changes nothing.
  copies.Install(Read(5, {CachedPeer(kA, "10.0.0.1", 1)}, false));
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.1"}));
  copies.Install(Read(5, {CachedPeer(kA, "10.0.0.7", 1)}));
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.7"}));
  // The row keeps the first 15 bytes of a longer address.
  copies.RecordAnnounce(kHash, kB, "1234567890.1234567", 1, 6);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"a@10.0.0.7", "b@1234567890.1234"}));
}

// Answers take peers from a hand-out list that points at the copy's peers: successive answers
// hand out different peers, and what is left when the peers change is handed out as it was.
TEST(DStateCopies, HandOutListTakesEachPeerOnceARound) {
  CDStateCopies copies;
  copies.Ask(kHash, 0);
  std::vector<CachedPeer> rows;
  for (char c = 'a'; c < 'e'; ++c) {
    rows.emplace_back(std::string(20, c), "10.0.0.1", 1000 + c);
  }
  copies.Install(Read(0, rows));
  CDStateCopies::CHandOut* list = copies.ListFor(kHash, 3);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Waiting(), 4u);
  std::string first;
  for (std::size_t i = 0; i < 3; ++i) first += list->EntryAt(i).PeerId().substr(0, 1);
  list->HandOut(3);
  const std::string left(list->EntryAt(0).PeerId().substr(0, 1));
  EXPECT_EQ(first.find(left), std::string::npos);

  // A peer leaves: the one still waiting is handed out first after the refill, whatever it
  // is, and the new round holds the three that remain.
  copies.RecordStop(kHash, std::string(20, 'a'), "10.0.0.1", 1);
  list = copies.ListFor(kHash, 3);
  ASSERT_EQ(list->Waiting(), 4u);
  std::string all;
  for (std::size_t i = 0; i < 4; ++i) all += list->EntryAt(i).PeerId().substr(0, 1);
  std::sort(all.begin(), all.end());
  std::string expected = left + "bcd";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(copies.ListFor(std::string(20, 'X'), 1), nullptr);

  // The compact forms a list hands out are those of its entries; an address that is not dotted
  // text makes none. Peers come and go in the middle of the order, past what was handed out.
  copies.RecordAnnounce(kHash, std::string(20, 'c'), "host", 7, 2);
  copies.RecordAnnounce(kHash, std::string(20, 'A'), "10.0.0.9", 9, 3);
  copies.RecordStop(kHash, std::string(20, 'b'), "10.0.0.1", 4);
  list->HandOut(list->Waiting());
  list = copies.ListFor(kHash, 1);
  ASSERT_EQ(list->Waiting(), 3u);
  std::string ids;
  for (std::size_t i = 0; i < list->Waiting(); ++i) {
    const CachedPeer& peer = list->EntryAt(i);
    ids += peer.PeerId().substr(0, 1);
    if (peer.Ip() == "host") {
      EXPECT_EQ(list->CompactAt(i), nullptr);
    } else {
      ASSERT_NE(list->CompactAt(i), nullptr);
      EXPECT_EQ(std::string(list->CompactAt(i), 6), std::string(peer.Compact(), 6));
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, "Acd");
}

// Without reads the changes kept for the next one stay bounded, and a read that covers none of
// them still ends with each peer's last change.
TEST(DStateCopies, ChangesWithoutReadsStayBounded) {
  CDStateCopies copies;
  copies.Ask(kHash, 0);
  uint64_t seq = 0;
  for (int round = 0; round < 2000; ++round) {
    copies.RecordAnnounce(kHash, kA, "10.0.0.1", 1 + round % 2, ++seq);
    copies.RecordAnnounce(kHash, kB, "10.0.0.2", 2, ++seq);
  }
  copies.RecordStop(kHash, kB, "10.0.0.2", ++seq);
  copies.Install(Read(0, {CachedPeer(kB, "10.0.0.2", 2)}));
  const std::vector<CachedPeer> peers = copies.Peers(kHash);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].PeerId(), kA);
  EXPECT_EQ(peers[0].Port(), 2);
}

// The IPv6 hand-out list holds the 18-byte forms of the peers with an IPv6 address, whatever
// comes, moves between the families or leaves around them.
TEST(DStateCopies, IPv6ListFollowsThePeersWithAnIPv6Address) {
  CDStateCopies copies;
  copies.SetRowIpSize(45);
  copies.Ask(kHash, 0);
  copies.Install(Read(0, {CachedPeer(kA, "2001:db8::a", 1), CachedPeer(kB, "10.0.0.2", 2)}));
  const auto forms = [&] {
    CDStateCopies::CHandOut6* list = copies.List6For(kHash, 50);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list->Waiting(); ++i) out.emplace_back(list->CompactAt(i), 18);
    list->HandOut(list->Waiting());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto form = [](char last, char port) {
    std::string out("\x20\x01\x0d\xb8", 4);
    out.resize(15, '\0');
    out += last;
    out += '\0';
    out += port;
    return out;
  };
  EXPECT_EQ(forms(), (std::vector<std::string>{form('\x0a', 1)}));
  uint64_t seq = 0;
  copies.RecordAnnounce(kHash, kB, "2001:db8::b", 3, ++seq);                    // b moves to IPv6
  copies.RecordAnnounce(kHash, std::string(20, '0'), "2001:db8::1", 4, ++seq);  // before a
  EXPECT_EQ(forms(), (std::vector<std::string>{form('\x01', 4), form('\x0a', 1), form('\x0b', 3)}));
  copies.RecordAnnounce(kHash, kA, "10.0.0.1", 1, ++seq);  // a moves to IPv4
  copies.RecordStop(kHash, std::string(20, '0'), "2001:db8::1", ++seq);
  EXPECT_EQ(forms(), (std::vector<std::string>{form('\x0b', 3)}));
  copies.RecordAnnounce(kHash, kB, "host", 3, ++seq);  // no address: no form
  EXPECT_TRUE(forms().empty());
  EXPECT_EQ(copies.List6For(std::string(20, 'X'), 1), nullptr);
}

}  // namespace
