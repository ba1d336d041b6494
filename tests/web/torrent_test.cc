// Torrent downloads and the info page.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "bencode/bencode.h"
#include "tracker/tracker.h"
#include "web_fixture.h"

namespace {

// ACCESS_VIEW alone is answered with 403 in the refusal table below, so the ACCESS_DL bit is what
// lets the other download requests through.
constexpr uint32_t kDownloader = ACCESS_VIEW | ACCESS_DL;
// The keys stand in sorted order (announce, comment, info), so decoding and encoding the torrent
// again gives the same bytes except where a value was replaced. The rewrite test compares whole
// bodies and depends on that.
const std::string kTorrent = "d8:announce14:http://old/ann7:comment2:hi4:infod4:name1:xee";

// Puts one real torrent on disk and points allowed_dir at it. Tests that change a setting do so
// before they build the tracker that should see it, and build a new one after a later change.
class Download : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    std::filesystem::create_directory("torrents");
    Write("torrents/stored.torrent", kTorrent);
    Set("allowed_dir", "torrents");
  }

  // A tracker that lists stored.torrent under Hash('s') (and a few broken entries).
  std::unique_ptr<CTracker> Make() {
    auto tracker = MakeWebTracker();
    AddAllowed(*tracker, Hash('s'), "stored.torrent", "stored", "", 1, 1);
    // Listed like the first entry, but no gone.torrent is ever written, so the hash is found and
    // only reading the file can fail.
    AddAllowed(*tracker, Hash('g'), "gone.torrent", "gone", "", 1, 1);
    // A known hash with an empty file name: there is nothing to send, and the request has to end
    // in 404 like an unknown hash.
    AddAllowed(*tracker, Hash('d'), "", "from the database", "", 0, 0);
    // A string where the other entries are lists. It is put into the table directly, so the
    // download code has to check the type of an entry before it reads fields from it.
    tracker->m_allowed->SetItem(Hash('b'), std::make_unique<CAtomString>("not a list"));
    return tracker;
  }

  // A missing header gives "(none)", which no expected value equals, so a comparison fails with
  // readable text instead of following an end iterator.
  static std::string Header(const HttpResponse& response, const std::string& name) {
    const auto it = response.headers.find(name);
    return it == response.headers.end() ? "(none)" : it->second;
  }
};

// The info_hash parameter alone selects the file; the path only decides the name offered to the
// client. That is why a path naming anything.torrent still returns the bytes of stored.torrent,
// and why /torrent.html falls back to the stored name.
TEST_F(Download, SendsTheFileNamedByThePathOrTheStoredName) {
  auto tracker = Make();
  const std::string h = HashToHex(Hash('s'));
  struct Case {
    std::string path, name;
  };
  // In the last row the %20 reaches the header as it stood in the path: the name is not decoded on
  // the way, or a blank would appear there.
  const Case kCases[] = {
      {"/torrent.html", "stored.torrent"},
      {"/torrents/anything.torrent", "anything.torrent"},
      {"/torrents/My%20File.torrent", "My%20File.torrent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Read before the request, so the server's own clock reading can only be the same or later.
    const std::time_t before = std::time(nullptr);
    const HttpResponse response =
        Serve(*tracker, Request(c.path, {{"info_hash", h}}), User(kDownloader));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, kTorrent);
    EXPECT_TRUE(response.compress);
    EXPECT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(Header(response, "Content-Type"),
              "application/x-bittorrent; name=\"" + c.name + "\"");
    EXPECT_EQ(Header(response, "Content-Disposition"), "attachment; filename=\"" + c.name + "\"");
    // 180 minutes ahead by default, in UTC, in the asctime layout.
    const std::string expires = Header(response, "Expires");
    // The second may tick over between the two clock readings, so before + 10800 and before +
    // 10801 are both accepted.
    EXPECT_TRUE(expires == ExpiresText(before + 180 * 60) ||
                expires == ExpiresText(before + 180 * 60 + 1))
        << expires;
    // Checks the layout without relying on ExpiresText. A one-digit day is padded with a blank,
    // hence the blank in the first day position.
    EXPECT_TRUE(std::regex_match(expires, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} GMT")));
  }
}

TEST_F(Download, RefusalsHaveOnlyAStatus) {
  const std::string h = HashToHex(Hash('s'));
  struct Case {
    const char* what;
    std::string hash;
    uint32_t access;
    std::string_view status;
  };
  // The markup has 25 characters and the tail 15, which makes 40, the length of a 20-byte hash in
  // hex. A length check alone would let it pass; the digits have to be checked too.
  const std::string markup = "<script>alert(1)</script>0123456789abcde";
  // The first row pairs a valid hash with a missing right and gets 403. The other rows have the
  // right and fail on the hash or its entry, so they get 404.
  const Case kCases[] = {
      {"no download right", h, ACCESS_VIEW, "403 Forbidden"},
      {"unknown hash", HashToHex(Hash('u')), kDownloader, "404 Not Found"},
      {"markup in a 40-character hash", markup, kDownloader, "404 Not Found"},
      {"short hash", h.substr(2), kDownloader, "404 Not Found"},
      {"file gone", HashToHex(Hash('g')), kDownloader, "404 Not Found"},
      {"entry without a file", HashToHex(Hash('d')), kDownloader, "404 Not Found"},
      {"entry not a list", HashToHex(Hash('b')), kDownloader, "404 Not Found"},
  };
  auto tracker = Make();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const HttpResponse response =
        Serve(*tracker, Request("/torrent.html", {{"info_hash", c.hash}}), User(c.access));
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }

  // Even ACCESS_ALL is refused here: the setting outranks the rights of the user.
  Set("vorb_allow_torrent_downloads", "0");
  auto off = Make();
  EXPECT_EQ(Serve(*off, Request("/torrent.html", {{"info_hash", h}}), User(ACCESS_ALL)).status,
            "403 Forbidden");

  // No allowed table at all: nothing can be downloaded.
  Set("allowed_dir", "");
  // Downloads are switched on again, so the 403 below can only come from the missing table and not
  // from the setting above.
  Set("vorb_allow_torrent_downloads", "1");
  // Make would add entries through m_allowed, which this case has to do without, so the bare
  // tracker is used.
  auto none = MakeWebTracker();
  EXPECT_EQ(Serve(*none, Request("/torrent.html", {{"info_hash", h}}), User(ACCESS_ALL)).status,
            "403 Forbidden");
}

TEST_F(Download, AnnounceRewriteAndCompression) {
  Set("vorb_force_announce_url", "http://tracker.example:6969/announce");
  Set("vorb_force_announce_on_download", "1");
  Set("kesp_dont_compress_torrents", "1");
  // With a lifetime of zero minutes Expires is the time of the answer itself, so the check below
  // adds nothing to now.
  Set("vorb_file_expires", "0");
  auto tracker = Make();
  Write("torrents/junk.torrent", "not bencode");
  AddAllowed(*tracker, Hash('j'), "junk.torrent", "junk", "", 1, 1);
  const std::time_t now = std::time(nullptr);
  const HttpResponse response = Serve(
      *tracker, Request("/torrent.html", {{"info_hash", HashToHex(Hash('s'))}}), User(kDownloader));
  // Only the announce value and its length prefix differ from kTorrent, 14 becoming 36. The info
  // dictionary stays byte for byte the same, and with it the info hash that clients compute.
  EXPECT_EQ(response.body,
            "d8:announce36:http://tracker.example:6969/announce7:comment2:hi4:infod4:name1:xee");
  EXPECT_FALSE(response.compress);
  const std::string expires = Header(response, "Expires");
  EXPECT_TRUE(expires == ExpiresText(now) || expires == ExpiresText(now + 1)) << expires;

  // A file that does not decode while rewriting: the headers, an empty body.
  const HttpResponse junk = Serve(
      *tracker, Request("/torrent.html", {{"info_hash", HashToHex(Hash('j'))}}), User(kDownloader));
  EXPECT_EQ(junk.status, "200 OK");
  EXPECT_EQ(Header(junk, "Content-Type"), "application/x-bittorrent; name=\"junk.torrent\"");
  EXPECT_TRUE(junk.body.empty());

  // Only 1 switches compression off; without the second switch the file goes out unchanged.
  Set("kesp_dont_compress_torrents", "2");
  // The forced URL is still set from above, so the unchanged body shows that the URL alone does
  // not cause a rewrite.
  Set("vorb_force_announce_on_download", "0");
  auto other = Make();
  const HttpResponse plain = Serve(
      *other, Request("/torrent.html", {{"info_hash", HashToHex(Hash('s'))}}), User(kDownloader));
  EXPECT_TRUE(plain.compress);
  EXPECT_EQ(plain.body, kTorrent);
}

TEST_F(Download, NamesNeverBreakTheHeaders) {
  auto tracker = Make();
  // Holds a quote, CR, LF, the byte 0x01 and a backslash. A raw quote would end the quoted
  // parameter and a raw CR LF would begin a new header line. Each of these bytes must come out as
  // a percent sign and two hex digits, while blanks, the colon and the equals sign stay as they
  // are.
  const std::string stored = "we\"ird\r\nSet-Cookie: x=1\x01\\.torrent";
  // Needs a file system that accepts control bytes, quotes and backslashes in names, as the usual
  // Linux ones do.
  Write("torrents/" + stored, kTorrent);
  AddAllowed(*tracker, Hash('w'), stored, "weird", "", 1, 1);
  const HttpResponse response = Serve(
      *tracker, Request("/torrent.html", {{"info_hash", HashToHex(Hash('w'))}}), User(kDownloader));
  // The escaping belongs to the headers only; the file is still found under its raw name.
  EXPECT_EQ(response.body, kTorrent);
  EXPECT_EQ(Header(response, "Content-Disposition"),
            "attachment; filename=\"we%22ird%0D%0ASet-Cookie: x=1%01%5C.torrent\"");
  EXPECT_EQ(Header(response, "Content-Type"),
            "application/x-bittorrent; name=\"we%22ird%0D%0ASet-Cookie: x=1%01%5C.torrent\"");
  // A path that reached the router with a quote or a control byte in it.
  const HttpResponse fromPath =
      Serve(*tracker, Request("/torrents/a\"b\x7f.torrent", {{"info_hash", HashToHex(Hash('s'))}}),
            User(kDownloader));
  // Here the name comes from the path and not from the table, so both sources need the same
  // escaping. The byte 0x7f counts as a control byte and becomes %7F.
  EXPECT_EQ(Header(fromPath, "Content-Disposition"), "attachment; filename=\"a%22b%7F.torrent\"");
}

class InfoPage : public WebTest {};

TEST_F(InfoPage, FactsAboutTheTracker) {
  // Leaves out the generation time line, which kPage has no place for.
  Set("vorb_show_gen_time", "0");
  auto tracker = MakeWebTracker();
  // regex_match has to cover the whole page, so an extra or missing line fails. Server time and
  // uptime are checked by shape only; the two groups capture the counters, which the test compares
  // exactly.
  const std::regex kPage(
      "<html>\n<head>\n<title>VORB Tracker Info</title>\n</head>\n<body>\n"
      "<p class=\"login1_info\">You are not logged in\\. Click <a href=\"/login\\.html\">here</a> "
      "to login\\.</p>\n<h3>VORB Tracker Info</h3>\n<ul>\n"
      "<li><strong>Tracker Version:</strong> VORB KESP 8\\.0 December End-of-month build\\.</li>\n"
      "<li><strong>Server Time:</strong> [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}</li>\n"
      "<li><strong>Uptime:</strong> [0-9]+d [0-9]{2}:[0-9]{2}</li>\n"
      "<li><strong>(Tracking [^<]*)</strong></li>\n<li><strong>([^<]*)</strong></li>\n</ul>\n"
      "<p><a href=\"/index\\.html\">Return to Tracker</a></p>\n</body>\n</html>\n");
  // The match holds iterators into the string it was run on, so each body is kept in a named
  // string that outlives the comparisons.
  std::smatch match;
  const std::string empty = Page(*tracker, "/info.html", {}, User(ACCESS_VIEW)).body;
  ASSERT_TRUE(std::regex_match(empty, match, kPage)) << empty;
  EXPECT_EQ(match[1], "Tracking 0 Files, 0 Peers, 0 Unique");
  EXPECT_EQ(match[2], "0 Users");

  AddPeer(*tracker, Hash('a'), "1", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('a'), "2", "10.0.0.2", 5);
  AddPeer(*tracker, Hash('b'), "3", "10.0.0.1", 5);
  tracker->AddUser("alice", "secret", ACCESS_VIEW, "a@example.invalid");
  const std::string busy = Page(*tracker, "/info.html", {}, User(ACCESS_VIEW)).body;
  ASSERT_TRUE(std::regex_match(busy, match, kPage)) << busy;
  EXPECT_EQ(match[1], "Tracking 2 Files, 3 Peers, 2 Unique");
  EXPECT_EQ(match[2], "1 Users");

  // Without the view right: the heading and the denial, no return link.
  EXPECT_EQ(Page(*tracker, "/info.html", {}, User(0)).body,
            "<html>\n<head>\n<title>VORB Tracker Info</title>\n</head>\n<body>\n"
            "<p class=\"login1_info\">You are not logged in. Click <a href=\"/login.html\">here</a>"
            " to login.</p>\n<h3>VORB Tracker Info</h3>\n<p class=\"denied\">You are not authorized"
            " to view this page.</p>\n</body>\n</html>\n");
}

TEST_F(InfoPage, UniqueCountOnlyWhenCounted) {
  Set("vorb_count_unique_peers", "0");
  auto tracker = MakeWebTracker();
  // The closing tags are part of the text searched for, so a trailing ", 0 Unique" would make this
  // fail: the count is left out, not shown as zero.
  EXPECT_NE(Page(*tracker, "/info.html", {}, User(ACCESS_VIEW))
                .body.find("<li><strong>Tracking 0 Files, 0 Peers</strong></li>\n"),
            std::string::npos);
}

}  // namespace
