// Torrent files and the allowed table. The info hashes written here were computed by Python's
// hashlib over a bencoding made independently of ours; the fixtures are tests/data/tracker/.
#include "tracker/torrents.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "http/server.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/text.h"

namespace {

const std::string kDataDir = VORB_TRACKER_DATA_DIR;

// hashlib.sha1 of the canonical info dictionaries of the fixtures.
const char kSingleHash[] = "8d4355b7ef4dc07367f496b755fe5c6c947f8bf7";
const char kMultiHash[] = "dd0dcd99221b1ce0418eb5d683f00bb02c890574";
// hashlib.sha1 of the info bytes of unsorted.torrent as they stand in the file ("name" before
// "length"): what a client that hashes the file's bytes computes.
const char kUnsortedRawHash[] = "d3a37c101ee9f759338b1816da7345ff20f8f68b";

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kModified = 1700000000;
const char kModifiedText[] = "2023-11-14 22:13:20";

struct Entry {
  std::string file;
  std::string name;
  std::string date;
  int64_t size;
  int32_t files;
  std::string comment;
};

// The entry must be a list of exactly six elements of the documented classes.
void ExpectEntry(const CAtom* atom, const Entry& want) {
  const auto* list = AtomAs<CAtomList>(atom);
  ASSERT_NE(list, nullptr);
  const auto& items = list->GetValuePtr();
  ASSERT_EQ(items.size(), 6u);
  const auto* file = AtomAs<CAtomString>(items[0].get());
  const auto* name = AtomAs<CAtomString>(items[1].get());
  const auto* date = AtomAs<CAtomString>(items[2].get());
  const auto* size = AtomAs<CAtomLong>(items[3].get());
  const auto* files = AtomAs<CAtomInt>(items[4].get());
  const auto* comment = AtomAs<CAtomString>(items[5].get());
  ASSERT_TRUE(file && name && date && size && files && comment) << Encode(list);
  EXPECT_EQ(file->GetValue(), want.file);
  EXPECT_EQ(name->GetValue(), want.name);
  EXPECT_EQ(date->GetValue(), want.date);
  EXPECT_EQ(size->GetValue(), want.size);
  EXPECT_EQ(files->GetValue(), want.files);
  EXPECT_EQ(comment->GetValue(), want.comment);
}

class Torrents : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    // Entry dates are local time; UTC makes them known here.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::filesystem::create_directory("t");
  }

  static std::string Fixture(const std::string& name) { return Read(kDataDir + "/" + name); }

  // Writes the file with the fixed modification time.
  static void Put(const std::string& name, const std::string& bytes) {
    Write(name, bytes);
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }

  // A tracker whose allowed directory is "t/", built (and so scanned) now.
  std::unique_ptr<CTracker> Scanned(std::string* log = nullptr) {
    ConfigSetString("allowed_dir", "t");
    std::string ignored;
    return MakeTrackerLogging(log ? *log : ignored);
  }

  static const CAtom* Allowed(const CTracker& tracker, const std::string& hex) {
    return tracker.m_allowed ? tracker.m_allowed->GetItem(HexToHash(hex)) : nullptr;
  }
};

TEST_F(Torrents, InfoHashIsOverTheCanonicalInfoDictionary) {
  struct Case {
    const char* fixture;
    const char* hex;
  };
  const Case kCases[] = {
      {"single.torrent", kSingleHash},
      {"multi.torrent", kMultiHash},
      // The same info dictionary as single.torrent with its keys out of order: the tracker
      // hashes its own re-encoding, so it agrees with single.torrent and not with the bytes.
      {"unsorted.torrent", kSingleHash},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const std::unique_ptr<CAtom> torrent = Decode(Fixture(c.fixture));
    ASSERT_NE(torrent, nullptr);
    EXPECT_EQ(HashToHex(InfoHash(torrent.get())), c.hex);
  }
  EXPECT_NE(HashToHex(InfoHash(Decode(Fixture("unsorted.torrent")).get())), kUnsortedRawHash);

  for (const char* bytes : {"le", "4:info", "de", "d4:info4:spame", "d4:infoli1eee"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(InfoHash(Decode(bytes).get()), "");
  }
  EXPECT_EQ(InfoHash(nullptr), "");
}

TEST_F(Torrents, DirectoryScanDescribesEachTorrent) {
  Put("t/single.torrent", Fixture("single.torrent"));
  Put("t/multi.torrent", Fixture("multi.torrent"));
  Put("t/notes.txt", "not a torrent, never read");
  auto tracker = Scanned();
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 2u);
  ExpectEntry(Allowed(*tracker, kSingleHash),
              {"single.torrent", "file.bin", kModifiedText, 1000, 1, "hello"});
  // Files of 10, 20 and 30 bytes and a fourth element that is no dictionary: counted, not sized.
  ExpectEntry(Allowed(*tracker, kMultiHash), {"multi.torrent", "dir", kModifiedText, 60, 4, ""});
}

TEST_F(Torrents, DescriptionOfOddButUsableInfo) {
  struct Case {
    const char* bytes;
    Entry entry;
  };
  const Case kCases[] = {
      // A "length" that is no integer falls back to "files".
      {"d4:infod6:length2:105:filesld6:lengthi7eed6:lengthi8eee4:name1:xee",
       {"f", "x", "", 15, 2, ""}},
      // "name" of any type completes the info; its text form is empty for a list.
      {"d7:comment2:hi4:infod6:lengthi5e4:nameli1eeee", {"f", "", "", 5, 1, "hi"}},
      {"d7:commenti42e4:infod6:lengthi5e4:namei9eee", {"f", "9", "", 5, 1, "42"}},
      // An empty "files" list is a torrent of no files.
      {"d4:infod5:filesle4:name1:xee", {"f", "x", "", 0, 0, ""}},
      // Lengths that overflow together stop at the largest size.
      {"d4:infod5:filesld6:lengthi9223372036854775807eed6:lengthi9eee4:name1:xee",
       {"f", "x", "", INT64_MAX, 2, ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const std::unique_ptr<CAtom> torrent = Decode(c.bytes);
    DescribedTorrent described = DescribeTorrent(torrent.get(), "f", "");
    EXPECT_EQ(described.fault, TorrentFault::kNone);
    EXPECT_EQ(described.infoHash.size(), 20u);
    ExpectEntry(described.entry.get(), c.entry);
  }
}

TEST_F(Torrents, MalformedFilesAreReportedAndSkipped) {
  const std::string single = Fixture("single.torrent");
  const std::string notDictionary = "is not a valid bencoded dictionary or unable to decode";
  const std::string noInfo = "doesn't have an info key or info is not a valid bencoded dictionary";
  const std::string incomplete = "has an incomplete or invalid info key";
  struct Case {
    std::string bytes;
    std::string report;
  };
  const Case kCases[] = {
      {"", notDictionary},
      {"hello", notDictionary},
      {"li1ee", notDictionary},
      {"i5e", notDictionary},
      {single.substr(0, 80), notDictionary},  // cut inside the length
      {"d4:infod4:name99999999999:x", notDictionary},
      {"d4:info" + std::string(100000, 'l') + std::string(100000, 'e') + "e", notDictionary},
      {single.substr(0, 66), noInfo},  // cut after the "info" key
      {"d3:fooi1ee", noInfo},
      {"d4:infoi1ee", noInfo},
      {"d4:info4:spame", noInfo},
      {"d4:infold6:lengthi1e4:name1:xeee", noInfo},
      {"d4:infod6:lengthi5eee", incomplete},
      {"d4:infod4:name1:x6:length1:5ee", incomplete},
      {"d4:infod4:name1:x5:filesd1:ai1eeee", incomplete},
      {"d4:infodee", incomplete},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    std::filesystem::remove_all("t");
    std::filesystem::create_directory("t");
    Put("t/bad.torrent", c.bytes);
    Put("t/single.torrent", single);
    std::string log;
    auto tracker = Scanned(&log);
    EXPECT_NE(log.find("error parsing torrents - bad.torrent " + c.report + ", skipping\n"),
              std::string::npos)
        << log;
    ASSERT_NE(tracker->m_allowed, nullptr);
    EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
    EXPECT_NE(Allowed(*tracker, kSingleHash), nullptr);
    EXPECT_TRUE(Exists("t/bad.torrent"));  // kept: vorb_delete_invalid is off
  }
}

TEST_F(Torrents, LargeTorrentIsDescribed) {
  const std::string pieces(4 << 20, '\x7f');
  Put("t/large.torrent", "d4:infod6:lengthi123456789012e4:name5:large6:pieces" +
                             std::to_string(pieces.size()) + ":" + pieces + "ee");
  auto tracker = Scanned();
  ASSERT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  ExpectEntry(tracker->m_allowed->GetValuePtr().begin()->second.get(),
              {"large.torrent", "large", kModifiedText, 123456789012, 1, ""});
}

TEST_F(Torrents, SameInfoTwiceKeepsTheFileScannedLast) {
  Put("t/a.torrent", Fixture("single.torrent"));
  Put("t/b.torrent", Fixture("unsorted.torrent"));
  auto tracker = Scanned();
  ASSERT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  ExpectEntry(Allowed(*tracker, kSingleHash),
              {"b.torrent", "file.bin", kModifiedText, 1000, 1, ""});
}

TEST_F(Torrents, MissingOrEmptyDirectoryLeavesAnEmptyTable) {
  for (const char* directory : {"none", "t"}) {
    SCOPED_TRACE(directory);
    ConfigSetString("allowed_dir", directory);
    std::string log;
    auto tracker = MakeTrackerLogging(log);
    ASSERT_NE(tracker->m_allowed, nullptr);  // exists, so every announce is refused
    EXPECT_TRUE(tracker->m_allowed->IsEmpty());
    EXPECT_NE(log.find("error parsing torrents - unable to open " + std::string(directory) +
                       "/ or no torrents found\n"),
              std::string::npos)
        << log;
  }
}

// A rescan that cannot read the directory keeps the table it has (the scan at construction has
// none to keep, above); one that reads an empty directory empties it.
TEST_F(Torrents, RescanOfAnUnreadableDirectoryKeepsTheLastTable) {
  Put("t/single.torrent", Fixture("single.torrent"));
  auto tracker = Scanned();
  ASSERT_NE(Allowed(*tracker, kSingleHash), nullptr);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool kept;
  };
  const Step kSteps[] = {
      {"directory gone", [] { std::filesystem::rename("t", "t.away"); }, true},
      {"a file in its place", [] { Write("t", "not a directory"); }, true},
      {"back, and read again",
       [] {
         std::filesystem::remove("t");
         std::filesystem::rename("t.away", "t");
         std::filesystem::remove("t/single.torrent");
         Put("t/multi.torrent", Fixture("multi.torrent"));
       },
       false},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.change();
    ::testing::internal::CaptureStdout();
    tracker->ParseAllowed(tracker->m_settings.allowedDir);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(tracker->m_allowed, nullptr);
    EXPECT_EQ(Allowed(*tracker, kSingleHash) != nullptr, step.kept);
    EXPECT_EQ(Allowed(*tracker, kMultiHash) != nullptr, !step.kept);
    EXPECT_EQ(log.find("unable to open t/ or no torrents found") != std::string::npos, step.kept)
        << log;
  }

  // A directory that reads fine and holds no torrent is an empty list, not a failure.
  std::filesystem::remove("t/multi.torrent");
  ::testing::internal::CaptureStdout();
  tracker->ParseAllowed(tracker->m_settings.allowedDir);
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_TRUE(tracker->m_allowed->IsEmpty());
}

TEST_F(Torrents, SpecialFilesAreNeitherReadNorDeleted) {
  // A FIFO would block the scan in open until a writer came; a directory is no torrent.
  ASSERT_EQ(::mkfifo("t/fifo.torrent", 0644), 0);
  std::filesystem::create_directory("t/dir.torrent");
  Put("t/single.torrent", Fixture("single.torrent"));
  ConfigSetInt("vorb_delete_invalid", 1);
  auto tracker = Scanned();
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  EXPECT_TRUE(Exists("t/fifo.torrent"));
  EXPECT_TRUE(Exists("t/dir.torrent"));

  std::string log;
  ::testing::internal::CaptureStdout();
  tracker->ParseTorrent("t/fifo.torrent");
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("error parsing torrent - unable to open t/fifo.torrent for reading\n"),
            std::string::npos)
      << log;
}

TEST_F(Torrents, InvalidFilesAreDeletedWhenConfigured) {
  Put("t/single.torrent", Fixture("single.torrent"));
  Put("t/bad1.torrent", "garbage");
  Put("t/bad2.torrent", "d4:infod6:lengthi5eee");
  ConfigSetInt("vorb_delete_invalid", 1);
  std::string log;
  auto tracker = Scanned(&log);
  EXPECT_FALSE(Exists("t/bad1.torrent"));
  EXPECT_FALSE(Exists("t/bad2.torrent"));
  EXPECT_TRUE(Exists("t/single.torrent"));
  EXPECT_NE(log.find("deleted \"t/bad1.torrent\"\n"), std::string::npos) << log;
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);

  // A directory of invalid files only: all gone, and nothing is allowed.
  std::filesystem::remove("t/single.torrent");
  Put("t/bad3.torrent", "x");
  tracker->ParseAllowed("t/");
  EXPECT_TRUE(std::filesystem::is_empty("t"));
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_TRUE(tracker->m_allowed->IsEmpty());
}

TEST_F(Torrents, InvalidFilesAreArchivedWhenConfigured) {
  std::filesystem::create_directory("archive");
  Put("t/bad1.torrent", "garbage one");
  Put("t/bad2.torrent", "garbage two");
  Write("archive/bad2.torrent", "older copy");
  ConfigSetInt("vorb_delete_invalid", 1);
  ConfigSetString("vorb_archive_dir", "archive");
  std::string log;
  auto tracker = Scanned(&log);
  EXPECT_FALSE(Exists("t/bad1.torrent"));
  EXPECT_EQ(Read("archive/bad1.torrent"), "garbage one");
  // An archived copy is never overwritten, and the new one is not lost either.
  EXPECT_FALSE(Exists("t/bad2.torrent"));
  EXPECT_EQ(Read("archive/bad2.torrent"), "older copy");
  EXPECT_EQ(Read("archive/bad2.torrent.1"), "garbage two");
  EXPECT_NE(log.find("archiving \"archive/bad2.torrent\" as \"archive/bad2.torrent.1\" - "
                     "destination file already exists\n"),
            std::string::npos)
      << log;
}

TEST_F(Torrents, KeepDeadListsEveryAllowedTorrent) {
  Put("t/single.torrent", Fixture("single.torrent"));
  Put("t/multi.torrent", Fixture("multi.torrent"));
  // The single torrent already has a peer; its dictionary must survive the scan.
  const std::string peerId(20, 'p');
  Write("dstate.vorb", "d9:completedde5:peersd20:" + HexToHash(kSingleHash) + "d20:" + peerId +
                           "d2:ip8:10.0.0.14:lefti0e4:porti1eeeee");
  ConfigSetInt("keep_dead", 1);
  auto tracker = Scanned();
  const auto peers = PeersAtoms(*tracker);
  const auto* multi = peers->GetItemAs<CAtomDicti>(HexToHash(kMultiHash));
  ASSERT_NE(multi, nullptr);
  EXPECT_TRUE(multi->IsEmpty());
  const auto* single = peers->GetItemAs<CAtomDicti>(HexToHash(kSingleHash));
  ASSERT_NE(single, nullptr);
  EXPECT_NE(single->GetItem(peerId), nullptr);

  // Without keep_dead nothing is added.
  ConfigSetInt("keep_dead", 0);
  std::filesystem::remove("dstate.vorb");
  auto plain = Scanned();
  EXPECT_TRUE(plain->m_peersTable.IsEmpty());
}

TEST_F(Torrents, ParseTorrentAddsOrReplacesOneEntry) {
  // No allowed table: nothing to add to, and none is created (that would refuse announces).
  std::filesystem::create_directories("up/sub");
  Put("up/sub/one.torrent", Fixture("single.torrent"));
  auto open = MakeTracker();
  open->ParseTorrent("up/sub/one.torrent");
  EXPECT_EQ(open->m_allowed, nullptr);

  auto tracker = Scanned();  // "t/" is empty: an empty table
  tracker->ParseTorrent("up/sub/one.torrent");
  ExpectEntry(Allowed(*tracker, kSingleHash),
              {"one.torrent", "file.bin", kModifiedText, 1000, 1, "hello"});
  Put("up/two.torrent", Fixture("unsorted.torrent"));
  tracker->ParseTorrent("up/two.torrent");
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  ExpectEntry(Allowed(*tracker, kSingleHash),
              {"two.torrent", "file.bin", kModifiedText, 1000, 1, ""});

  struct Case {
    const char* path;
    const char* bytes;  // null: no file
    std::string report;
  };
  const Case kCases[] = {
      {"up/none.torrent", nullptr,
       "error parsing torrent - unable to open up/none.torrent for reading\n"},
      {"up/bad.torrent", "nonsense",
       "error parsing torrent - up/bad.torrent is not a valid bencoded dictionary or unable to "
       "decode, skipping\n"},
      {"up/noinfo.torrent", "de",
       "error parsing torrent - up/noinfo.torrent doesn't have an info key or info is not a valid "
       "bencoded dictionary, skipping\n"},
      {"up/short.torrent", "d4:infod4:name1:xee",
       "error parsing torrent - up/short.torrent has an incomplete or invalid info key, "
       "skipping\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    if (c.bytes) Put(c.path, c.bytes);
    ::testing::internal::CaptureStdout();
    tracker->ParseTorrent(c.path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(c.report), std::string::npos) << log;
    EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 1u);
  }
}

TEST_F(Torrents, ParseTorrentDeletesAnInvalidUploadWhenConfigured) {
  ConfigSetInt("vorb_delete_invalid", 1);
  auto tracker = Scanned();
  Put("t/bad.torrent", "nonsense");
  tracker->ParseTorrent("t/bad.torrent");
  EXPECT_FALSE(Exists("t/bad.torrent"));
}

// The scan runs server passes between files, so requests keep being answered. A request that
// arrives meanwhile sees the old table, and a scan it starts does not run inside the first.
TEST_F(Torrents, ScanServesRequestsAndIsNotReentered) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
  }
  for (int i = 0; i < 20; ++i)
    Put("t/f" + std::to_string(i) + ".torrent", Fixture("multi.torrent"));
  Put("t/single.torrent", Fixture("single.torrent"));
  ConfigSetString("allowed_dir", "t");

  bool scanning = false;
  bool servedInScan = false;
  bool sawOldTable = false;
  bool nestedScanRan = true;
  HttpSettings http;
  http.bindAddress = "127.0.0.1";
  http.port = ntohs(address.sin_port);
  const std::unique_ptr<CServer> made = CServer::Create(http, [&](CServerControl& s) {
    auto tracker = std::make_unique<CTracker>(&s);
    tracker->SetPage(Page::kInfo,
                     [&](CTracker& t, const HttpRequest&, HttpResponse& response, const UserInfo&) {
                       servedInScan = scanning;
                       sawOldTable = t.m_allowed && t.m_allowed->GetItem("old") != nullptr;
                       t.ParseAllowed(t.m_settings.allowedDir);
                       nestedScanRan = !(t.m_allowed && t.m_allowed->GetItem("old") != nullptr);
                       response.status = "200 OK";
                       response.body = "served";
                     });
    return tracker;
  });
  ASSERT_NE(made, nullptr);
  CServer& server = *made;
  auto* tracker = static_cast<CTracker*>(server.GetTracker());
  ASSERT_NE(tracker, nullptr);
  ASSERT_NE(tracker->m_allowed, nullptr);
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 2u);  // the constructor's scan
  tracker->m_allowed->SetItem("old", std::make_unique<CAtomList>());

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /info.html HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Accepted here; the request is then read by an I/O thread and waits for the next pass.
  for (int i = 0; i < 200 && server.ConnectionCount() == 0; ++i) {
    server.Update(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.ConnectionCount(), 1);
  for (int i = 0; i < 2000 && !server.HasPendingRequest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(server.HasPendingRequest());

  scanning = true;
  tracker->ParseAllowed("t/");
  scanning = false;
  EXPECT_TRUE(servedInScan);
  EXPECT_TRUE(sawOldTable);
  EXPECT_FALSE(nestedScanRan);
  EXPECT_EQ(tracker->m_allowed->GetItem("old"), nullptr);
  EXPECT_EQ(tracker->m_allowed->GetValuePtr().size(), 2u);

  // The answer went out during the scan; later passes close the connection.
  std::string answer;
  char buffer[4096];
  for (int i = 0; i < 500 && !answer.ends_with("served"); ++i) {
    server.Update(false);
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(client);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserved")) << answer;
}

}  // namespace
