// The shared page pieces, byte for byte.
#include "web/frame.h"

#include <gtest/gtest.h>

#include "web_fixture.h"

namespace {

class Frame : public WebTest {};

// PageHead is handed no tracker, so each Set is followed by a new MakeWebTracker before the next
// page is opened. An empty style sheet setting leaves the link line out altogether.
TEST_F(Frame, HeadCarriesCharsetAndStyleSheetOnlyWhenSet) {
  Set("vorb_charset", "utf-8");
  Set("vorb_style_sheet", "");
  auto tracker = MakeWebTracker();
  HttpResponse plain;
  PageHead(plain, kInfoFrame.title);
  EXPECT_EQ(plain.status, "200 OK");
  ASSERT_EQ(plain.headers.count("Content-Type"), 1u);
  EXPECT_EQ(plain.headers.find("Content-Type")->second, "text/html; charset=utf-8");
  EXPECT_EQ(plain.body, "<html>\n<head>\n<title>VORB Tracker Info</title>\n</head>\n<body>\n");

  Set("vorb_style_sheet", "/files/vorb.css");
  tracker = MakeWebTracker();
  HttpResponse styled;
  // The third argument goes in unescaped, after the style sheet and before the closing head tag,
  // so the caller has to supply finished markup with its own newline.
  PageHead(styled, kIndexFrame.title, "<link rel=\"alternate\">\n");
  EXPECT_EQ(styled.body,
            "<html>\n<head>\n<title>VORB Tracker Info</title>\n"
            "<link rel=stylesheet type=\"text/css\" href=\"/files/vorb.css\">\n"
            "<link rel=\"alternate\">\n</head>\n<body>\n");
}

// Whether the user has a name picks the sentence, not the rights: both users here hold
// ACCESS_VIEW. The last argument becomes the end of the paragraph's class, after login1_ for a
// guest and login2_ for a member.
TEST_F(Frame, LoginLineEscapesTheName) {
  std::string guest;
  LoginLine(guest, User(ACCESS_VIEW), "stats");
  EXPECT_EQ(
      guest,
      "<p class=\"login1_stats\">You are not logged in. Click <a href=\"/login.html\">here</a>"
      " to login.</p>\n");
  std::string member;
  LoginLine(member, User(ACCESS_VIEW, "<b>&\"x"), "index");
  EXPECT_EQ(member,
            "<p class=\"login2_index\">You are logged in as <span class=\"username\">"
            "&lt;b&gt;&amp;&quot;x</span>. Click <a href=\"/login.html?logout=1\">here</a> to "
            "logout.</p>\n");
}

TEST_F(Frame, GenerationLineFollowsTheSetting) {
  auto shown = MakeWebTracker();
  std::string body;
  PageEnd(body, *shown, PageStartTime());
  EXPECT_TRUE(std::regex_match(
      body, std::regex("<p class=\"gen\">Generated in [0-9]+\\.[0-9]{3} seconds\\.</p>\n"
                       "</body>\n</html>\n")))
      << body;

  Set("vorb_show_gen_time", "0");
  auto hidden = MakeWebTracker();
  // PageEnd appends to the string it is given, so the first result must go before the next call.
  body.clear();
  PageEnd(body, *hidden, PageStartTime());
  EXPECT_EQ(body, "</body>\n</html>\n");
}

TEST_F(Frame, RowsSortPairsBarsAndColours) {
  // Row numbers count from 0 while the classes count from 1, so row 0 is "odd".
  EXPECT_EQ(RowOpen(0), "<tr class=\"odd\">");
  EXPECT_EQ(RowOpen(1), "<tr class=\"even\">");
  EXPECT_EQ(RowOpen(2), "<tr class=\"odd\">");

  Set("image_bar_fill", "/files/fill.png");
  Set("image_bar_trans", "/files/trans.png");
  auto tracker = MakeWebTracker();
  std::string pair;
  // The text after the code is copied as it stands, so it must arrive already escaped and start
  // with its own ampersand.
  SortLinkPair(pair, *tracker, "/index.html?sort=", 1, 11, "&filter=a");
  EXPECT_EQ(pair,
            "<br><a class=\"sort\" href=\"/index.html?sort=1&filter=a\">A</a> "
            "<a class=\"sort\" href=\"/index.html?sort=11&filter=a\">Z</a>");

  struct Case {
    int64_t percent;
    std::string_view bar;
  };
  // The two images add up to 100 pixels, and one that would be 0 wide is left out. Percentages are
  // clamped first: 140 draws as 100 and -5 as 0.
  const Case kCases[] = {
      {0, "<br><img src=\"/files/trans.png\" width=100 height=8>"},
      {37,
       "<br><img src=\"/files/fill.png\" width=37 height=8>"
       "<img src=\"/files/trans.png\" width=63 height=8>"},
      {100, "<br><img src=\"/files/fill.png\" width=100 height=8>"},
      {140, "<br><img src=\"/files/fill.png\" width=100 height=8>"},  // damaged counts
      {-5, "<br><img src=\"/files/trans.png\" width=100 height=8>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.percent);
    std::string bar;
    ProgressBar(bar, *tracker, c.percent);
    EXPECT_EQ(bar, c.bar);
  }

  // The steps are 0 for red, 1 to 4 for yellow and 5 upwards for green.
  const std::pair<int64_t, std::string_view> kColours[] = {
      {0, "red"}, {1, "yellow"}, {4, "yellow"}, {5, "green"}, {500, "green"}};
  for (const auto& [count, colour] : kColours) EXPECT_EQ(CountColour(count), colour) << count;
}

TEST_F(Frame, NoSortPairsOrBarsWhenSwitchedOff) {
  Set("vorb_allow_sort", "0");
  Set("image_bar_fill", "/files/fill.png");
  // One empty image setting is enough to drop the bar, even at 50 percent with the fill image set.
  Set("image_bar_trans", "");
  auto tracker = MakeWebTracker();
  std::string body;
  SortLinkPair(body, *tracker, "/index.html?sort=", 1, 11);
  ProgressBar(body, *tracker, 50);
  EXPECT_EQ(body, "");
}

// RefusePage has to undo a page already begun: PageHead has set a status, a Content-Type and the
// opening markup by then.
TEST_F(Frame, RefusalHasNoHeaderAndNoBody) {
  HttpResponse response;
  PageHead(response, kStatsFrame.title);
  RefusePage(response, "403 Forbidden");
  EXPECT_EQ(response.status, "403 Forbidden");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
