// The read copies of "dstate": when a read is due, and how this tracker's own announces lie over
// the rows until a read covers them.
#include "tracker/dstate_copies.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"b@10.0.0.2", "a@10.0.0.1"}));

  // A stop hides the row of its own address only, as the deletion matches it.
  copies.RecordStop(kHash, kB, "10.0.0.9", 3);
  EXPECT_EQ(Ids(copies), (std::vector<std::string>{"b@10.0.0.2", "a@10.0.0.1"}));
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

}  // namespace
