/*
 * Checks how a request path leads to a page handler, a loaded text or icon, or a file on disk, and
 * which status, headers and body come back. One table of paths drives two tests, first with no
 * handlers plugged in and then with a recording handler in every page slot, so the same rows prove
 * both the refusal and the match. Other tests cover POST forms, the MIME and expiry helpers, and
 * requests below the file directory. Where a test needs settings, it makes them before it creates
 * the tracker.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "bencode/atom.h"
#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"

namespace {

using Routing = TrackerTest;

// In the order of Page.
constexpr const char* kPageNames[] = {"index",   "announce", "scrape", "stats",
                                      "torrent", "login",    "signup", "upload",
                                      "info",    "admin",    "users",  "comments"};
// The names are indexed by the Page value, so a page added without a name stops the build. Only
// the count is checked; a wrong order shows up as failing routes.
static_assert(std::size(kPageNames) == static_cast<std::size_t>(Page::kCount));

// Path -> the page it must reach; nullptr where it must end as "404 Not Found".
struct RouteCase {
  const char* path;
  const char* page;
};
// Matching is exact and case-sensitive, except for torrent downloads, which need both the
// "/torrents/" prefix and the ".torrent" suffix. "/torrents/abc" lacks the suffix and
// "/torrents.torrent" lacks the slash, so both end as not found, while a subdirectory in between
// is accepted.
const RouteCase kRoutes[] = {
    {"/", "index"},
    {"/index.html", "index"},
    {"/index.htm", nullptr},
    {"/announce", "announce"},
    {"/announce/", nullptr},
    {"/Announce", nullptr},
    {"/scrape", "scrape"},
    {"/stats.html", "stats"},
    {"/torrent.html", "torrent"},
    {"/torrents/abc.torrent", "torrent"},
    {"/torrents/sub/abc.torrent", "torrent"},
    {"/torrents/abc", nullptr},
    {"/torrents/", nullptr},
    {"/torrents.torrent", nullptr},
    {"/login.html", "login"},
    {"/signup.html", "signup"},
    {"/upload.html", "upload"},
    {"/info.html", "info"},
    {"/admin.html", "admin"},
    {"/users.html", "users"},
    {"/comments.html", "comments"},
    {"/robots.txt", nullptr},   // no robots text
    {"/favicon.ico", nullptr},  // no favicon data
    {"", nullptr},
    {"/nothing", nullptr},
};

TEST_F(Routing, PagesWithoutAHandlerAnswerNotFound) {
  auto tracker = MakeTracker();
  // The tracker plugs in its own two answers; unplugged, they are pages like any other.
  tracker->SetPage(Page::kAnnounce, nullptr);
  tracker->SetPage(Page::kScrape, nullptr);
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.path);
    const HttpResponse response = Get(*tracker, c.path);
    EXPECT_EQ(response.status, "404 Not Found");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
}

TEST_F(Routing, EveryPathReachesItsPageWithTheRequestAndUser) {
  auto tracker = MakeTracker();
  std::string seenPath;
  std::string seenLogin;
  for (int i = 0; i < static_cast<int>(Page::kCount); ++i) {
    const Page page = static_cast<Page>(i);
    // The page is captured by value because the handler runs after this loop iteration has ended;
    // the two strings are captured by reference so that the test can read what the handler saw.
    tracker->SetPage(page, [&, page](CTracker&, const HttpRequest& request, HttpResponse& response,
                                     const UserInfo& user) {
      seenPath = request.path;
      seenLogin = user.login;
      // The page name travels back as the status, which tells the loop below which handler
      // answered.
      response.status = kPageNames[static_cast<std::size_t>(page)];
    });
  }
  UserInfo user;
  user.login = "bob";
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(c.path);
    // Reset for each row, so a path left by the previous row cannot pass for this one. The dash
    // equals no path in the table and so also proves that no handler ran.
    seenPath = "-";
    const HttpResponse response = Get(*tracker, c.path, user);
    if (c.page) {
      EXPECT_EQ(response.status, c.page);
      EXPECT_EQ(seenPath, c.path);
      EXPECT_EQ(seenLogin, "bob");
    } else {
      EXPECT_EQ(response.status, "404 Not Found");
      EXPECT_EQ(seenPath, "-");
    }
  }
}

TEST_F(Routing, RobotsAndFaviconOnceLoaded) {
  Write("robots.txt", "User-agent: *\nDisallow: /\n");
  // The length is given because the data starts with a NUL; built from the bare literal, the
  // string would be empty.
  const std::string icon("\0\1\xff\0", 4);
  Write("favicon.ico", icon);
  ConfigSetString("vorb_robots_txt", "robots.txt");
  ConfigSetString("favicon", "favicon.ico");
  auto tracker = MakeTracker();
  // One pass of the periodic work runs before the first request, since both answers depend on the
  // files having been loaded.
  tracker->Update();

  const HttpResponse robots = Get(*tracker, "/robots.txt");
  EXPECT_EQ(robots.status, "200 OK");
  EXPECT_EQ(robots.headers, (HttpResponse::Headers{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(robots.body, "User-agent: *\nDisallow: /\n");
  EXPECT_TRUE(robots.compress);

  const HttpResponse favicon = Get(*tracker, "/favicon.ico");
  EXPECT_EQ(favicon.status, "200 OK");
  EXPECT_EQ(favicon.headers, (HttpResponse::Headers{{"Content-Type", "image/x-icon"}}));
  EXPECT_EQ(favicon.body, icon);
}

TEST_F(Routing, PostNeedsAFormAndGoesOnlyToTheUpload) {
  auto tracker = MakeTracker();
  const CAtomList form;
  const CAtom* seenForm = nullptr;
  // Returns only the status; a null body stands for a request without a usable form.
  auto post = [&](const std::string& path, const CAtom* body) {
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    HttpResponse response;
    tracker->HandlePost(request, response, body, UserInfo{});
    return response.status;
  };
  EXPECT_EQ(post("/upload.html", nullptr), "500 Server Error");
  // The form is checked before the path: without one this path gives 500, while with a form it
  // gives 404 further down.
  EXPECT_EQ(post("/announce", nullptr), "500 Server Error");
  EXPECT_EQ(post("/upload.html", &form), "404 Not Found");  // upload not plugged in
  tracker->SetUploadPost(
      [&](CTracker&, const HttpRequest&, HttpResponse& response, const CAtom& f, const UserInfo&) {
        seenForm = &f;
        response.status = "200 OK";
      });
  EXPECT_EQ(post("/announce", &form), "404 Not Found");
  EXPECT_EQ(post("/index.html", &form), "404 Not Found");
  // Still null although the upload handler is now plugged in, so neither of the two refused posts
  // reached it.
  EXPECT_EQ(seenForm, nullptr);
  EXPECT_EQ(post("/upload.html", &form), "200 OK");
  // Compares addresses: the handler must get the caller's own form, not a copy.
  EXPECT_EQ(seenForm, &form);
}

// The last rows fix the limits of the lookup: the dot is required, case counts, and an unknown
// extension gives an empty string instead of a default type.
TEST(MimeType, EveryRowByteForByte) {
  const std::pair<const char*, const char*> kRows[] = {
      {".hqx", "application/mac-binhex40"},
      {".exe", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".gtar", "application/x-gtar"},
      {".gz", "application/x-gzip"},
      {".js", "application/x-javascript"},
      {".swf", "application/x-shockwave-flash"},
      {".sit", "application/x-stuffit"},
      {".tar", "application/x-tar"},
      {".zip", "application/zip"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".png", "image/png"},
      {".tiff", "image/tiff"},
      {".tif", "image/tiff"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".txt", "text/plain"},
      {".rtf", "text/rtf"},
      {".xml", "application/xml"},
      {".rss", "application/rss+xml"},
      {".torrent", "application/x-bittorrent"},
      {".TXT", ""},
      {"txt", ""},
      {".", ""},
      {"", ""},
      {".mp3", ""},
  };
  for (const auto& [extension, type] : kRows) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(MimeType(extension), type);
  }
}

// The day of the month is padded with a space to two columns, so the 5th is written "Mar  5" with
// two spaces and the 14th "Nov 14" with one. The last case is the leap day of 2000.
TEST(ExpiresText, AsctimeLayoutInUtc) {
  const std::pair<int64_t, const char*> kCases[] = {
      {0, "Thu Jan  1 00:00:00 1970 GMT"},
      {1709647629, "Tue Mar  5 14:07:09 2024 GMT"},
      {1700000000, "Tue Nov 14 22:13:20 2023 GMT"},
      {951782400, "Tue Feb 29 00:00:00 2000 GMT"},
  };
  for (const auto& [seconds, text] : kCases) EXPECT_EQ(ExpiresText(seconds), text);
}

class FileServing : public TrackerTest {
 protected:
  // Builds the served tree in pub and puts secret.txt right beside it, so a single step up from
  // pub would reach it.
  void SetUp() override {
    TrackerTest::SetUp();
    std::filesystem::create_directories("pub/sub");
    Write("pub/sub/a.txt", "hello");
    Write("pub/noext", "plain");
    Write("pub/pic.JPG", "jpg");
    Write("pub/x.torrent", "d4:infodee");
    Write("pub/bin.gif", std::string("G\0F", 3));
    Write("secret.txt", "do not serve");
    // Opening a FIFO for reading normally blocks until a writer appears, so a server that opened
    // it like a plain file would hang here.
    ASSERT_EQ(::mkfifo("pub/pipe.txt", 0600), 0);
  }
};

TEST_F(FileServing, ServesBelowTheFileDirectoryOnly) {
  ConfigSetString("vorb_file_dir", "pub");
  // The setting counts minutes: 180 becomes 180 * 60 = 10800 seconds in the expiry check below.
  ConfigSetInt("vorb_file_expires", 180);
  auto tracker = MakeTracker();
  struct Case {
    const char* path;
    const char* status;
    // An empty string differs from nullptr: the file is served with a Content-Type header whose
    // value is empty.
    const char* type;  // nullptr: no headers at all
    std::string body;
  };
  // Escapes are decoded before the path is judged, so "%2e%2e%2f" is refused just like "../". The
  // path "sub/.." is not refused but leads back to pub, a directory, and so ends as not found.
  const Case kCases[] = {
      {"/files/sub/a.txt", "200 OK", "text/plain", "hello"},
      {"/files/sub%2Fa.txt", "200 OK", "text/plain", "hello"},
      {"/files/sub/a.txt%4", "200 OK", "text/plain", "hello"},  // truncated escape: the prefix
      {"/files/noext", "200 OK", "", "plain"},
      {"/files/pic.JPG", "200 OK", "", "jpg"},
      {"/files/x.torrent", "200 OK", "application/x-bittorrent", "d4:infodee"},
      {"/files/bin.gif", "200 OK", "image/gif", std::string("G\0F", 3)},
      {"/files/../secret.txt", "403 Forbidden", nullptr, ""},
      {"/files/%2e%2e%2fsecret.txt", "403 Forbidden", nullptr, ""},
      {"/files/sub/..%2F..%2Fsecret.txt", "403 Forbidden", nullptr, ""},
      {"/files/..\\secret.txt", "403 Forbidden", nullptr, ""},
      {"/files/c:/secret.txt", "403 Forbidden", nullptr, ""},
      {"/files/c:\\secret.txt", "403 Forbidden", nullptr, ""},
      // A NUL would end the opened name at "sub/a.txt" while ".png" passed the checks.
      {"/files/sub/a.txt%00.png", "403 Forbidden", nullptr, ""},
      {"/files/sub/a.txt%00", "403 Forbidden", nullptr, ""},
      {"/files/missing.txt", "404 Not Found", nullptr, ""},
      {"/files/sub", "404 Not Found", nullptr, ""},  // a directory is no file
      {"/files/sub/..", "404 Not Found", nullptr, ""},
      {"/files/pipe.txt", "404 Not Found", nullptr, ""},  // must not wait for a writer
      {"/files/", "404 Not Found", nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // The clock may tick during the request, so the time is taken on both sides and an expiry
    // based on either one is accepted.
    const std::time_t before = std::time(nullptr);
    const HttpResponse response = Get(*tracker, c.path);
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(response.compress);
    if (!c.type) {
      EXPECT_TRUE(response.headers.empty());
      continue;
    }
    // Ends the test on a wrong header count, because the lookups below dereference their results
    // without checking them.
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers.find("Content-Type")->second, c.type);
    const std::string expires = response.headers.find("Expires")->second;
    EXPECT_TRUE(expires == ExpiresText(before + 180 * 60) ||
                expires == ExpiresText(after + 180 * 60))
        << expires;
  }
}

// The refusal comes before any look at the disk: "/files/" gives 404 when a directory is set, but
// 403 here, the same as a path to an existing file.
TEST_F(FileServing, WithoutAFileDirectoryEverythingIsForbidden) {
  auto tracker = MakeTracker();
  for (const char* path : {"/files/pub/sub/a.txt", "/files/secret.txt", "/files/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(*tracker, path).status, "403 Forbidden");
  }
}

}  // namespace
