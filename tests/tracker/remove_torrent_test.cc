// RemoveTorrent: what a deletion takes away and what it leaves.
#include <gtest/gtest.h>

#include <filesystem>

#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

// Helpers that put an allowed entry and peers into a tracker, so that each test can check which of
// the tables a deletion touches.
class RemoveTorrent : public TrackerTest {
 protected:
  // Twenty bytes is the length of a SHA-1 info hash, so two different characters give two
  // distinct, well-formed keys.
  static std::string Hash(char c) { return std::string(20, c); }

  // The entry is read by position, so the order of these items matters: the file name comes first,
  // and an empty one stands for a torrent without a file.
  static void Allow(CTracker& tracker, const std::string& hash, const std::string& fileName) {
    auto entry = std::make_unique<CAtomList>();
    entry->AddItem(std::make_unique<CAtomString>(fileName));
    entry->AddItem(std::make_unique<CAtomString>("name"));
    entry->AddItem(std::make_unique<CAtomString>("2005-03-14 09:26:53"));
    entry->AddItem(std::make_unique<CAtomLong>(100));
    entry->AddItem(std::make_unique<CAtomInt>(1));
    entry->AddItem(std::make_unique<CAtomString>(""));
    tracker.m_allowed->SetItem(hash, std::move(entry));
  }

  // Goes through ApplyAnnounce instead of writing the peers table directly, so the tracker itself
  // also counts the address in m_uniqueIps.
  static void Peer(CTracker& tracker, const std::string& hash, char id, const std::string& ip) {
    AnnounceRecord record;
    record.info_hash = hash;
    record.ip = ip;
    record.port = 6881;
    record.left = 10;
    record.peer_id = std::string(20, id);
    tracker.ApplyAnnounce(record);
  }
};

TEST_F(RemoveTorrent, TakesFileEntryPeersAndTagButKeepsCountsAndComments) {
  std::filesystem::create_directory("torrents");
  Write("torrents/a.torrent", "d4:infod4:name1:aee");
  ConfigSetString("allowed_dir", "torrents");
  auto tracker = MakeTracker();
  const std::string gone = Hash('a');
  const std::string kept = Hash('k');
  Allow(*tracker, gone, "a.torrent");
  Allow(*tracker, kept, "k.torrent");
  Peer(*tracker, gone, '1', "10.0.0.1");
  Peer(*tracker, gone, '2', "10.0.0.2");
  Peer(*tracker, kept, '3', "10.0.0.1");
  tracker->AddTag(gone, "Music", "n", "alice", "");
  // The completed count and the comments need a record before the deletion, or the checks that
  // they survive it would prove nothing.
  tracker->m_completed->SetItem(gone, std::make_unique<CAtomLong>(4));
  tracker->m_comments->SetItem(gone, std::make_unique<CAtomList>());
  ASSERT_EQ(tracker->m_uniqueIps->Size(), 2u);

  tracker->RemoveTorrent(gone);

  EXPECT_FALSE(Exists("torrents/a.torrent"));
  EXPECT_EQ(tracker->m_allowed->GetItem(gone), nullptr);
  EXPECT_NE(tracker->m_allowed->GetItem(kept), nullptr);
  EXPECT_EQ(tracker->m_peersTable.Find(gone), nullptr);
  EXPECT_NE(tracker->m_peersTable.Find(kept), nullptr);
  EXPECT_EQ(tracker->m_tags->GetItem(gone), nullptr);
  EXPECT_NE(tracker->m_completed->GetItem(gone), nullptr);
  EXPECT_NE(tracker->m_comments->GetItem(gone), nullptr);
  // 10.0.0.1 is still held by the other torrent's peer; 10.0.0.2 went with its only record.
  EXPECT_EQ(tracker->m_uniqueIps->Size(), 1u);
  // The count falls from 2 to 1, not to 0, because a deletion gives back one hold for each removed
  // peer.
  EXPECT_EQ(tracker->m_uniqueIps->Count("10.0.0.1"), 1);
  // The tag file was saved without the record.
  EXPECT_EQ(Read("tags.vorb"), "de");
}

TEST_F(RemoveTorrent, ArchivesWhenAnArchiveIsSetAndSkipsEntriesWithoutAFile) {
  std::filesystem::create_directory("torrents");
  std::filesystem::create_directory("archive");
  Write("torrents/a.torrent", "d4:infod4:name1:aee");
  // No allowed entry names this file, so neither deletion may touch it.
  Write("torrents/other.torrent", "keep me");
  ConfigSetString("allowed_dir", "torrents");
  ConfigSetString("vorb_archive_dir", "archive");
  auto tracker = MakeTracker();
  Allow(*tracker, Hash('a'), "a.torrent");
  // With an empty name, joining it to the allowed directory would yield the directory itself, so
  // the removal has to skip the file step and still drop the entry.
  Allow(*tracker, Hash('d'), "");  // as the database's allowed list gives it
  tracker->RemoveTorrent(Hash('a'));
  tracker->RemoveTorrent(Hash('d'));
  EXPECT_FALSE(Exists("torrents/a.torrent"));
  EXPECT_EQ(Read("archive/a.torrent"), "d4:infod4:name1:aee");
  EXPECT_EQ(Read("torrents/other.torrent"), "keep me");
  EXPECT_TRUE(tracker->m_allowed->IsEmpty());
}

}  // namespace
