// A damaged state file is loaded whole or not at all: a tracker that started from part of its
// dfile would save that part over the rest at its next save.
#include "tracker/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "tracker_fixture.h"

namespace {

using StateFile = TrackerTest;

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string Peer(const std::string& ip, int port) {
  return "d9:connectedi0e10:downloadedi0e2:ip" + Str(ip) + "4:lefti0e4:porti" +
         std::to_string(port) + "e8:uploadedi0ee";
}

// Three torrents whose hashes (and peer ids) differ in every byte, so no one-byte change can
// make two keys equal.
const std::string kHashA(20, 'a'), kHashB(20, 'b'), kHashC(20, 'c');
const std::string kDFile =
    "d9:completedd" + Str(kHashA) + "i5e" + Str(kHashB) + "i0e" + Str(kHashC) + "i12ee" +
    "5:peersd" + Str(kHashA) + "d" + Str(std::string(20, 'p')) + Peer("10.0.0.1", 6881) +
    Str(std::string(20, 'q')) + Peer("10.0.0.2", 51413) + "e" + Str(kHashB) + "de" + Str(kHashC) +
    "d" + Str(std::string(20, 'r')) + Peer("192.168.1.9", 7000) + "eee";

struct Damage {
  std::string what;
  std::string bytes;
};

std::vector<Damage> Damages() {
  std::vector<Damage> damages;
  for (std::size_t n = 1; n < kDFile.size(); ++n) {
    damages.push_back({"cut to " + std::to_string(n) + " bytes", kDFile.substr(0, n)});
  }
  for (std::size_t i = 0; i < kDFile.size(); ++i) {
    const char c = kDFile[i];
    std::string changed = kDFile;
    if (c >= '0' && c <= '9') {
      changed[i] = static_cast<char>('0' + (c - '0' + 1) % 10);
      damages.push_back({"digit " + std::to_string(i) + " changed", changed});
    } else if (c == 'e') {
      changed[i] = 'x';
      damages.push_back({"\"e\" " + std::to_string(i) + " changed", changed});
    }
    damages.push_back(
        {"byte " + std::to_string(i) + " dropped", kDFile.substr(0, i) + kDFile.substr(i + 1)});
  }
  damages.push_back({"one byte added at the end", kDFile + "e"});
  return damages;
}

TEST_F(StateFile, UndamagedDFileLoadsAllThreeTorrents) {
  Write("dstate.vorb", kDFile);
  auto tracker = MakeTracker();
  EXPECT_EQ(tracker->m_peersTable.TorrentCount(), 3u);
  EXPECT_FALSE(Exists("dstate.vorb.bad"));
  tracker->SaveDFile();
  EXPECT_EQ(Read("dstate.vorb"), kDFile);
}

// Every cut and most one-byte changes leave no whole encoding: the file is moved aside and the
// tracker starts empty. A change that still decodes whole (a digit of a port, say) must give all
// three torrents: never one or two of them.
TEST_F(StateFile, DamagedDFileIsLoadedWholeOrMovedAside) {
  int movedAside = 0;
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.what);
    std::filesystem::remove("dstate.vorb.bad");
    Write("dstate.vorb", damage.bytes);
    std::string log;
    auto tracker = MakeTrackerLogging(log);
    if (Exists("dstate.vorb.bad")) {
      ++movedAside;
      EXPECT_EQ(Read("dstate.vorb.bad"), damage.bytes);
      EXPECT_FALSE(Exists("dstate.vorb"));
      EXPECT_EQ(tracker->m_peersTable.TorrentCount(), 0u);
      EXPECT_TRUE(tracker->m_completed->IsEmpty());
      EXPECT_NE(log.find("tracker error - unable to decode dstate.vorb, moved it to "
                         "dstate.vorb.bad; restore it or remove it and restart\n"),
                std::string::npos)
          << log;
      continue;
    }
    EXPECT_EQ(Read("dstate.vorb"), damage.bytes);
    ASSERT_NE(tracker->m_completed, nullptr);
    EXPECT_EQ(tracker->m_peersTable.TorrentCount(), 3u);
    EXPECT_EQ(tracker->m_completed->GetValuePtr().size(), 3u) << Encode(tracker->m_state.get());
  }
  // Cuts alone are more than half the cases.
  EXPECT_GT(movedAside, static_cast<int>(kDFile.size()));
}

TEST_F(StateFile, CutTableFilesAreMovedAsideToo) {
  ConfigSetString("vorb_comments_file", "comments.vorb");
  const std::string kTags = "d" + Str(kHashA) + "d3:tag5:linuxe" + Str(kHashB) + "d3:tag0:ee";
  for (const char* name : {"comments.vorb", "tags.vorb", "users.vorb"}) {
    SCOPED_TRACE(name);
    for (const std::string& bytes : {kTags.substr(0, kTags.size() - 1), kTags + "trailing"}) {
      std::filesystem::remove(std::string(name) + ".bad");
      Write(name, bytes);
      std::string log;
      auto tracker = MakeTrackerLogging(log);
      EXPECT_EQ(Read(std::string(name) + ".bad"), bytes);
      EXPECT_FALSE(Exists(name));
    }
  }
}

}  // namespace
