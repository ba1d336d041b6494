// The ban files: how their bytes split into entries, and how entries match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"

namespace {

using Bans = TrackerTest;

// Copies the entries out in list order, so the tests compare order and duplicates as well as
// content.
std::vector<std::string> Texts(const CAtomList& list) {
  std::vector<std::string> texts;
  for (const auto& item : list.GetValuePtr()) {
    const auto* text = AtomAs<CAtomString>(item.get());
    // An atom of another type becomes a marker text, so the comparison fails with a readable value
    // instead of dereferencing null.
    texts.push_back(text ? text->GetValue() : "<not a string>");
  }
  return texts;
}

// Runs of delimiters yield no empty entries, but a line holding one blank is still a client entry:
// "\r\n\n\r \n" gives {" "} for clients and nothing for addresses.
TEST_F(Bans, FilesSplitIntoEntries) {
  struct Case {
    std::string bytes;
    std::vector<std::string> clients;  // split at line ends only
    std::vector<std::string> ips;      // split at line ends and blanks
  };
  const Case kCases[] = {
      {"", {}, {}},
      {"\r\n\n\r \n", {" "}, {}},
      {"10.0.0.1 10.0.0.2\n", {"10.0.0.1 10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {"Azureus 2.0\r\n-AZ\r\n", {"Azureus 2.0", "-AZ"}, {"Azureus", "2.0", "-AZ"}},
      // Old Mac, Unix and reversed line ends, no final line end, duplicates kept.
      {"a\rb\nc\n\rd\r\r\re", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
      {"x\nx\n  x  ", {"x", "x", "  x  "}, {"x", "x", "x"}},
      // Bytes other than the delimiters are kept as they are, a zero byte included.
      {std::string("\t%05\0\xff\n", 7),
       {std::string("\t%05\0\xff", 6)},
       {std::string("\t%05\0\xff", 6)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // Both settings name one file, so the same bytes go through both ways of splitting. They are
    // set before MakeTracker, whose result is checked without a separate parse call.
    ConfigSetString("kesp_ban_file", "same.vorb");
    ConfigSetString("kesp_ipban_file", "same.vorb");
    Write("same.vorb", c.bytes);
    auto tracker = MakeTracker();
    EXPECT_EQ(Texts(*tracker->m_clientBans), c.clients);
    EXPECT_EQ(Texts(*tracker->m_ipBans), c.ips);
  }
}

TEST_F(Bans, ReparseReplacesTheListsAndAMissingFileEmptiesThem) {
  Write("clientbans.vorb", "old\n");
  Write("bans.vorb", "10.0.0.1\n");
  auto tracker = MakeTracker();
  EXPECT_EQ(Texts(*tracker->m_clientBans), std::vector<std::string>{"old"});

  Write("clientbans.vorb", "new\n");
  tracker->ParseClientBans();
  tracker->ParseIPBans();
  EXPECT_EQ(Texts(*tracker->m_clientBans), std::vector<std::string>{"new"});
  EXPECT_EQ(Texts(*tracker->m_ipBans), std::vector<std::string>{"10.0.0.1"});

  std::filesystem::remove("clientbans.vorb");
  std::filesystem::remove("bans.vorb");
  ::testing::internal::CaptureStdout();
  tracker->ParseClientBans();
  tracker->ParseIPBans();
  // Ends the capture begun before the two parses, so the log holds the warnings of both.
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(tracker->m_clientBans->IsEmpty());
  EXPECT_TRUE(tracker->m_ipBans->IsEmpty());
  EXPECT_NE(log.find("warning - unable to open clientbans.vorb for reading\n"), std::string::npos);
  EXPECT_NE(log.find("warning - unable to open bans.vorb for reading\n"), std::string::npos);
}

TEST_F(Bans, ClientPatternsMatchTheStartOfTheText) {
  Write("clientbans.vorb", "Azureus 2.0\n-AZ\n%05X\n");
  auto tracker = MakeTracker();
  struct Case {
    std::string text;
    // True compares the text as given; false escapes it first. The bytes "\x05XYZ" become
    // "%05XYZ", which starts with the pattern "%05X", so they match only when escaped.
    bool raw;
    bool banned;
  };
  const Case kCases[] = {
      {"Azureus 2.0.3.2", true, true},
      {"Azureus 2.0", true, true},
      {"Azureus 2", true, false},  // shorter than the pattern
      {"My Azureus 2.0", true, false},
      {"azureus 2.0", true, false},
      {"", true, false},
      {"", false, false},
      // Peer ids are compared URL-escaped: letters, digits and "-" stay, other bytes become %XX.
      {"-AZ2304-abcdefghijkl", false, true},
      {std::string("\x05XYZ", 4), false, true},
      {std::string("\x05XYZ", 4), true, false},
      {"%05XYZ", true, true},
      {" AZ", false, false},  // the blank escapes to "+"
      {"-az2304-", false, false},
  };
  for (const Case& c : kCases) {
    // The suffix tells apart rows that share a text and differ only in raw.
    SCOPED_TRACE(c.text + (c.raw ? " raw" : " escaped"));
    EXPECT_EQ(tracker->IsClientBanned(c.text, c.raw), c.banned);
  }

  // An empty file must leave no pattern at all: an empty pattern would be a prefix of every text
  // and ban every client.
  Write("clientbans.vorb", "");
  tracker->ParseClientBans();
  EXPECT_FALSE(tracker->IsClientBanned("Azureus 2.0", true));
}

TEST_F(Bans, AddressesMatchWhole) {
  Write("bans.vorb", "10.0.0.1 192.168.1.7\n127.0.0.1\n");
  auto tracker = MakeTracker();
  for (const char* ip : {"10.0.0.1", "192.168.1.7", "127.0.0.1"}) {
    EXPECT_TRUE(tracker->IsIPBanned(ip)) << ip;
  }
  for (const char* ip : {"10.0.0.10", "10.0.0", "", " 10.0.0.1", "0.0.1"}) {
    EXPECT_FALSE(tracker->IsIPBanned(ip)) << ip;
  }
}

}  // namespace
