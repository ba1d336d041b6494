// The statistics page, byte for byte for fixed states, and its change form.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "bencode/bencode.h"
#include "web_fixture.h"

namespace {

// The two levels differ only in the edit bit, so whatever a moderator sees beyond a viewer's page,
// such as whole addresses, the change form and the delete link, hangs on that bit.
constexpr uint32_t kViewer = ACCESS_VIEW | ACCESS_DL;
constexpr uint32_t kModerator = ACCESS_VIEW | ACCESS_DL | ACCESS_EDIT;

class StatsPage : public WebTest {
 protected:
  // The base fixture has to be set up explicitly, because an override replaces it. The generation
  // time is then switched off for every test here, as a value that changes from run to run would
  // break the comparisons of whole bodies.
  void SetUp() override {
    WebTest::SetUp();
    Set("vorb_show_gen_time", "0");
  }

  // Builds the two sort links of a column heading: a is the number for ascending order and z the
  // one for descending. In the headings below z is a + 5, for example 1 and 6 for the uploaded
  // bytes.
  static std::string Pair(const std::string& hex, int a, int z) {
    const std::string link = "/stats.html?info_hash=" + hex + "&sort=";
    return "<br><a class=\"sort\" href=\"" + link + std::to_string(a) +
           "\">A</a> <a class=\"sort\" href=\"" + link + std::to_string(z) + "\">Z</a>";
  }

  // The page from its start to the link back to the tracker; callers add the rest, including the
  // closing tags. An empty login selects the guest line. The login goes in as given, without
  // escaping, so pass a name free of markup.
  static std::string Frame(const std::string& login = "") {
    return "<html>\n<head>\n<title>VORB File Info</title>\n</head>\n<body>\n" +
           (login.empty()
                ? std::string("<p class=\"login1_stats\">You are not logged in. Click <a "
                              "href=\"/login.html\">here</a> to login.</p>\n")
                : "<p class=\"login2_stats\">You are logged in as <span class=\"username\">" +
                      login +
                      "</span>. Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n") +
           "<h3>VORB File Info</h3>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
  }

  // The peer addresses of the seeders (or leechers) table, in the order shown.
  static std::vector<std::string> Addresses(const std::string& body, const std::string& table) {
    const std::size_t start = body.find("<table summary=\"" + table + "\">");
    // If the table is missing, start is npos, and a search from there also gives npos, so the test
    // on the next line can come after it. Ending at the first closing tag keeps the rows of a
    // later table out.
    const std::size_t end = body.find("</table>", start);
    if (start == std::string::npos) return {};
    const std::string part = body.substr(start, end - start);
    // Heading cells use th, so only the td cells of peer rows match. The group captures the text
    // up to the next tag.
    static const std::regex kIp("<td class=\"ip\">([^<]*)</td>");
    std::vector<std::string> ips;
    // The iterator refers to both part and kIp instead of copying them, so both have to outlive
    // the loop. Iterating over a temporary string would leave it dangling.
    for (auto it = std::sregex_iterator(part.begin(), part.end(), kIp);
         it != std::sregex_iterator(); ++it) {
      ips.push_back((*it)[1]);
    }
    return ips;
  }
};

// Compares one complete page with every section a viewer can get. The data is chosen so that each
// kind of cell occurs: escaped text, a line break in the comment, both row classes, a partly
// filled and an empty progress bar, and each ratio colour.
TEST_F(StatsPage, WholePageForAViewer) {
  std::filesystem::create_directory("torrents");
  auto files = std::make_unique<CAtomList>();
  // Only the first element spells out its type, a pair of const char* and int; the second pair of
  // braces is converted to it. The lengths add up to the 100 bytes registered for the torrent
  // below.
  for (const auto& [path, length] : {std::pair{"dir/a.bin", 60}, {"b.bin", 40}}) {
    auto file = std::make_unique<CAtomDicti>();
    auto parts = std::make_unique<CAtomList>();
    std::string p = path;
    // Splits the path at its slashes, since a torrent stores a path as a list of components. For
    // "dir/a.bin" the loop adds "dir" and leaves p as "a.bin", which the line after the loop adds
    // as the last component. "b.bin" has no slash and skips the loop.
    for (std::size_t slash; (slash = p.find('/')) != std::string::npos; p = p.substr(slash + 1)) {
      parts->AddItem(std::make_unique<CAtomString>(p.substr(0, slash)));
    }
    parts->AddItem(std::make_unique<CAtomString>(p));
    // Ownership moves into the parent at each level, so a child has to be complete before it is
    // handed over; the moved pointer is null afterwards.
    file->SetItem("path", std::move(parts));
    file->SetItem("length", std::make_unique<CAtomLong>(length));
    files->AddItem(std::move(file));
  }
  auto info = std::make_unique<CAtomDicti>();
  info->SetItem("files", std::move(files));
  CAtomDicti torrent;
  torrent.SetItem("info", std::move(info));
  // The file lies in the directory that allowed_dir names below, under the file name registered
  // with AddAllowed; the contents table is read from it.
  Write("torrents/multi.torrent", Encode(&torrent));

  Set("allowed_dir", "torrents");
  Set("vorb_show_file_contents", "1");
  Set("image_bar_fill", "f.png");
  Set("image_bar_trans", "t.png");
  auto tracker = MakeWebTracker();
  // The size of 100 is what progress is measured against, and the count of 2 matches the files in
  // the torrent. The markup in the name and comment has to come out escaped, and the newline as a
  // br tag.
  AddAllowed(*tracker, Hash('m'), "multi.torrent", "Multi <name>", "2005-03-14 09:26:53", 100, 2,
             "line1\nline2 <c>");
  // The three numbers are bytes left, uploaded and downloaded. Nothing left puts a peer among the
  // seeders. With no download, 1000 uploaded bytes give the ratio "Perfect", while s2 with nothing
  // either way gets 0.000 in red.
  AddPeer(*tracker, Hash('m'), "s1", "10.0.0.1", 0, 1000, 0);
  AddPeer(*tracker, Hash('m'), "s2", "10.0.0.2", 0, 0, 0);
  // 25 of 100 bytes left means 75 B (75%), drawn as bars 75 and 25 wide, and 900 / 1000 gives
  // 0.900 in yellow.
  AddPeer(*tracker, Hash('m'), "l1", "10.1.2.3", 25, 900, 1000);
  // With all 100 bytes left the filled image is dropped entirely instead of being drawn with width
  // 0. 1200 / 1000 gives 1.200 in green, and 1200 / 1024 is shown as 1.17 KB.
  AddPeer(*tracker, Hash('m'), "l2", "10.1.2.4", 100, 1200, 1000);
  const std::string h = HashToHex(Hash('m'));

  const HttpResponse response = Page(*tracker, "/stats.html", {{"info_hash", h}}, User(kViewer));
  EXPECT_EQ(response.status, "200 OK");
  // The last part of each address reads "xxx", because a viewer lacks the edit bit. Only the
  // leechers table has a Progress column, with the sort numbers 3 and 8.
  EXPECT_EQ(
      response.body,
      Frame() +
          "<p>File Information</p>\n<ul>\n<li><strong>Name:</strong> Multi &lt;name&gt;</li>\n"
          "<li><strong>Info Hash:</strong> " +
          h +
          "</li>\n<li><strong>Added:</strong> 2005-03-14 09:26:53</li>\n"
          "<li><strong>Size:</strong> 100 B</li>\n<li><strong>Files:</strong> 2</li>\n"
          "</ul>\n<p>File Comment</p>\n<table summary=\"file comment\">\n"
          "<tr><td class=\"com_body\"><code>line1<br>line2 &lt;c&gt;</code></td></tr>\n"
          "</table>\n<p><a class=\"download\" href=\"/torrent.html?info_hash=" +
          h +
          "\">DOWNLOAD TORRENT</a></p>"
          "<p>Contents</p>\n<table summary=\"contents\">\n"
          "<tr class=\"odd\"><td class=\"path\">dir/a.bin</td><td class=\"bytes\">60 B</td>"
          "</tr>\n<tr class=\"even\"><td class=\"path\">b.bin</td><td class=\"bytes\">40 B"
          "</td></tr>\n</table>\n"
          "<p>Seeders (2)</p>\n<table summary=\"seeders\">\n"
          "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded" +
          Pair(h, 1, 6) + "</th><th class=\"bytes\">Downloaded" + Pair(h, 2, 7) +
          "</th><th class=\"connected\">Connected" + Pair(h, 4, 9) +
          "</th><th class=\"number\">Share Ratio" + Pair(h, 5, 10) +
          "</th></tr>\n"
          "<tr class=\"odd\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">1000 B</td>"
          "<td class=\"bytes\">0 B</td><td class=\"connected\">0d 00:00</td>"
          "<td class=\"number_green\">Perfect</td></tr>\n"
          "<tr class=\"even\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">0 B</td>"
          "<td class=\"bytes\">0 B</td><td class=\"connected\">0d 00:00</td>"
          "<td class=\"number_red\">0.000</td></tr>\n</table>\n"
          "<p>Leechers (2)</p>\n<table summary=\"leechers\">\n"
          "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded" +
          Pair(h, 1, 6) + "</th><th class=\"bytes\">Downloaded" + Pair(h, 2, 7) +
          "</th><th class=\"bytes\">Progress" + Pair(h, 3, 8) +
          "</th><th class=\"connected\">Connected" + Pair(h, 4, 9) +
          "</th><th class=\"number\">Share Ratio" + Pair(h, 5, 10) +
          "</th></tr>\n"
          "<tr class=\"odd\"><td class=\"ip\">10.1.2.xxx</td><td class=\"bytes\">900 B</td>"
          "<td class=\"bytes\">1000 B</td><td class=\"percent\">75 B (75%)<br>"
          "<img src=\"f.png\" width=75 height=8><img src=\"t.png\" width=25 height=8></td>"
          "<td class=\"connected\">0d 00:00</td><td class=\"number_yellow\">0.900</td>"
          "</tr>\n"
          "<tr class=\"even\"><td class=\"ip\">10.1.2.xxx</td><td class=\"bytes\">1.17 KB"
          "</td><td class=\"bytes\">1000 B</td><td class=\"percent\">0 B (0%)<br>"
          "<img src=\"t.png\" width=100 height=8></td><td class=\"connected\">0d 00:00"
          "</td><td class=\"number_green\">1.200</td></tr>\n</table>\n"
          "</body>\n</html>\n");
}

// Three ways to get no statistics: the page switched off, a hash that is not well formed, and a
// visitor without the view bit.
TEST_F(StatsPage, RefusalsAndMalformedHashes) {
  Set("vorb_show_stats", "0");
  auto off = MakeWebTracker();
  // A valid hash and a moderator's rights make sure that only the setting can cause the 403.
  const HttpResponse forbidden =
      Page(*off, "/stats.html", {{"info_hash", HashToHex(Hash('m'))}}, User(kModerator));
  EXPECT_EQ(forbidden.status, "403 Forbidden");
  EXPECT_TRUE(forbidden.headers.empty());
  EXPECT_TRUE(forbidden.body.empty());

  Set("vorb_show_stats", "1");
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('m'), "p", "10.0.0.1", 0);
  // Exactly 40 characters, the length of an info hash in hex, so a check of the length alone would
  // let it through.
  const std::string markup = "<script>alert(1)</script>0123456789abcde";
  // The last two values are the hash of a known torrent with one digit too many and one too few;
  // neither may be taken for that torrent. In every case the page is just the frame: no message,
  // and nothing of the input echoed.
  for (const std::string& hash : {std::string(), std::string("abc"), markup,
                                  HashToHex(Hash('m')) + "0", HashToHex(Hash('m')).substr(1)}) {
    SCOPED_TRACE(hash);
    const HttpResponse response =
        Page(*tracker, "/stats.html", {{"info_hash", hash}}, User(kModerator, "mod"));
    EXPECT_EQ(response.body, Frame("mod") + "</body>\n</html>\n");
  }
  // The hash is good and the torrent exists, so the denial comes from the missing view bit alone;
  // the download bit does not stand in for it.
  EXPECT_EQ(
      Page(*tracker, "/stats.html", {{"info_hash", HashToHex(Hash('m'))}}, User(ACCESS_DL)).body,
      Frame() +
          "<p class=\"denied\">You are not authorized to view this page.</p>\n"
          "</body>\n</html>\n");
}

TEST_F(StatsPage, ModeratorSeesTheFormWholeAddressesAndTheDeleteLink) {
  // The form offers the part before the "|" as the option text.
  Set("vorb_tag1", "Movies|");
  Set("vorb_tag2", "Music|");
  Set("vorb_name_length", "20");
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('m'), "p", "192.168.0.7", 0);
  // The stored tag decides which option is preselected, here the second one.
  tracker->AddTag(Hash('m'), "Music", "", "", "");
  const std::string h = HashToHex(Hash('m'));
  const std::string body =
      Page(*tracker, "/stats.html", {{"info_hash", h}}, User(kModerator, "mod")).body;
  // Cuts the body just before the delete link. If the link were missing, find would give npos and
  // the whole body would be compared, so the test would still fail. The configured length of 20
  // limits only the uploader field; name and info link keep 128.
  EXPECT_EQ(body.substr(0, body.find("<p class=\"deletelink\">")),
            Frame("mod") +
                "<hr>\n<p>Change Info</p>\n<form method=\"get\" action=\"/stats.html\">\n"
                "<input name=\"info_hash\" type=hidden value=\"" +
                h +
                "\">\n<input name=\"name\" type=text size=64 maxlength=128> New Name (blank values "
                "mean no change)<br><br>\n<input name=\"uploader\" type=text size=64 "
                "maxlength=20> New Uploader (blank values mean no change)<br><br>\n"
                "<p><input name=\"infolink\" type=text size=64 maxlength=128> New Info Link "
                "(&dagger;&Dagger;)</p>\n<select name=\"tag\">\n<option>Movies\n"
                "<option selected>Music\n</select> New Tag<br><br>\n"
                "<input type=submit value=\"Change Info\">\n<p>&dagger; If this field is left "
                "blank, this value will remain unchanged.</p>\n<p>&Dagger; Type <u>REMOVE</u> to "
                "clear this value from the database.</p>\n</form>\n<hr>\n");
  // No allowed table: no file information and no download link.
  EXPECT_NE(body.find("</form>\n<hr>\n<p class=\"deletelink\"><a href=\"/index.html?del=" + h +
                      "\">DELETE THIS TORRENT</a></p>\n<p>Seeders (1)</p>"),
            std::string::npos);
  // The same torrent is requested with both access levels: the moderator gets the address whole,
  // the viewer gets its last part masked.
  EXPECT_EQ(Addresses(body, "seeders"), std::vector<std::string>{"192.168.0.7"});
  EXPECT_EQ(
      Addresses(Page(*tracker, "/stats.html", {{"info_hash", h}}, User(kViewer)).body, "seeders"),
      std::vector<std::string>{"192.168.0.xxx"});
}

// A change takes two requests. Without ok=1 the page only asks and stores nothing; the YES link
// repeats the submitted values with ok=1 added.
TEST_F(StatsPage, ChangeNeedsConfirmationAndKeepsBlankFields) {
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('m'), "p", "10.0.0.1", 0);
  tracker->AddTag(Hash('m'), "Old", "Old name", "alice", "http://old/");
  const std::string h = HashToHex(Hash('m'));
  const UserInfo mod = User(kModerator, "mod");

  // The values contain characters that would break the link if copied raw: "&" becomes %26, the
  // space becomes "+", and ":" and "/" are encoded too. The link lists all four fields in a fixed
  // order, with the blank ones present but empty.
  const std::string question =
      Page(*tracker, "/stats.html",
           {{"info_hash", h}, {"infolink", "http://new/?a b"}, {"name", "N&M"}}, mod)
          .body;
  EXPECT_EQ(question, Frame("mod") +
                          "<p>Are you sure you want to change the torrent's info?</p>\n"
                          "<p><a href=\"/stats.html?info_hash=" +
                          h +
                          "&name=N%26M&uploader=&infolink=http%3A%2F%2Fnew%2F%3Fa+b&tag=&ok=1\">"
                          "YES</a> | <a href=\"javascript:history.back()\">NO</a></p>\n"
                          "</body>\n</html>\n");
  // The table is keyed by the raw hash, not by the hex text used in links.
  EXPECT_EQ(tracker->m_tags->GetItemAs<CAtomDicti>(Hash('m'))->GetItem("name")->ToString(),
            "Old name");

  // Only the info link filled in: the tag takes the submitted (empty) value, name and uploader
  // stay.
  const std::string changed =
      Page(*tracker, "/stats.html", {{"info_hash", h}, {"infolink", "http://new/"}, {"ok", "1"}},
           mod)
          .body;
  // The report names every field with its submitted value, even a blank one that changes nothing,
  // so it does not show what is stored. The record is therefore checked separately below.
  EXPECT_EQ(changed, Frame("mod") +
                         "<ul>\n<li>Changed name to \"\" (blank values mean no change).</li>\n"
                         "<li>Changed tag to \"\" (blank values mean no change).</li>\n"
                         "<li>Changed uploader to \"\" (blank values mean no change).</li>\n"
                         "<li>Changed info link to \"http://new/\" (blank values mean no "
                         "change).</li>\n</ul>\n<p>Click <a href=\"/stats.html?info_hash=" +
                         h + "\">here</a> to return to the stats page.</p>\n</body>\n</html>\n");
  const auto* record = tracker->m_tags->GetItemAs<CAtomDicti>(Hash('m'));
  // The checks below dereference the record, so a missing one has to end the test here.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem("tag")->ToString(), "");
  EXPECT_EQ(record->GetItem("name")->ToString(), "Old name");
  EXPECT_EQ(record->GetItem("uploader")->ToString(), "alice");
  EXPECT_EQ(record->GetItem("infolink")->ToString(), "http://new/");
  EXPECT_NE(Read("tags.vorb").find("11:http://new/"), std::string::npos);
}

// REMOVE differs from a blank value: it deletes the key from the record, so GetItem gives null,
// while a blank name or link leaves the old value in place.
TEST_F(StatsPage, RemoveClearsAFieldAndOtherLinksCountAsBlank) {
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('m'), "p", "10.0.0.1", 0);
  tracker->AddTag(Hash('m'), "T", "Old name", "alice", "http://old/");
  const std::string h = HashToHex(Hash('m'));
  const UserInfo mod = User(kModerator, "mod");
  // The tag is sent again because, unlike the other fields, a blank one would be stored. The
  // uploader is left out and has to survive.
  Page(*tracker, "/stats.html",
       {{"info_hash", h}, {"name", "REMOVE"}, {"infolink", "REMOVE"}, {"tag", "T"}, {"ok", "1"}},
       mod);
  const auto* record = tracker->m_tags->GetItemAs<CAtomDicti>(Hash('m'));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetItem("name"), nullptr);
  EXPECT_EQ(record->GetItem("infolink"), nullptr);
  EXPECT_EQ(record->GetItem("uploader")->ToString(), "alice");
  // The removed name has to be gone from the saved file as well, not just from memory.
  EXPECT_EQ(Read("tags.vorb").find("Old name"), std::string::npos);

  // A link that is no http address is blank: with nothing else given, the form is shown again.
  const std::string body = Page(*tracker, "/stats.html",
                                {{"info_hash", h}, {"infolink", "javascript:x"}, {"ok", "1"}}, mod)
                               .body;
  EXPECT_NE(body.find("<p>Change Info</p>"), std::string::npos);
  // No tag was sent in this request either, yet the stored one stays: when every field counts as
  // blank, nothing is applied, even with ok=1.
  EXPECT_EQ(tracker->m_tags->GetItemAs<CAtomDicti>(Hash('m'))->GetItem("tag")->ToString(), "T");
}

// Checks the order and the limit together: three seeders with room for two, so each sort number
// shows both which peers survive and how they are arranged.
TEST_F(StatsPage, PeerSortingAndLimits) {
  Set("vorb_max_peers_display", "2");
  auto tracker = MakeWebTracker();
  // Seeders in peer id order a, b, c with uploaded 5, 9, 1; a has a perfect ratio.
  AddPeer(*tracker, Hash('m'), "a", "10.0.0.1", 0, 5, 0);
  // 9 / 3 gives a ratio of 3.000, and the next peer's 1 / 1 gives 1.000.
  AddPeer(*tracker, Hash('m'), "b", "10.0.0.2", 0, 9, 3);
  AddPeer(*tracker, Hash('m'), "c", "10.0.0.3", 0, 1, 1);
  // With 7 bytes left this peer is a leecher and must not appear in the seeder lists.
  AddPeer(*tracker, Hash('m'), "d", "10.0.0.4", 7);
  const std::string h = HashToHex(Hash('m'));
  // Fetches the page with the given sort number and returns just the seeders' addresses. A
  // moderator is used because a viewer's masked addresses would all look alike.
  auto seeders = [&](const std::string& sort) {
    return Addresses(
        Page(*tracker, "/stats.html", {{"info_hash", h}, {"sort", sort}}, User(kModerator)).body,
        "seeders");
  };
  using Ips = std::vector<std::string>;
  EXPECT_EQ(seeders(""), (Ips{"10.0.0.1", "10.0.0.2"}));    // left ascending, ties in id order
  EXPECT_EQ(seeders("6"), (Ips{"10.0.0.2", "10.0.0.1"}));   // uploaded descending
  // The third peer in id order comes first here, which shows that sorting happens before the list
  // is cut to two.
  EXPECT_EQ(seeders("1"), (Ips{"10.0.0.3", "10.0.0.1"}));   // uploaded ascending
  EXPECT_EQ(seeders("10"), (Ips{"10.0.0.1", "10.0.0.2"}));  // Perfect ranks above 3.000
  EXPECT_EQ(seeders("5"), (Ips{"10.0.0.3", "10.0.0.2"}));   // 1.000 before 3.000
  const std::string body = Page(*tracker, "/stats.html", {{"info_hash", h}}, User(kModerator)).body;
  // The heading counts the rows shown, 2 of the 3 seeders. The leecher is listed as well, so the
  // limit applies to each table separately.
  EXPECT_NE(body.find("<p>Seeders (2)</p>"), std::string::npos);
  EXPECT_NE(body.find("<p>Leechers (1)</p>"), std::string::npos);

  Set("vorb_show_share_ratios", "0");
  Set("vorb_show_average_ul_rate", "1");
  Set("vorb_show_average_dl_rate", "1");
  // Raised so that all three seeders fit and the whole order can be seen.
  Set("vorb_max_peers_display", "5");
  // A second tracker is made after the settings have changed, and it needs its own peers.
  auto plain = MakeWebTracker();
  for (const auto& [id, ip, up] :
       {std::tuple{"a", "10.0.0.1", 5}, {"b", "10.0.0.2", 9}, {"c", "10.0.0.3", 1}}) {
    AddPeer(*plain, Hash('m'), id, ip, 0, up, 0);
  }
  // This leecher supplies the row with 7 B left that is looked for below.
  AddPeer(*plain, Hash('m'), "d", "10.0.0.4", 7);
  const std::string unsorted =
      Page(*plain, "/stats.html", {{"info_hash", h}, {"sort", "5"}}, User(kModerator)).body;
  EXPECT_EQ(Addresses(unsorted, "seeders"), (Ips{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // Without an allowed table "Left" shows bytes without a percentage; rates of a peer connected
  // for 0 seconds are N/A.
  EXPECT_NE(unsorted.find("<th class=\"number\">Average Upload Rate</th><th class=\"number\">"
                          "Average Download Rate</th></tr>\n"),
            std::string::npos);
  // The page is printed when this check fails, since a missing substring alone would not show what
  // was there instead.
  EXPECT_NE(unsorted.find("<td class=\"percent\">7 B</td><td class=\"connected\">0d 00:00</td>"
                          "<td class=\"number\">N/A</td><td class=\"number\">N/A</td></tr>\n"),
            std::string::npos)
      << unsorted;
  EXPECT_EQ(unsorted.find("Share Ratio"), std::string::npos);
}

// Both hashes share one torrent file and differ only in the registered file count, so that count
// decides whether the contents table appears.
TEST_F(StatsPage, SingleFileTorrentHasNoContents) {
  std::filesystem::create_directory("torrents");
  // A bencoded torrent whose file list has a single entry, path "a" with length 1. The five
  // closing "e" end the path, the entry, the list, the info dictionary and the torrent.
  Write("torrents/one.torrent", "d4:infod5:filesld6:lengthi1e4:pathl1:aeeeee");
  Set("allowed_dir", "torrents");
  Set("vorb_show_file_contents", "1");
  auto tracker = MakeWebTracker();
  AddAllowed(*tracker, Hash('o'), "one.torrent", "one", "", 1, 1);
  // Registered with 2 files, although the torrent lists one. The table then appears, but its rows
  // come from the torrent file, so there is a single row.
  AddAllowed(*tracker, Hash('t'), "one.torrent", "two", "", 1, 2);
  EXPECT_EQ(Page(*tracker, "/stats.html", {{"info_hash", HashToHex(Hash('o'))}}, User(kViewer))
                .body.find("Contents"),
            std::string::npos);
  EXPECT_NE(
      Page(*tracker, "/stats.html", {{"info_hash", HashToHex(Hash('t'))}}, User(kViewer))
          .body.find("<p>Contents</p>\n<table summary=\"contents\">\n<tr class=\"odd\">"
                     "<td class=\"path\">a</td><td class=\"bytes\">1 B</td></tr>\n</table>\n"),
      std::string::npos);
}

}  // namespace
