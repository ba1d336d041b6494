// The torrent index, byte for byte for fixed states.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "web_fixture.h"

namespace {

// The two sets of rights differ by ACCESS_EDIT alone, which brings the Admin column and makes the
// page act on "del".
constexpr uint32_t kViewer = ACCESS_VIEW | ACCESS_DL;
constexpr uint32_t kModerator = ACCESS_VIEW | ACCESS_DL | ACCESS_EDIT;

class IndexPage : public WebTest {
 protected:
  // The names in the Name column, in the order the page lists them.
  static std::vector<std::string> Names(const std::string& body) {
    // The link inside the cell is part of the pattern because the Uploader column uses the same
    // "name" class without one. Header cells are th and don't match. The captured text stops at
    // the first "<", so a name shown with a line break tag would not be found whole.
    static const std::regex kName(
        "<td class=\"name\"><a class=\"stats\" href=\"[^\"]*\">([^<]*)</a>");
    std::vector<std::string> names;
    // The iterator keeps pointers into the body and to the expression, so both must outlive the
    // loop. The expression is static, and the body is the caller's string, which lasts for the
    // whole call even when it is a temporary.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kName);
         it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }

  // The result includes both marks. It is empty when the first mark is missing, and runs to the
  // end of the body when the second one is, so a failed comparison still prints what was there.
  static std::string Between(const std::string& body, const std::string& from,
                             const std::string& to) {
    const std::size_t start = body.find(from);
    if (start == std::string::npos) return "";
    const std::size_t end = body.find(to, start);
    // The second argument of substr is a length, not a position. With the first mark at 10, the
    // second at 50 and 9 characters long, it is 50 + 9 - 10 = 49.
    return body.substr(start,
                       end == std::string::npos ? std::string::npos : end + to.size() - start);
  }

  static std::string Hex(char c) { return HashToHex(Hash(c)); }
};

TEST_F(IndexPage, DefaultPageByteForByte) {
  auto tracker = MakeWebTracker();
  // The values are picked for their shown form: the space in the file name becomes %20 in the
  // download link, 1536 bytes become 1.50 KB, and the date loses its year and seconds.
  AddAllowed(*tracker, Hash('a'), "a b.torrent", "Alpha", "2005-03-14 09:26:53", 1536, 1);
  AddAllowed(*tracker, Hash('b'), "b.torrent", "Beta", "2005-03-15 10:00:00", 1048576, 2);
  // The last argument is the number of bytes the peer still lacks. 0 makes it a seed, counted
  // under SDs, and 100 makes it a downloader, counted under DLs. Each torrent therefore shows one
  // yellow 1 and one red 0.
  AddPeer(*tracker, Hash('a'), "s1", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('b'), "l1", "10.0.0.2", 100);
  const HttpResponse response = Page(*tracker, "/index.html", {}, User(kViewer));
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.find("Content-Type")->second, "text/html; charset=iso-8859-1");
  const std::string a = Hex('a');
  const std::string b = Hex('b');
  // Builds the link pair expected in a column heading. The code behind Z is the one behind A plus
  // ten, and neither link carries further parameters because the request had none.
  auto p = [](int x, int z) {
    return "<br><a class=\"sort\" href=\"/index.html?sort=" + std::to_string(x) +
           "\">A</a> <a class=\"sort\" href=\"/index.html?sort=" + std::to_string(z) + "\">Z</a>";
  };
  // Newest first by default: Beta (the 15th) before Alpha.
  EXPECT_EQ(
      Masked(response.body),
      "<html>\n<head>\n<title>VORB Tracker Info</title>\n</head>\n<body>\n"
      "<p class=\"login1_index\">You are not logged in. Click <a href=\"/login.html\">here</a>"
      " to login.</p>\n"
      "<p class=\"pagenum_top\">You are viewing page 1\n"
      "<span class=\"pagenavjumplink\">| <a href=\"#search\">Jump to Page Navigation and "
      "Torrent Search</a></span></p>\n"
      "<table summary=\"files\">\n<tr><th class=\"name\">Name" +
          p(1, 11) + "</th><th class=\"download\">Torrent</th>\n<th class=\"date\">Added" +
          p(4, 14) + "</th><th class=\"bytes\">Size" + p(5, 15) +
          "</th><th class=\"number\">Files" + p(6, 16) + "</th><th class=\"number\">SDs" +
          p(2, 12) + "</th><th class=\"number\">DLs" + p(3, 13) +
          "</th></tr>\n"
          "<tr class=\"odd\"><td class=\"name\"><a class=\"stats\" href=\"/stats.html?info_hash=" +
          b +
          "\">Beta</a></td><td class=\"download\"><a class=\"download\" "
          "href=\"/torrents/b.torrent?info_hash=" +
          b +
          "\">DL</a></td><td class=\"date\">03-15 10:00</td><td class=\"bytes\">1.00 MB</td>"
          "<td class=\"number\">2</td><td class=\"number_red\">0</td>"
          "<td class=\"number_yellow\">1</td></tr>\n"
          "<tr class=\"even\"><td class=\"name\"><a class=\"stats\" "
          "href=\"/stats.html?info_hash=" +
          a +
          "\">Alpha</a></td><td class=\"download\"><a class=\"download\" "
          "href=\"/torrents/a%20b.torrent?info_hash=" +
          a +
          "\">DL</a></td><td class=\"date\">03-14 09:26</td><td class=\"bytes\">1.50 KB</td>"
          "<td class=\"number\">1</td><td class=\"number_yellow\">1</td>"
          "<td class=\"number_red\">0</td></tr>\n"
          "</table>\n"
          "<span class=\"search_index\"><form method=\"get\" action=\"/index.html\">\n"
          "Search <input name=\"search\" type=text size=40> <a href=\"/index.html\">Clear "
          "Search</a>\n</form></span>\n"
          "<p class=\"pagenum_bottom\"> 1 </p>\n"
          "<p align=\"center\">POWERED BY VORB KESP 8.0 December End-of-month build.</p>\n"
          "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n");
}

TEST_F(IndexPage, EveryColumnWithTagsAndModeratorRights) {
  // These columns are missing from the default page, so each has to be switched on before the
  // tracker is made. Together with the tag and moderator columns they fix the order of the whole
  // row.
  for (const char* key : {"vorb_show_info_hash", "vorb_allow_comments", "vorb_show_completed",
                          "vorb_show_transferred", "vorb_show_min_left", "vorb_show_average_left",
                          "vorb_show_max_left", "vorb_show_uploader", "vorb_allow_info_link"}) {
    Set(key, "1");
  }
  // A tag setting holds the category name, a bar and an optional image path. Nothing after the bar
  // means the category is shown as text, as for Music here.
  Set("vorb_tag1", "Music|");
  Set("vorb_tag2", "Movies|/files/movies.png");
  // Switching sort links off strips them from the headings, which keeps the expected table short.
  // The sort parameter of the request still travels on in the tag links.
  Set("vorb_allow_sort", "0");
  Set("image_bar_fill", "f.png");
  Set("image_bar_trans", "t.png");
  Set("vorb_show_gen_time", "0");
  auto tracker = MakeWebTracker();
  const std::string h = Hex('m');
  AddAllowed(*tracker, Hash('m'), "m.torrent", "file name", "2005-03-14 09:26:53", 100, 3);
  // With a size of 100 the bytes left of 10, 20 and 60 give the progress columns. The most left
  // makes the minimum, 100 - 60 = 40%. The mean of 30 left makes the average, 70%. The least left
  // makes the maximum, 90%. The average alone has a bar, 70 filled and 30 empty.
  for (const auto& [id, left] : {std::pair{"1", 10}, {"2", 20}, {"3", 60}}) {
    AddPeer(*tracker, Hash('m'), id, "10.0.0.1", left);
  }
  // After the hash come category, title, uploader and info link. The title replaces the allowed
  // table's "file name" in the Name column, and the ampersand in the link has to come out as an
  // entity inside the attribute.
  tracker->AddTag(Hash('m'), "Movies", "Tagged \"name\"", "bob <b>", "http://info/?a=1&b=2");
  // Three completed downloads of 100 bytes each make the Transferred cell 300 B.
  tracker->m_completed->SetItem(Hash('m'), std::make_unique<CAtomLong>(3));
  // The Comments cell counts the entries of the list without needing anything in them, so two
  // empty dictionaries give 2.
  auto comments = std::make_unique<CAtomList>();
  comments->AddItem(std::make_unique<CAtomDicti>());
  comments->AddItem(std::make_unique<CAtomDicti>());
  tracker->m_comments->SetItem(Hash('m'), std::move(comments));

  const std::string body =
      Page(*tracker, "/index.html", {{"sort", "1"}}, User(kModerator, "mod")).body;
  // Comparing from the table's opening to its closing tag leaves the login line and the tag bar
  // out. The bar is looked for separately below.
  EXPECT_EQ(Between(body, "<table", "</table>\n"),
            "<table summary=\"files\">\n<tr><th>Tag</th><th class=\"hash\">Info Hash</th>"
            "<th class=\"name\">Name</th><th class=\"download\">Torrent</th>\n"
            "<th class=\"number\">Comments</th><th class=\"date\">Added</th>"
            "<th class=\"bytes\">Size</th><th class=\"number\">Files</th>"
            "<th class=\"number\">SDs</th><th class=\"number\">DLs</th>"
            "<th class=\"number\">Completed</th><th class=\"bytes\">Transferred</th>"
            "<th class=\"percent\">Min Progress</th><th class=\"percent\">Average Progress</th>"
            "<th class=\"percent\">Max Progress</th><th class=\"name\">Uploader</th>"
            "<th class=\"infolink\">Info Link</th><th>Admin</th></tr>\n"
            "<tr class=\"odd\"><td class=\"tag\"><a title=\"Movies\" "
            "href=\"/index.html?filter=Movies&sort=1\"><img src=\"/files/movies.png\" "
            "border=\"0\"/></a></td>"
            "<td class=\"hash\"><a class=\"stats\" href=\"/stats.html?info_hash=" +
                h + "\">" + h +
                "</a></td><td class=\"name\"><a class=\"stats\" href=\"/stats.html?info_hash=" + h +
                "\">Tagged &quot;name&quot;</a></td><td class=\"download\"><a class=\"download\" "
                "href=\"/torrents/m.torrent?info_hash=" +
                h + "\">DL</a></td><td class=\"number\"><a href=\"/comments.html?info_hash=" + h +
                "\">2</a></td><td class=\"date\">03-14 09:26</td><td class=\"bytes\">100 B</td>"
                "<td class=\"number\">3</td><td class=\"number_red\">0</td>"
                "<td class=\"number_yellow\">3</td><td class=\"number\">3</td>"
                "<td class=\"bytes\">300 B</td><td class=\"percent\">40%</td>"
                "<td class=\"percent\">70%<br><img src=\"f.png\" width=70 height=8>"
                "<img src=\"t.png\" width=30 height=8></td><td class=\"percent\">90%</td>"
                "<td class=\"name\">bob &lt;b&gt;</td><td class=\"infolink\"><a "
                "href=\"http://info/?a=1&amp;b=2\">Link</a></td>"
                "<td>[<a href=\"/index.html?del=" +
                h + "\">Delete</a>]</td></tr>\n</table>\n");
  // The tag bar: "Clear" first, then each category, the image one as its image.
  EXPECT_NE(body.find("<p align=\"center\"><p class=\"clearfilter\"><a href=\"/index.html\">Clear "
                      "Filter and Search Results</a></p>\n<a title=\"Music\" "
                      "href=\"/index.html?filter=Music&sort=1\">Music</a> <span "
                      "class=\"pipe\">|</span> <a title=\"Movies\" "
                      "href=\"/index.html?filter=Movies&sort=1\"><img class=\"tag\" "
                      "src=\"/files/movies.png\" border=\"0\"></a></p>\n"),
            std::string::npos)
      << body;
}

// Progress needs the torrent's size, which comes from the allowed table. AddAllowed isn't called
// here, so the columns fall back to the bytes left and their headings change from Progress to
// Left.
TEST_F(IndexPage, LeftColumnsWithoutAllowedTableAndWithoutProgress) {
  Set("vorb_show_min_left", "1");
  Set("vorb_show_average_left", "1");
  Set("vorb_show_max_left", "1");
  auto tracker = MakeWebTracker();
  // The peers lack 1024 and 3072 bytes, so the least is 1.00 KB, the mean 2048 / 2 peers' worth,
  // shown as 2.00 KB, and the most 3.00 KB.
  AddPeer(*tracker, Hash('x'), "1", "10.0.0.1", 1024);
  AddPeer(*tracker, Hash('x'), "2", "10.0.0.1", 3072);
  // The second torrent has a seed and no downloader. There is nothing to average, so all three
  // cells read N/A instead of a zero.
  AddPeer(*tracker, Hash('y'), "3", "10.0.0.1", 0);
  const std::string body = Page(*tracker, "/", {}, User(kViewer)).body;
  // No allowed table: no name, no search form, bytes instead of percentages.
  EXPECT_NE(body.find("<th class=\"percent\">Min Left</th><th class=\"percent\">Average Left"),
            std::string::npos);
  EXPECT_NE(body.find("<td class=\"percent\">1.00 KB</td><td class=\"percent\">2.00 KB</td>"
                      "<td class=\"percent\">3.00 KB</td>"),
            std::string::npos);
  EXPECT_NE(body.find("<td class=\"percent\">N/A</td><td class=\"percent\">N/A</td>"
                      "<td class=\"percent\">N/A</td>"),
            std::string::npos);
  EXPECT_EQ(body.find("search_index"), std::string::npos);
  EXPECT_EQ(body.find("class=\"name\""), std::string::npos);
}

TEST_F(IndexPage, SortCodes) {
  Set("vorb_show_completed", "1");
  auto tracker = MakeWebTracker();
  // hash order c, d, e; names, dates, sizes and counts chosen so that each code gives its own
  // order.
  AddAllowed(*tracker, Hash('c'), "c", "bravo", "2005-01-02 00:00:00", 300, 1);
  // The capital letter matters: comparing bytes would put "Charlie" before "alpha" and "bravo",
  // while codes 1 and 11 expect an order that ignores case.
  AddAllowed(*tracker, Hash('d'), "d", "Charlie", "2005-01-03 00:00:00", 100, 3);
  AddAllowed(*tracker, Hash('e'), "e", "alpha", "2005-01-01 00:00:00", 200, 2);
  // Seeds and downloaders per torrent come out as 2 and 0 for bravo, 0 and 1 for Charlie, and 1
  // and 2 for alpha. Code 2 therefore lists Charlie, alpha, bravo.
  AddPeer(*tracker, Hash('c'), "1", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('c'), "2", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('d'), "3", "10.0.0.1", 5);
  AddPeer(*tracker, Hash('e'), "4", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('e'), "5", "10.0.0.1", 5);
  AddPeer(*tracker, Hash('e'), "6", "10.0.0.1", 5);
  // The other two torrents have no completed entry and count as equal. Codes 9 and 19 both keep
  // them in hash order, bravo before alpha, so the sort must be stable and the descending one must
  // not simply reverse the ascending one.
  tracker->m_completed->SetItem(Hash('d'), std::make_unique<CAtomLong>(7));

  using Order = std::vector<std::string>;
  // The order by date added, latest first: 3, 2 and 1 January. The page uses it when the request's
  // sort value names no known code.
  const Order newest{"Charlie", "bravo", "alpha"};
  const Order byHash{"bravo", "Charlie", "alpha"};
  // Three outcomes are told apart. A known code whose column is shown sorts by that column. A
  // known code whose column is switched off leaves hash order. Anything else, such as 0, 21, -3,
  // letters or nothing, gives the default. Reading the number skips leading blanks and stops at
  // the first other character, so " 12x" counts as 12.
  const std::pair<std::string, Order> kCases[] = {
      {"1", {"alpha", "bravo", "Charlie"}},
      {"11", {"Charlie", "bravo", "alpha"}},
      {"2", {"Charlie", "alpha", "bravo"}},
      {"12", {"bravo", "alpha", "Charlie"}},
      {"3", {"bravo", "Charlie", "alpha"}},
      {"13", {"alpha", "Charlie", "bravo"}},
      {"4", {"alpha", "bravo", "Charlie"}},
      {"14", newest},
      {"5", {"Charlie", "alpha", "bravo"}},
      {"15", {"bravo", "alpha", "Charlie"}},
      {"6", {"bravo", "alpha", "Charlie"}},
      {"16", {"Charlie", "alpha", "bravo"}},
      {"9", {"bravo", "alpha", "Charlie"}},
      {"19", {"Charlie", "bravo", "alpha"}},
      {"7", byHash},  // comments are off: unsorted, in info hash order
      {"8", byHash},  // averages are off
      {"10", byHash},
      {"abc", newest},
      {"0", newest},
      {"21", newest},
      {"-3", newest},
      {"", newest},
      {" 12x", {"bravo", "alpha", "Charlie"}},
  };
  // All cases ask the same tracker, so a request's sort must not leave anything behind that
  // changes the next one.
  for (const auto& [sort, order] : kCases) {
    SCOPED_TRACE("sort=" + sort);
    EXPECT_EQ(Names(Page(*tracker, "/index.html", {{"sort", sort}}, User(kViewer)).body), order);
  }
}

TEST_F(IndexPage, AverageProgressSortsTheShownValueInTheLinksDirection) {
  Set("vorb_show_average_left", "1");
  auto tracker = MakeWebTracker();
  AddAllowed(*tracker, Hash('c'), "c", "little left", "", 100, 1);
  AddAllowed(*tracker, Hash('d'), "d", "much left", "", 100, 1);
  // With a size of 100, 10 bytes left are 90% progress and 90 bytes left are 10%. Sorting by the
  // bytes left would turn both expected orders round.
  AddPeer(*tracker, Hash('c'), "1", "10.0.0.1", 10);
  AddPeer(*tracker, Hash('d'), "2", "10.0.0.1", 90);
  // 8 ("A") is ascending progress: the torrent with much left comes first.
  EXPECT_EQ(Names(Page(*tracker, "/", {{"sort", "8"}}, User(kViewer)).body),
            (std::vector<std::string>{"much left", "little left"}));
  EXPECT_EQ(Names(Page(*tracker, "/", {{"sort", "18"}}, User(kViewer)).body),
            (std::vector<std::string>{"little left", "much left"}));
}

TEST_F(IndexPage, SearchAndFilter) {
  // The two categories differ in case alone, which shows that the filter compares exactly: "Music"
  // must not bring in the torrent tagged "music". The search below does the opposite and ignores
  // case.
  Set("vorb_tag1", "Music|");
  Set("vorb_tag2", "music|");
  auto tracker = MakeWebTracker();
  AddAllowed(*tracker, Hash('c'), "c", "xabcx", "", 1, 1);
  AddAllowed(*tracker, Hash('d'), "d", "other", "", 1, 1);
  AddAllowed(*tracker, Hash('e'), "e", "abc too", "", 1, 1);
  for (char c : {'c', 'd', 'e'}) AddPeer(*tracker, Hash(c), std::string(1, c), "10.0.0.1", 0);
  // The title is empty, so the Name column falls back to the name in the allowed table, and
  // "xabcx" is what the filtered page lists.
  tracker->AddTag(Hash('c'), "Music", "", "", "");
  tracker->AddTag(Hash('e'), "music", "", "", "");

  // The whole value is searched for as one piece of text, markup included, so nothing matches. It
  // is still repeated in the results line, where it has to be escaped.
  const std::string found = Page(*tracker, "/", {{"search", "ABC <\"x\">"}}, User(kViewer)).body;
  EXPECT_NE(found.find("<p class=\"search_results\">Search results for \"ABC &lt;&quot;x&quot;&gt;"
                       "\".</p>\n"),
            std::string::npos);
  EXPECT_TRUE(Names(found).empty());

  const std::string abc =
      Page(*tracker, "/", {{"search", "ABC"}, {"sort", "1"}}, User(kViewer)).body;
  // The match may lie anywhere in the name. "ABC" finds both "abc too" and "xabcx", and code 1
  // puts them in order of name.
  EXPECT_EQ(Names(abc), (std::vector<std::string>{"abc too", "xabcx"}));
  // Sort links keep the search; tag links keep sort and search.
  EXPECT_NE(abc.find("href=\"/index.html?sort=11&search=ABC\">Z</a>"), std::string::npos);
  EXPECT_NE(abc.find("href=\"/index.html?filter=Music&sort=1&search=ABC\">Music</a>"),
            std::string::npos);
  // Submitting the form sends just its own fields, so the current sort has to be in it as a hidden
  // one or a new search would lose it.
  EXPECT_NE(abc.find("<input name=\"sort\" type=hidden value=\"1\">\n"), std::string::npos);

  // An unusable sort value is still handed on in the form as it was received, which makes the
  // quote and the line break a test of the attribute escaping.
  const std::string music =
      Page(*tracker, "/", {{"filter", "Music"}, {"sort", "a\"b\r\n"}}, User(kViewer)).body;
  EXPECT_EQ(Names(music), (std::vector<std::string>{"xabcx"}));
  // Values written into attributes stay inside them, line breaks included.
  EXPECT_NE(music.find("<input name=\"sort\" type=hidden value=\"a&quot;b&#13;&#10;\">\n"
                       "<input name=\"filter\" type=hidden value=\"Music\">\n"),
            std::string::npos);
  // A heading link puts its own code in place of the request's sort value and keeps the filter, so
  // the odd value doesn't spread to these links.
  EXPECT_NE(music.find("href=\"/index.html?sort=1&filter=Music\">A</a>"), std::string::npos);
}

// The default page holds 20 rows, so 45 torrents fill two pages and leave five for a third. The
// page parameter counts from 0 while the shown numbers count from 1: page=2 is headed "page 3".
TEST_F(IndexPage, PageLines) {
  auto tracker = MakeWebTracker();
  for (int i = 0; i < 45; ++i) {
    std::string hash(20, 'h');
    // The first two bytes keep the hashes distinct: 37 gives "D7" followed by eighteen times "h".
    // Names start at 100 so that all have three digits and sorting them as text is the same as
    // sorting by number.
    hash[0] = static_cast<char>('A' + i / 10);
    hash[1] = static_cast<char>('0' + i % 10);
    AddAllowed(*tracker, hash, "f", "n" + std::to_string(100 + i), "", 1, 1);
    AddPeer(*tracker, hash, "p", "10.0.0.1", 0);
  }
  const std::string third =
      Page(*tracker, "/", {{"page", "2"}, {"sort", "1"}, {"search", "n 1"}}, User(kViewer)).body;
  EXPECT_TRUE(Names(third).empty());  // "n 1" matches nothing

  const std::string page3 = Page(*tracker, "/", {{"page", "2"}, {"sort", "1"}}, User(kViewer)).body;
  EXPECT_EQ(Names(page3), (std::vector<std::string>{"n140", "n141", "n142", "n143", "n144"}));
  EXPECT_NE(page3.find("<p class=\"pagenum_top\">You are viewing page 3\n"), std::string::npos);
  // The current page's number is plain text and the others are links. They carry the sort code,
  // since without it the next page would be cut from a different order.
  EXPECT_NE(page3.find("<p class=\"pagenum_bottom\"> <a href=\"/index.html?page=0&sort=1\">1</a> | "
                       "<a href=\"/index.html?page=1&sort=1\">2</a> | 3 </p>\n"),
            std::string::npos)
      << page3;

  const std::string beyond = Page(*tracker, "/", {{"page", "9"}}, User(kViewer)).body;
  EXPECT_TRUE(Names(beyond).empty());
  // Past the last page the table still has its heading row, and all three numbers are links
  // because none of them is the current page.
  EXPECT_NE(beyond.find("<table summary=\"files\">\n<tr>"), std::string::npos);
  EXPECT_NE(beyond.find("<p class=\"pagenum_bottom\"> <a href=\"/index.html?page=0\">1</a> | "
                        "<a href=\"/index.html?page=1\">2</a> | <a "
                        "href=\"/index.html?page=2\">3</a> </p>\n"),
            std::string::npos);

  // A negative page is the first; a huge one lies beyond the rows instead of wrapping around.
  const std::string negative =
      Page(*tracker, "/", {{"page", "-1"}, {"sort", "1"}}, User(kViewer)).body;
  // Sorting by name makes the first row predictable: the first page begins at n100.
  EXPECT_EQ(Names(negative).front(), "n100");
  EXPECT_NE(negative.find("You are viewing page 1\n"), std::string::npos);
  // The number is chosen so that the first row, 214748365 * 20 = 4294967300, is 4 more than 2 to
  // the power of 32. In 32 bits it would wrap to row 4 and the page would show torrents.
  const std::string huge = Page(*tracker, "/", {{"page", "214748365"}}, User(kViewer)).body;
  EXPECT_TRUE(Names(huge).empty());
  EXPECT_NE(huge.find("You are viewing page 214748366\n"), std::string::npos);

  // A page size of 0 means no paging: all rows on one page and neither page line. The setting is
  // followed by a new tracker, which takes over the hashes of the first one.
  Set("vorb_per_page", "0");
  auto all = MakeWebTracker();
  for (const auto& [hash, swarm] : tracker->m_peersTable.torrents()) {
    AddPeer(*all, hash, "p", "10.0.0.1", 0);
  }
  const std::string one = Page(*all, "/", {}, User(kViewer)).body;
  EXPECT_EQ(one.find("pagenum"), std::string::npos);
  // Without an allowed table there are no names to count, so lines are counted instead. Each row
  // ends with a newline, and the surrounding markup takes the total above 45.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n') > 45, true);
}

// The requests run against one tracker in a fixed order. Those that must change nothing come
// first, each followed by a check or a request that needs the torrent still there, and the
// confirmed deletion is last.
TEST_F(IndexPage, DeletionSteps) {
  // The directory has to exist before the file is written into it, and allowed_dir has to name it
  // so that the deletion finds the file.
  std::filesystem::create_directory("torrents");
  Write("torrents/gone.torrent", "d4:infod4:name1:xee");
  Set("allowed_dir", "torrents");
  Set("vorb_show_gen_time", "0");
  auto tracker = MakeWebTracker();
  AddAllowed(*tracker, Hash('g'), "gone.torrent", "Gone", "", 1, 1);
  AddPeer(*tracker, Hash('g'), "p", "10.0.0.1", 0);
  AddPeer(*tracker, Hash('k'), "p", "10.0.0.1", 0);
  // Every deletion answer starts with this. With the generation line switched off the answers can
  // be compared whole without masking.
  const std::string head =
      "<html>\n<head>\n<title>VORB Tracker Info</title>\n</head>\n<body>\n"
      "<p class=\"login2_index\">You are logged in as <span class=\"username\">mod</span>. Click "
      "<a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";
  const UserInfo mod = User(kModerator, "mod");
  const std::string g = Hex('g');

  // A 40-character value holding markup is refused like any malformed hash.
  const std::string markup = "<script>alert(1)</script>0123456789abcde";
  // Guards the case itself: at any other length the value could be refused for its size, and the
  // check of its characters would go untested.
  ASSERT_EQ(markup.size(), 40u);
  EXPECT_EQ(Page(*tracker, "/", {{"del", markup}}, mod).body,
            head +
                "<p>Unable to delete torrent &lt;script&gt;alert(1)&lt;/script&gt;0123456789abcde. "
                "The info hash is invalid. Click <a href=\"/index.html\">here</a> to return to the "
                "tracker.</p>\n</body>\n</html>\n");

  // A valid hash without "ok" leads to the question. Its YES link repeats the hash and adds ok=1,
  // which is the request that deletes.
  EXPECT_EQ(Page(*tracker, "/", {{"del", g}}, mod).body,
            head + "<p>Are you sure you want to delete the torrent " + g +
                "?</p>\n<p><a href=\"/index.html?del=" + g +
                "&ok=1\">YES</a>\n | <a href=\"javascript:history.back()\">NO</a></p>\n"
                "</body>\n</html>\n");
  EXPECT_TRUE(Exists("torrents/gone.torrent"));

  // Without the edit right "del" is nobody's business: the normal page.
  EXPECT_NE(Page(*tracker, "/", {{"del", g}, {"ok", "1"}}, User(kViewer)).body.find("<table"),
            std::string::npos);
  EXPECT_TRUE(Exists("torrents/gone.torrent"));

  EXPECT_EQ(Page(*tracker, "/", {{"del", g}, {"ok", "1"}}, mod).body,
            head + "<p>Deleted torrent " + g +
                ". Click <a href=\"/index.html\">here</a> to return to the tracker.</p>\n"
                "</body>\n</html>\n");
  // A deletion has three effects, each checked: the file leaves the directory, the swarm leaves
  // the peers table and the entry leaves the allowed table.
  EXPECT_FALSE(Exists("torrents/gone.torrent"));
  EXPECT_EQ(tracker->m_peersTable.Find(Hash('g')), nullptr);
  EXPECT_EQ(tracker->m_allowed->GetItem(Hash('g')), nullptr);
}

// Here the moderator has the right and confirms, but there is no allowed table to delete from. The
// request is passed over without a message, and the swarm has to survive it.
TEST_F(IndexPage, ConfirmedDeletionWithoutAllowedTableIsTheNormalPage) {
  Set("vorb_show_gen_time", "0");
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('k'), "p", "10.0.0.1", 0);
  const std::string k = Hex('k');
  const std::string body = Page(*tracker, "/", {{"del", k}, {"ok", "1"}}, User(kModerator)).body;
  EXPECT_NE(body.find("<table summary=\"files\">"), std::string::npos);
  EXPECT_NE(tracker->m_peersTable.Find(Hash('k')), nullptr);
}

// The users differ in rights alone. ACCESS_SIGNUP earns the offer to sign up, no rights at all get
// the bare refusal, and ACCESS_VIEW gets the page. The static header is left out of both refusals.
TEST_F(IndexPage, DenialsEmptyTableAndStaticTexts) {
  Write("header.html", "<div>HEADER</div>\n");
  Write("footer.html", "<div>FOOTER</div>\n");
  Set("vorb_static_header", "header.html");
  Set("vorb_static_footer", "footer.html");
  Set("vorb_rss_file", "rss.xml");
  // The feed's address is this text followed directly by the file name, so the closing slash has
  // to be part of the setting.
  Set("vorb_rss_online_dir", "/files/");
  auto tracker = MakeWebTracker();
  const std::string rssHead =
      "<html>\n<head>\n<title>VORB Tracker Info</title>\n<link rel=\"alternate\" "
      "type=\"application/rss+xml\" title=\"RSS\" href=\"/files/rss.xml\">\n</head>\n<body>\n"
      "<p class=\"login1_index\">You are not logged in. Click <a href=\"/login.html\">here</a> to "
      "login.</p>\n";
  EXPECT_EQ(Masked(Page(*tracker, "/", {}, User(ACCESS_SIGNUP)).body),
            rssHead +
                "<p class=\"denied\">You are not authorized to view this page. Click <a "
                "href=\"/signup.html\">here</a> to sign up for an account!</p>\n"
                "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n");
  EXPECT_EQ(Masked(Page(*tracker, "/", {}, User(0)).body),
            rssHead +
                "<p class=\"denied\">You are not authorized to view this page.</p>\n"
                "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n");
  // Nothing tracked: the header, the notice, no footer and no POWERED BY line.
  EXPECT_EQ(Masked(Page(*tracker, "/", {}, User(kViewer)).body),
            rssHead +
                "<div>HEADER</div>\n<p>Not tracking any files yet!</p>\n"
                "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n");
  // One peer is enough to turn the notice into a table. The footer then stands between the page
  // numbers and the POWERED BY line.
  AddPeer(*tracker, Hash('k'), "p", "10.0.0.1", 0);
  const std::string body = Masked(Page(*tracker, "/", {}, User(kViewer)).body);
  EXPECT_NE(body.find("</table>\n<p class=\"pagenum_bottom\"> 1 </p>\n<div>FOOTER</div>\n"
                      "<p align=\"center\">POWERED BY VORB"),
            std::string::npos)
      << body;
}

TEST_F(IndexPage, PerTagFeedLinks) {
  // The directory belongs to where the file is written and must not reach the link. The address is
  // built from the online directory, the bare file name, a dash and the category before the
  // extension: "feeds/rss.xml" and Music become rss-Music.xml.
  Set("vorb_rss_file", "feeds/rss.xml");
  Set("vorb_rss_online_dir", "http://example.invalid/rss/");
  Set("vorb_rss_file_mode", "1");
  Set("vorb_tag1", "Music|");
  Set("vorb_tag2", "TV|");
  auto tracker = MakeWebTracker();
  AddPeer(*tracker, Hash('k'), "p", "10.0.0.1", 0);
  const std::string body = Page(*tracker, "/", {}, User(kViewer)).body;
  // Mode 1 writes only the tag feeds: no alternate link in the head.
  EXPECT_EQ(body.find("rel=\"alternate\""), std::string::npos);
  EXPECT_NE(
      body.find("<a title=\"Music\" href=\"/index.html?filter=Music\">Music</a><span "
                "class=\"dash\">&nbsp;-&nbsp;</span><a class=\"rss\" "
                "href=\"http://example.invalid/rss/rss-Music.xml\">RSS</a> <span "
                "class=\"pipe\">|</span> <a title=\"TV\" href=\"/index.html?filter=TV\">TV</a>"
                "<span class=\"dash\">&nbsp;-&nbsp;</span><a class=\"rss\" "
                "href=\"http://example.invalid/rss/rss-TV.xml\">RSS</a></p>\n"),
      std::string::npos)
      << body;
}

TEST_F(IndexPage, NamesWithMarkupAndControlBytesStayText) {
  Set("vorb_tag1", "Music|");
  Set("vorb_show_uploader", "1");
  Set("vorb_allow_info_link", "1");
  auto tracker = MakeWebTracker();
  // One value holds all that the three kinds of output treat differently. In text the line break
  // becomes a br tag, in an attribute it becomes character references, and in a link it becomes
  // %0D%0A. The control byte stays as it is in the first two and is %01 in the link.
  const std::string nasty = "a\"b<i>\r\nc\x01'&";
  AddAllowed(*tracker, Hash('n'), "we\"ird\r\n.torrent", nasty, "2005-01-01 00:00:00", 1, 1);
  AddPeer(*tracker, Hash('n'), "p", "10.0.0.1", 0);
  // The same value serves as category and uploader. The category is not among the configured ones,
  // yet its cell still links to a filter for it.
  tracker->AddTag(Hash('n'), nasty, "", nasty, "javascript:alert(1)");
  const std::string body = Page(*tracker, "/", {}, User(kViewer)).body;
  EXPECT_NE(body.find(">a&quot;b&lt;i&gt;<br>c\x01'&amp;</a></td>"), std::string::npos);
  EXPECT_NE(body.find("<a title=\"a&quot;b&lt;i&gt;&#13;&#10;c\x01'&amp;\" "
                      "href=\"/index.html?filter=a%22b%3Ci%3E%0D%0Ac%01'%26\">"),
            std::string::npos);
  EXPECT_NE(body.find("href=\"/torrents/we%22ird%0D%0A.torrent?info_hash="), std::string::npos);
  EXPECT_NE(body.find("<td class=\"name\">a&quot;b&lt;i&gt;<br>c\x01'&amp;</td>"),
            std::string::npos);
  // A script address is never offered as a link.
  EXPECT_NE(body.find("<td class=\"infolink\"></td>"), std::string::npos);
  EXPECT_EQ(body.find("javascript:alert"), std::string::npos);
}

// The Added column normally drops the first five characters, the year and its dash. A text of four
// characters is shorter than that cut, so it has to be shown as it is.
TEST_F(IndexPage, ShortAddedTextIsShownWhole) {
  auto tracker = MakeWebTracker();
  AddAllowed(*tracker, Hash('s'), "s", "short", "2005", 1, 1);
  AddPeer(*tracker, Hash('s'), "p", "10.0.0.1", 0);
  EXPECT_NE(Page(*tracker, "/", {}, User(kViewer)).body.find("<td class=\"date\">2005</td>"),
            std::string::npos);
}

}  // namespace
