/*
 * Exercises the tracker's RSS output by filling its in-memory tables directly and comparing the
 * feed files that land in the working directory. A test sets the configuration first, then builds
 * a tracker, whose constructor already writes the feeds, then adds torrents and tags and has the
 * feeds written again. Writing is triggered in three ways: DumpRSS at once, Update when the timer
 * is due, or a run gathered slice by slice and written at the end. The fixture pins the time zone,
 * since item dates are printed with an offset, and the channel's own date is masked before whole
 * feeds are compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Holds the shared settings and the helpers that build table entries and take feeds apart. The
// helpers are static and get the tracker passed in, because some tests build several trackers.
class Rss : public TrackerTest {
 protected:
  // The base runs first, so the settings made here are laid over whatever it prepares. With UTC0
  // an added text of "2024-03-05 14:07:09" comes out as "Tue, 05 Mar 2024 14:07:09 +0000" on any
  // machine.
  void SetUp() override {
    TrackerTest::SetUp();
    // The text is copied because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (const char* tz = std::getenv("TZ")) m_savedZone = tz;
    setenv("TZ", "UTC0", 1);
    // Makes the C library take up the changed TZ; setting the variable alone need not affect later
    // conversions.
    tzset();
    ConfigSetString("vorb_rss_file", "rss.xml");
    ConfigSetString("vorb_rss_channel_link", "http://t.example/");
  }
  void TearDown() override {
    if (m_savedZone) {
      setenv("TZ", m_savedZone->c_str(), 1);
    } else {
      // An unset TZ means the system's default zone while an empty one does not, so a variable
      // that was missing is removed rather than set to "".
      unsetenv("TZ");
    }
    tzset();
    TrackerTest::TearDown();
  }

  // An info hash is 20 raw bytes. One repeated byte makes it easy to recognise in a feed, where
  // '\x01' appears as "01" twenty times, and makes the order of hashes follow the order of the
  // characters.
  static std::string Hash(char c) { return std::string(20, c); }

  // A torrent in the peers table with the allowed entry of a scanned file.
  static void AddTorrent(CTracker& tracker, const std::string& hash, const std::string& file,
                         const std::string& name, const std::string& added, int64_t size = 1536,
                         int32_t files = 2) {
    // An empty dictionary makes the torrent tracked without any peers. This matters because feeds
    // list tracked torrents; being registered or tagged alone is not enough.
    tracker.m_peersTable.Import(hash, std::make_unique<CAtomDicti>());
    if (!tracker.m_allowed) tracker.m_allowed = std::make_unique<CAtomDicti>();
    auto entry = std::make_unique<CAtomList>();
    // The entry is read by position, so this order is fixed: file, name, added, size, number of
    // files, and a last text that stays empty here.
    entry->AddItem(std::make_unique<CAtomString>(file));
    entry->AddItem(std::make_unique<CAtomString>(name));
    entry->AddItem(std::make_unique<CAtomString>(added));
    entry->AddItem(std::make_unique<CAtomLong>(size));
    entry->AddItem(std::make_unique<CAtomInt>(files));
    entry->AddItem(std::make_unique<CAtomString>(""));
    tracker.m_allowed->SetItem(hash, std::move(entry));
  }

  // Builds a new record on each call with just the keys given, so tagging a hash again does not
  // carry over the earlier name or uploader. It uses m_tags as it stands, whereas AddTorrent
  // creates m_allowed when it is null.
  static void Tag(CTracker& tracker, const std::string& hash, const std::string& tag,
                  const std::string& name = "", const std::string& uploader = "",
                  const std::string& infolink = "") {
    auto record = std::make_unique<CAtomDicti>();
    record->SetItem("tag", std::make_unique<CAtomString>(tag));
    // An empty argument leaves the key out altogether, which lets a test tell a missing name from
    // a given one: without it the title comes from the allowed entry.
    if (!name.empty()) record->SetItem("name", std::make_unique<CAtomString>(name));
    if (!uploader.empty()) record->SetItem("uploader", std::make_unique<CAtomString>(uploader));
    if (!infolink.empty()) record->SetItem("infolink", std::make_unique<CAtomString>(infolink));
    tracker.m_tags->SetItem(hash, std::move(record));
  }

  // The feed file with the channel's date (the moment of writing) as "NOW".
  static std::string Feed(const std::string& name) {
    // The language line follows only the channel's date. An item's date is followed by the end of
    // the item, so item dates stay in the text and are still compared.
    static const std::regex kNow("<pubDate>[^<]*</pubDate>\n<language>");
    return std::regex_replace(Read(name), kNow, "<pubDate>NOW</pubDate>\n<language>",
                              std::regex_constants::format_first_only);
  }

  // The titles of the items of a feed, in order.
  static std::vector<std::string> Titles(const std::string& feed) {
    std::vector<std::string> titles;
    std::size_t at = 0;
    // Requiring the item tag directly before the title skips the titles of the channel and of its
    // image. The results are still XML-escaped, as they stand in the file.
    while ((at = feed.find("<item>\n<title>", at)) != std::string::npos) {
      // 14 is the length of the search text: 6 for the item tag, 1 for the line break and 7 for
      // the title tag. It also moves past the match, so the loop advances.
      at += 14;
      titles.push_back(feed.substr(at, feed.find("</title>", at) - at));
    }
    return titles;
  }

 private:
  // Empty when TZ was not set before the test, which TearDown must tell apart from an empty value.
  std::optional<std::string> m_savedZone;
};

TEST_F(Rss, FeedOfAllTorrentsByteForByte) {
  ConfigSetString("vorb_rss_channel_title", "Feed & Co");
  ConfigSetString("vorb_rss_channel_description", "All <new> torrents");
  ConfigSetString("vorb_rss_channel_image_url", "/files/logo.png");
  // Only a width is configured, so the image block has a width line and no height line.
  ConfigSetInt("vorb_rss_channel_image_width", 88);
  ConfigSetString("vorb_rss_channel_copyright", "(c) us");
  ConfigSetString("allowed_dir", "torrents");
  ConfigSetInt("vorb_show_uploader", 1);
  ConfigSetInt("vorb_allow_comments", 1);
  std::filesystem::create_directory("torrents");
  // The size of this file becomes the enclosure's length, 321. The second torrent's file does not
  // exist, and its length is written as 0.
  Write("torrents/a b.torrent", std::string(321, 'x'));
  auto tracker = MakeTracker();

  AddTorrent(*tracker, Hash('\x01'), "a b.torrent", "Tom & Jerry", "2024-03-05 14:07:09");
  // The record has no name, so the title stays that of the allowed entry. The quotes and ampersand
  // in the link show that it is escaped both in the attribute and in the visible text.
  Tag(*tracker, Hash('\x01'), "Movies & TV", "", "alice", "http://info.example/?a=1&b=\"2\"");
  AddTorrent(*tracker, Hash('\x02'), "new.torrent", "Newer", "2024-03-06 08:00:00", 5, 1);
  // Tracked but not registered: an item of empty texts, without a date, last.
  tracker->m_peersTable.Import(Hash('\x03'), std::make_unique<CAtomDicti>());
  // The constructor wrote rss.xml before the tables were filled; this call replaces it.
  tracker->DumpRSS();

  // The same text is escaped by where it stands: the space in the file name becomes %20 in a path,
  // while the tag in a filter query becomes Movies+%26+TV. The default size of 1536 bytes is shown
  // as 1.50 KB. The untagged torrent has no uploader, tag or category line at all, rather than
  // empty ones.
  EXPECT_EQ(Feed("rss.xml"),
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
            "<rss version=\"2.0\">\n"
            "<channel>\n"
            "<title>Feed &amp; Co</title>\n"
            "<link>http://t.example/</link>\n"
            "<description>All &lt;new&gt; torrents</description>\n"
            "<image>\n"
            "<url>http://t.example/files/logo.png</url>\n"
            "<title>Feed &amp; Co</title>\n"
            "<description>All &lt;new&gt; torrents</description>\n"
            "<link>http://t.example/</link>\n"
            "<width>88</width>\n"
            "</image>\n"
            "<copyright>(c) us</copyright>\n"
            "<pubDate>NOW</pubDate>\n"
            "<language>en-us</language>\n"
            "<ttl>60</ttl>\n"
            "<generator>VORB KESP 8.0 December End-of-month build.</generator>\n"
            // The newest first.
            "<item>\n"
            "<title>Newer</title>\n"
            "<link>http://t.example/torrents/new.torrent?info_hash="
            "0202020202020202020202020202020202020202</link>\n"
            "<description><![CDATA[Name: Newer<br/>\n"
            "Info_hash: 0202020202020202020202020202020202020202<br/>\n"
            "Torrent: <a href=\"http://t.example/torrents/new.torrent?info_hash="
            "0202020202020202020202020202020202020202\">http://t.example/torrents/new.torrent?"
            "info_hash=0202020202020202020202020202020202020202</a><br/>\n"
            "Size: 5 B<br/>\n"
            "Files: 1]]></description>\n"
            "<comments>http://t.example/comments.html?info_hash="
            "0202020202020202020202020202020202020202</comments>\n"
            "<enclosure url=\"http://t.example/torrents/new.torrent?info_hash="
            "0202020202020202020202020202020202020202\" type=\"application/x-bittorrent\" "
            "length=\"0\" />\n"
            "<guid isPermaLink=\"true\">http://t.example/stats.html?info_hash="
            "0202020202020202020202020202020202020202</guid>\n"
            "<pubDate>Wed, 06 Mar 2024 08:00:00 +0000</pubDate>\n"
            "</item>\n"
            "<item>\n"
            "<title>Tom &amp; Jerry</title>\n"
            "<link>http://t.example/torrents/a%20b.torrent?info_hash="
            "0101010101010101010101010101010101010101</link>\n"
            "<description><![CDATA[Name: Tom &amp; Jerry<br/>\n"
            "Info_hash: 0101010101010101010101010101010101010101<br/>\n"
            "Torrent: <a href=\"http://t.example/torrents/a%20b.torrent?info_hash="
            "0101010101010101010101010101010101010101\">http://t.example/torrents/a%20b.torrent?"
            "info_hash=0101010101010101010101010101010101010101</a><br/>\n"
            "Uploader: alice<br/>\n"
            "Tag: Movies &amp; TV<br/>\n"
            "Size: 1.50 KB<br/>\n"
            "Files: 2<br/>\n"
            "Info: <a href=\"http://info.example/?a=1&amp;b=&quot;2&quot;\">"
            "http://info.example/?a=1&amp;b=&quot;2&quot;</a>]]></description>\n"
            "<comments>http://t.example/comments.html?info_hash="
            "0101010101010101010101010101010101010101</comments>\n"
            "<category domain=\"http://t.example/index.html?filter=Movies+%26+TV\">"
            "Movies &amp; TV</category>\n"
            "<enclosure url=\"http://t.example/torrents/a%20b.torrent?info_hash="
            "0101010101010101010101010101010101010101\" type=\"application/x-bittorrent\" "
            "length=\"321\" />\n"
            "<guid isPermaLink=\"true\">http://t.example/stats.html?info_hash="
            "0101010101010101010101010101010101010101</guid>\n"
            "<pubDate>Tue, 05 Mar 2024 14:07:09 +0000</pubDate>\n"
            "</item>\n"
            "<item>\n"
            "<title></title>\n"
            "<link>http://t.example/torrents/?info_hash=</link>\n"
            "<description><![CDATA[Name: <br/>\n"
            "Info_hash: <br/>\n"
            "Torrent: <a href=\"http://t.example/torrents/?info_hash=\">"
            "http://t.example/torrents/?info_hash=</a><br/>\n"
            "Size: 0 B<br/>\n"
            "Files: 0]]></description>\n"
            "<comments>http://t.example/comments.html?info_hash=</comments>\n"
            "<enclosure url=\"http://t.example/torrents/?info_hash=\" "
            "type=\"application/x-bittorrent\" length=\"0\" />\n"
            "<guid isPermaLink=\"true\">http://t.example/stats.html?info_hash=</guid>\n"
            "</item>\n"
            "</channel>\n"
            "</rss>");
}

TEST_F(Rss, TagFeedOfARawTagWithExternalLinksAndNoImage) {
  // The tag is the text before the bar. It holds a space and an ampersand to show that the file
  // name takes it raw while the feed's contents escape it.
  ConfigSetString("vorb_tag1", "Movies & TV|");
  ConfigSetInt("vorb_rss_file_mode", 1);
  ConfigSetString("vorb_external_torrent_dir", "http://files.example/t/");
  auto tracker = MakeTracker();
  AddTorrent(*tracker, Hash('\x01'), "x&y.torrent", "In", "2024-03-05 14:07:09");
  // A name in the tag record takes precedence over the allowed entry's name, so "In" must not be
  // the title.
  Tag(*tracker, Hash('\x01'), "Movies & TV", "Shown <name>", "bob");
  AddTorrent(*tracker, Hash('\x02'), "out.torrent", "Out", "2024-03-06 14:07:09");
  Tag(*tracker, Hash('\x02'), "Music");
  tracker->DumpRSS();

  EXPECT_FALSE(Exists("rss.xml"));
  const std::string feed = Feed("rss-Movies & TV.xml");
  // The part before the first item: a tag's feed adds the tag to the default title and carries a
  // channel category, and with no image configured the image block is left out.
  EXPECT_EQ(feed.substr(0, feed.find("<item>")),
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\" ?>\n"
            "<rss version=\"2.0\">\n"
            "<channel>\n"
            "<title>My VORB RSS Feed - Movies &amp; TV</title>\n"
            "<link>http://t.example/</link>\n"
            "<description>BitTorrent RSS Feed for VORB</description>\n"
            "<category domain=\"http://t.example/index.html?filter=Movies+%26+TV\">"
            "Movies &amp; TV</category>\n"
            "<pubDate>NOW</pubDate>\n"
            "<language>en-us</language>\n"
            "<ttl>60</ttl>\n"
            "<generator>VORB KESP 8.0 December End-of-month build.</generator>\n");
  // One title proves two things: the Music torrent is filtered out although it is newer, and the
  // tag record's name is used.
  EXPECT_EQ(Titles(feed), std::vector<std::string>{"Shown &lt;name&gt;"});
  // The external directory and the file name, escaped as a URL and then as XML; uploaders are
  // not shown by default.
  EXPECT_NE(feed.find("<link>http://files.example/t/x&amp;y.torrent</link>\n"
                      "<description><![CDATA[Name: Shown &lt;name&gt;<br/>\n"),
            std::string::npos);
  EXPECT_EQ(feed.find("Uploader:"), std::string::npos);

  // Only web links are written, whatever their case.
  for (const std::string link : {"javascript:alert(1)", "HTTPS://secure.example/"}) {
    SCOPED_TRACE(link);
    // Replaces the record, so the name and uploader from above are gone and only the link varies
    // between the two rounds.
    Tag(*tracker, Hash('\x01'), "Movies & TV", "", "", link);
    tracker->DumpRSS();
    // The search text includes the end of the CDATA section, so the link has to be the last line
    // of the description and has to keep its original case.
    const bool written =
        Read("rss-Movies & TV.xml")
            .find("<br/>\nInfo: <a href=\"" + link + "\">" + link + "</a>]]>") != std::string::npos;
    EXPECT_EQ(written, link.starts_with("HTTPS"));
  }
  // Still the text read before the loop; the later rewrites changed the file but not this copy.
  EXPECT_TRUE(feed.ends_with("</item>\n</channel>\n</rss>"));
}

TEST_F(Rss, ModesWriteTheirFiles) {
  struct Case {
    int mode;
    std::string rssFile;
    std::vector<std::string> written;
    std::vector<std::string> absent;
  };
  // Mode 0 writes the common feed, 1 one feed per tag, 2 both, and 3 none of them. The tag goes
  // before the extension, as in rss-Movies.xml, or at the end when there is none, as in
  // feed-Movies.
  const Case kCases[] = {
      {0, "rss.xml", {"rss.xml"}, {"rss-Movies.xml", "rss-Music.xml"}},
      {1, "rss.xml", {"rss-Movies.xml", "rss-Music.xml"}, {"rss.xml"}},
      {2, "rss.xml", {"rss.xml", "rss-Movies.xml", "rss-Music.xml"}, {}},
      {1, "feed", {"feed-Movies", "feed-Music"}, {"feed"}},
      {3, "rss.xml", {}, {"rss.xml", "rss-Movies.xml", "rss-Music.xml"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    for (const char* name :
         {"rss.xml", "rss-Movies.xml", "rss-Music.xml", "feed-Movies", "feed-Music", "feed"}) {
      // The list covers the names used by any case, so a file left by the case before cannot pass
      // for one written now. Removing a missing file is not an error.
      std::filesystem::remove(name);
    }
    // The file name set in SetUp does not fit each case, so the file, mode and tags are set anew
    // after the reset.
    ResetConfig();
    ConfigSetString("vorb_rss_file", c.rssFile);
    ConfigSetInt("vorb_rss_file_mode", c.mode);
    ConfigSetString("vorb_tag1", "Movies|");
    ConfigSetString("vorb_tag2", "Music|");
    // The constructor writes the feeds once.
    auto tracker = MakeTracker();
    for (const std::string& name : c.written) EXPECT_TRUE(Exists(name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(Exists(name)) << name;
    // Every mode schedules the next run.
    EXPECT_GE(tracker->m_timers.nextDumpRss, 30u * 60);
  }
}

TEST_F(Rss, UpdateRewritesTheFeedsOnTheirTimerUnlessItIsOff) {
  ConfigSetInt("vorb_rss_file_mode", 2);
  ConfigSetString("vorb_tag1", "Movies|");
  ConfigSetInt("vorb_rss_interval", 5);
  auto tracker = MakeTracker();
  // The constructor has just written both feeds, so they are removed to make a rewrite visible.
  std::filesystem::remove("rss.xml");
  std::filesystem::remove("rss-Movies.xml");
  tracker->Update();
  // Without waiting, the missing file could merely mean that the writer thread had not got to it
  // yet.
  tracker->WaitForWriter();
  EXPECT_FALSE(Exists("rss.xml"));

  // Zero is never later than the current uptime, so the next pass finds the rewrite due.
  tracker->m_timers.nextDumpRss = 0;
  gbDebug = true;
  CaptureStdout();
  // Uptime is taken before and after the pass, because the clock may tick in between. With an
  // interval of 5 minutes, the new time must lie from before + 300 to the later reading + 300.
  const uint32_t before = GetUptime();
  tracker->Update();
  // Gathered on this pass, written by the writer thread.
  tracker->WaitForWriter();
  const std::string log = GetCapturedStdout();
  // The flag is global and would otherwise leave later tests printing debug output.
  gbDebug = false;
  EXPECT_NE(log.find("] tracker - dumping RSS\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] tracker - dumping RSS for Movies\n"), std::string::npos) << log;
  EXPECT_TRUE(Exists("rss.xml"));
  EXPECT_TRUE(Exists("rss-Movies.xml"));
  EXPECT_GE(tracker->m_timers.nextDumpRss, before + 300);
  EXPECT_LE(tracker->m_timers.nextDumpRss, GetUptime() + 300);

  ResetConfig();
  ConfigSetString("vorb_rss_file", "off.xml");
  ConfigSetInt("vorb_rss_interval", 0);
  auto off = MakeTracker();
  // Clears away anything written during construction, so that only Update could bring the file
  // back.
  std::filesystem::remove("off.xml");
  // The timer is due, so only the interval of 0 can keep the feed from being written.
  off->m_timers.nextDumpRss = 0;
  off->Update();
  off->WaitForWriter();
  EXPECT_FALSE(Exists("off.xml"));
}

TEST_F(Rss, NothingWithoutAFileAndAWarningForTagsModeWithoutTags) {
  ConfigSetString("vorb_rss_file", "");
  auto tracker = MakeTracker();
  // An arbitrary mark: finding 7 again shows that DumpRSS returned before it scheduled a next run.
  tracker->m_timers.nextDumpRss = 7;
  tracker->DumpRSS();
  EXPECT_EQ(tracker->m_timers.nextDumpRss, 7u);
  EXPECT_TRUE(std::filesystem::is_empty("."));

  ResetConfig();
  ConfigSetString("vorb_rss_file", "rss.xml");
  ConfigSetInt("vorb_rss_file_mode", 1);
  std::string log;
  // The warning comes while the constructor writes the feeds, so the log has to be captured around
  // the construction itself.
  tracker = MakeTrackerLogging(log);
  EXPECT_NE(log.find("] warning - no tags to dump RSS files per category, try changing to mode 0 "
                     "or 2\n"),
            std::string::npos);
  // Mode 1 without tags does not fall back to the common feed; the directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(Rss, UnwritableFeedIsReportedAndTheOthersStillWritten) {
  ConfigSetInt("vorb_rss_file_mode", 2);
  ConfigSetString("vorb_tag1", "Movies|");
  ConfigSetString("vorb_tag2", "Music|");
  // A directory where one feed's file should be.
  std::filesystem::create_directory("rss-Movies.xml");
  std::string log;
  auto tracker = MakeTrackerLogging(log);
  EXPECT_NE(log.find("] tracker warning - unable to open rss-Movies.xml for writing\n"),
            std::string::npos);
  // Movies is the first tag, so the Music feed shows that the run went on after the failure.
  EXPECT_TRUE(Exists("rss.xml"));
  EXPECT_TRUE(Exists("rss-Music.xml"));
}

TEST_F(Rss, LimitTakesTheNewestOfAllAndATagFeedItsOwnFromAll) {
  ConfigSetInt("vorb_rss_file_mode", 2);
  ConfigSetString("vorb_tag1", "Old|");
  auto tracker = MakeTracker();
  // 40 torrents, added a day apart in reverse hash order; the 10 oldest are tagged Old.
  for (int i = 0; i < 40; ++i) {
    // The first hash, 0x40, gets day 40 and the last, 0x67, gets day 1. A feed in table order
    // would then already be newest first, so what this test pins down is the choice by limit and
    // tag.
    const std::string hash = Hash(static_cast<char>(0x40 + i));
    const int day = 40 - i;
    // The day is padded to two digits because the texts are compared as bytes: "09" sorts before
    // "10", but "9" would sort after it.
    AddTorrent(*tracker, hash, "t.torrent", "T" + std::to_string(day),
               "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 00:00:00");
    if (day <= 10) Tag(*tracker, hash, "Old");
  }
  tracker->DumpRSS();
  std::vector<std::string> expected;
  // Days 40 down to 16 are 25 titles, the limit when none is configured.
  for (int day = 40; day > 15; --day) expected.push_back("T" + std::to_string(day));
  // Days past 31 are not dates, but the texts still sort bytewise.
  EXPECT_EQ(Titles(Read("rss.xml")), expected);
  expected.clear();
  // None of the tagged days 1 to 10 is among the 25 newest. They appear here only because the tag
  // is applied before the limit; the other order would leave this feed empty.
  for (int day = 10; day >= 1; --day) expected.push_back("T" + std::to_string(day));
  EXPECT_EQ(Titles(Read("rss-Old.xml")), expected);

  ResetConfig();
  ConfigSetString("vorb_rss_file", "all.xml");
  // A limit of 0 means no limit, so the 40 torrents below all get an item.
  ConfigSetInt("vorb_rss_limit", 0);
  auto unlimited = MakeTracker();
  for (int i = 0; i < 40; ++i) {
    AddTorrent(*unlimited, Hash(static_cast<char>(0x40 + i)), "t.torrent", "T", "2024-01-01");
  }
  unlimited->DumpRSS();
  EXPECT_EQ(Titles(Read("all.xml")).size(), 40u);
}

// The periodic rewrite gathers a slice of torrents per pass and the tables may change between
// passes: each torrent is taken as it was when its slice was gathered, and a slice starts after
// the last torrent gathered even when that one has gone since.
TEST_F(Rss, FeedsGatheredInSlicesAreThoseOfTheTablesAsEachSliceSawThem) {
  // Both kinds of feed come from the same run, so a slice has to serve the common feed and the
  // tag's feed alike.
  ConfigSetInt("vorb_rss_file_mode", 2);
  ConfigSetString("vorb_tag1", "Odd|");
  ConfigSetInt("vorb_rss_limit", 6);
  const auto fill = [](CTracker& tracker) {
    for (int i = 0; i < 30; ++i) {
      // Steps of two give the first bytes 0x40, 0x42 and so on up to 0x7a.
      const char c = static_cast<char>(0x40 + 2 * i);
      // Equal added texts too, which keep the hash order.
      const int day = i * 7 % 20 + 1;
      AddTorrent(tracker, Hash(c), "t.torrent", "T" + std::to_string(i),
                 "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 00:00:00");
      if (i % 2 == 1) Tag(tracker, Hash(c), "Odd", "Odd " + std::to_string(i));
      // Registered and tagged torrents that are not tracked lie between the tracked ones, more
      // of them than a walk along the tables takes before it searches.
      for (int k = 1; k <= 12; ++k) {
        // It shares its first 19 bytes with the tracked hash and ends in a higher one, so it sorts
        // after that hash and before the next tracked one.
        const std::string between = std::string(19, c) + static_cast<char>(c + k);
        // Cloned because the table takes an entry of its own for each hash.
        tracker.m_allowed->SetItem(between, tracker.m_allowed->GetItem(Hash(c))->Clone());
        Tag(tracker, between, "Odd");
      }
    }
    // Tracked, not registered.
    tracker.m_peersTable.Import(Hash('\x7f'), std::make_unique<CAtomDicti>());
  };
  const std::vector<std::string> files = {"rss.xml", "rss-Odd.xml"};
  std::vector<std::string> expected;
  {
    // The reference feeds are gathered in one go from unchanged tables; the sliced runs below must
    // reproduce them exactly.
    auto tracker = MakeTracker();
    fill(*tracker);
    tracker->DumpRSS();
    for (const std::string& name : files) expected.push_back(Feed(name));
  }
  // Full feeds make sure that the limit is really at work and that the comparison below is not one
  // of empty files.
  ASSERT_EQ(Titles(expected[0]).size(), 6u);
  ASSERT_EQ(Titles(expected[1]).size(), 6u);

  for (const std::size_t budget : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(budget);
    for (const std::string& name : files) std::filesystem::remove(name);
    // Construction writes both files again before the tables are filled, so the expected items can
    // only come from WriteRssRun.
    auto tracker = MakeTracker();
    fill(*tracker);
    std::unique_ptr<RssRun> run = tracker->StartRssRun();
    ASSERT_NE(run, nullptr);
    // GatherRss returns false while torrents remain. The body therefore runs between slices, and a
    // smaller budget gives more such points of change.
    while (!tracker->GatherRss(*run, budget)) {
      // Gone after it was gathered, and a newer torrent before the slice that comes next.
      ASSERT_TRUE(run->cursor);
      const std::string gone = *run->cursor;
      // Taken out of all three tables, so the run must already hold what it needs of this torrent,
      // and the next slice must find its place from a hash that no longer exists.
      tracker->m_peersTable.Remove(gone);
      tracker->m_allowed->DelItem(gone);
      tracker->m_tags->DelItem(gone);
      // Starting with 0x01, this hash sorts before the cursor and is passed over. Its date would
      // put it first in both feeds, so taking it in by mistake would show at once. The last byte
      // keeps the added hashes apart.
      AddTorrent(*tracker, std::string(19, '\x01') + gone.back(), "n.torrent", "Late",
                 "2025-01-01 00:00:00");
      Tag(*tracker, std::string(19, '\x01') + gone.back(), "Odd");
    }
    WriteRssRun(*run);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Feed(files[i]), expected[i]);
  }
}

TEST_F(Rss, BreaksControlBytesAndCdataEndsStayText) {
  auto tracker = MakeTracker();
  // Line breaks are kept, while the bytes 0x01, 0x1f and 0x7f are dropped from the text.
  AddTorrent(*tracker, Hash('\x01'), "f.torrent", "a\r\nb\nc]]>d\x01\x1f\x7f&e",
             "2024-03-05 14:07:09");
  Tag(*tracker, Hash('\x01'), "t\r\n]]>\x02&", "", "", "http://x/]]>\"");
  tracker->DumpRSS();
  const std::string feed = Read("rss.xml");
  // The description's own breaks are written with a slash, so this form could only come from
  // turning the name's line breaks into markup.
  EXPECT_EQ(feed.find("<br>"), std::string::npos);
  // The only CDATA end is the description's own.
  EXPECT_EQ(feed.find("]]>"), feed.find("]]></description>"));
  EXPECT_EQ(feed.find("]]>", feed.find("]]>") + 1), std::string::npos);
  // Escaping the closing bracket as &gt; is what keeps the name from ending the CDATA section
  // early when the same text stands in the description.
  EXPECT_NE(feed.find("<title>a\r\nb\nc]]&gt;d&amp;e</title>"), std::string::npos);
  EXPECT_NE(feed.find("Tag: t\r\n]]&gt;&amp;<br/>"), std::string::npos);
  EXPECT_NE(feed.find("Info: <a href=\"http://x/]]&gt;&quot;\">"), std::string::npos);
  // In the filter address the byte 0x02 survives as %02, since percent-encoding can carry it,
  // while the visible text of the category drops it.
  EXPECT_NE(feed.find("?filter=t%0D%0A%5D%5D%3E%02%26\">t\r\n]]&gt;&amp;</category>"),
            std::string::npos);
}

}  // namespace
