// The login page: the challenge, the cookies and what they carry, logging out, and the list and
// deletion of one's own torrents.
#include "web/login.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "http/request_parser.h"
#include "http/response.h"
#include "util/file.h"
#include "web_fixture.h"

namespace {

class Login : public WebTest {
 protected:
  // The digest is 16 raw bytes, not hex. The first ten are ones that would break a cookie or a
  // header line if they were written unescaped. The length is given because the literal starts
  // with a zero byte, where a plain conversion to a string would stop.
  static UserInfo Bob(uint32_t access = ACCESS_VIEW) {
    UserInfo user = User(access, "bob");
    user.md5 = std::string("\x00\x01;\"+ %\xff\r\n", 10) + "abcdef";
    user.created = "2005 03/14 09:26:53";
    return user;
  }

  // The headers may hold one name several times, and equal names keep the order in which they were
  // added. Callers rely on that: the login cookie comes first, the digest second.
  static std::vector<std::string> Cookies(const HttpResponse& response) {
    std::vector<std::string> cookies;
    const auto [first, last] = response.headers.equal_range("Set-Cookie");
    for (auto it = first; it != last; ++it) cookies.push_back(it->second);
    return cookies;
  }

  // The allowed table, one tagged torrent per (hash byte, uploader, name), and its file in the
  // allowed directory.
  static void AddUploaded(CTracker& tracker, char c, const std::string& uploader,
                          const std::string& name) {
    // The file name comes from the hash byte, so 'b' gives b.torrent. The "torrents" directory
    // must exist before the first call, because the write fails without it. The tag's title is
    // left empty so that the list takes the name from the allowed table.
    const std::string file = std::string(1, c) + ".torrent";
    AddAllowed(tracker, Hash(c), file, name, "2026-01-01 00:00:00", 1, 1);
    tracker.AddTag(Hash(c), "", "", uploader, "");
    ASSERT_TRUE(FileWrite("torrents/" + file, "d4:infodee"));
  }

  const std::string kHead = "<html>\n<head>\n<title>VORB Login</title>\n</head>\n<body>\n";
  const std::string kTail = "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n";
  const std::string kBobOpening =
      kHead +
      "<h3>VORB Login - bob</h3>\n"
      "<p>You signed up on 2005 03/14 09:26:53.</p>\n"
      "<p><a href=\"/login.html?logout=1\">Logout</a> | <a href=\"/index.html\">Return to "
      "Tracker</a></p>\n";
};

// The name decides, not the rights: even ACCESS_ALL without a login is answered with 401. The
// whole set of headers is compared, so a cookie slipping into the challenge would fail the test.
TEST_F(Login, AGuestGetsTheBasicChallengeUncompressed) {
  Set("vorb_realm", "My Tracker");
  auto tracker = MakeWebTracker();
  // With no users every request has every bit, yet no login: still the challenge.
  for (const UserInfo& user : {User(ACCESS_ALL), User(ACCESS_VIEW)}) {
    const HttpResponse response = Page(*tracker, "/login.html", {}, user);
    EXPECT_EQ(response.status, "401 Unauthorized");
    EXPECT_EQ(response.headers,
              (HttpResponse::Headers{{"Content-Type", "text/plain"},
                                     {"WWW-Authenticate", "Basic realm=\"My Tracker\""}}));
    EXPECT_EQ(response.body, "401 Unauthorized");
    EXPECT_FALSE(response.compress);
  }
}

TEST(CookieExpiry, AMonthOnOrBackNormalised) {
  struct Case {
    const char* what;
    std::time_t now;
    bool logout;
    const char* expiry;
  };
  // The month is a calendar month, not a fixed number of days. 31 January becomes 31 February, and
  // as February 2027 has 28 days that is 3 March. Going back from 31 March lands on the same day,
  // and going back from January reaches December of the year before.
  const Case kCases[] = {
      {"plain", 1798124400, false, "Sun, 24-Jan-2027 15:00:00 GMT"},  // 2026-12-24 15:00 UTC
      {"logout", 1798124400, true, "Tue, 24-Nov-2026 15:00:00 GMT"},
      {"31 January", 1801386896, false, "Wed, 03-Mar-2027 09:14:56 GMT"},  // 2027-01-31
      {"31 March back", 1806484496, true, "Wed, 03-Mar-2027 09:14:56 GMT"},
      {"year back", 1767225600, true, "Mon, 01-Dec-2025 00:00:00 GMT"},  // 2026-01-01
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CookieExpiry(c.now, c.logout), c.expiry);
  }
}

// Every login name signup accepts comes back from the browser as it was, and none splits the
// answer: the cookie reader undoes the escape and drops the quotes.
TEST(LoginCookies, RoundTripThroughTheCookieReader) {
  // The names include separators, escape characters and quotes that the reader must not take for
  // its own. The one with a zero byte needs its length of 8, or it would end after "nul".
  const std::string kNames[] = {
      "bob",        "Bob Smith",   "a\r\nSet-Cookie: x=1",      "quo\"te",
      "semi;colon", "plus+and%25", std::string("nul\0byte", 8), "ünï",
      "=",          "\"\"",
  };
  // A length of 16 keeps the zero byte at the front and ends just before the literal's last
  // letter.
  const std::string md5("\x00\xff;\"\r\n+ %=abcdefg", 16);
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string login = LoginCookie(name, "Sun, 24-Jan-2027 15:00:00 GMT");
    const std::string digest = Md5Cookie(md5, "Sun, 24-Jan-2027 15:00:00 GMT");
    // The suffix begins with the closing quote, so removing it leaves exactly the escaped value
    // behind the opening one.
    const std::string suffix = "\"; expires=Sun, 24-Jan-2027 15:00:00 GMT; path=/; HttpOnly";
    for (const std::string& cookie : {login, digest}) {
      // Between the opening quote and the attributes nothing may end the value, the cookie, the
      // header line or the header block.
      ASSERT_TRUE(cookie.ends_with(suffix)) << cookie;
      // For login="bob" the mark is found at 5, so the value starts at 7. The rest of the sum
      // takes off what stands before and after it.
      const std::size_t open = cookie.find("=\"") + 2;
      const std::string value = cookie.substr(open, cookie.size() - suffix.size() - open);
      // The length is spelled out because the last of the eight characters is a zero byte. A space
      // may not appear either, as the escape writes it as a plus sign.
      EXPECT_EQ(value.find_first_of(std::string(";\"\\ ,\r\n\0", 8)), std::string::npos) << value;
    }
    // As the browser sends them back: name=value pairs, the attributes dropped.
    HttpRequest request;
    // Cutting at the first semicolon is right because the loop above has shown that the value
    // holds none. A line break left in a cookie would end the header early here and spoil the
    // request.
    const std::string head =
        "GET /index.html HTTP/1.1\r\nCookie: " + login.substr(0, login.find(';')) + "; " +
        digest.substr(0, digest.find(';')) + "\r\n\r\n";
    ASSERT_EQ(ParseRequest(head, request).status, RequestStatus::kComplete);
    const Credentials credentials = ReadCredentials(request, "VORB");
    EXPECT_EQ(credentials.login, name);
    EXPECT_EQ(credentials.digest, md5);
  }
  EXPECT_EQ(LoginCookie("bob", "E"), "login=\"bob\"; expires=E; path=/; HttpOnly");
}

TEST_F(Login, LoggedInPageByteForByte) {
  auto tracker = MakeWebTracker();
  // With every right set, both optional paragraphs appear. The byte-for-byte comparison also fixes
  // their order, upload before administration.
  const HttpResponse response = Page(*tracker, "/login.html", {}, Bob(ACCESS_ALL));
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.count("Set-Cookie"), 2u);
  EXPECT_EQ(response.headers.find("Pragma")->second, "No-Cache");
  EXPECT_EQ(response.headers.find("Content-Type")->second, "text/html; charset=iso-8859-1");
  const std::vector<std::string> cookies = Cookies(response);
  ASSERT_EQ(cookies.size(), 2u);
  const std::string expiry = CookieExpiry(std::time(nullptr), false);
  EXPECT_EQ(cookies[0], "login=\"bob\"; expires=" + expiry + "; path=/; HttpOnly");
  // Shows the escape on the digest: the space turns into a plus sign, the real plus into %2B,
  // other special bytes into percent codes, and the letters stay.
  EXPECT_EQ(cookies[1],
            "md5=\"%00%01%3B%22%2B+%25%FF%0D%0Aabcdef\"; expires=" + expiry + "; path=/; HttpOnly");
  EXPECT_EQ(Masked(response.body),
            kBobOpening +
                "<p class=\"uploadlink\"><a href=\"/upload.html\">Upload a New Torrent</a></p>\n"
                "<p class=\"adminlinks\"><a href=\"/users.html\">User Configuration</a> | \n"
                "<a href=\"/admin.html\">Admin Panel</a></p>\n" +
                kTail);

  // Each link needs its own bit.
  EXPECT_EQ(Masked(Page(*tracker, "/login.html", {}, Bob(ACCESS_VIEW)).body), kBobOpening + kTail);
  // ACCESS_ADMIN alone brings the administration links without the upload link, so the one right
  // does not include the other.
  const std::string admin = Page(*tracker, "/login.html", {}, Bob(ACCESS_ADMIN)).body;
  EXPECT_EQ(admin.find("uploadlink"), std::string::npos);
  EXPECT_NE(admin.find("adminlinks"), std::string::npos);
}

// Logging out wins over everything else in the request. The empty "del" would otherwise give an
// error paragraph, and the torrent uploaded by bob would otherwise be listed.
TEST_F(Login, LogoutExpiresTheCookiesAndListsNothing) {
  auto tracker = MakeWebTracker();
  std::filesystem::create_directory("torrents");
  AddUploaded(*tracker, 'a', "bob", "mine");
  const HttpResponse response =
      Page(*tracker, "/login.html", {{"logout", "1"}, {"del", ""}}, Bob(ACCESS_ALL));
  const std::string expiry = CookieExpiry(std::time(nullptr), true);
  // The cookies keep their names, values and path and differ from a login just in the expiry, a
  // month in the past, which makes the browser drop them.
  EXPECT_EQ(Cookies(response),
            (std::vector<std::string>{
                "login=\"bob\"; expires=" + expiry + "; path=/; HttpOnly",
                "md5=\"" + UrlEscape(Bob().md5) + "\"; expires=" + expiry + "; path=/; HttpOnly"}));
  EXPECT_EQ(Masked(response.body),
            kHead +
                "<h3>VORB Login - bob</h3>\n"
                "<p>Logging out... You may need to close your browser window to completely "
                "logout.</p>\n"
                "<p><a href=\"/index.html\">Return to Tracker</a></p>\n" +
                kTail);
}

// The list is drawn from the tags, not from the allowed table: a torrent tagged for bob appears
// even without an entry there, with its hash in place of a name. It follows hash order, so 'a'
// comes first although it was added last, and the torrent tagged for alice is left out.
TEST_F(Login, OwnTorrentsListedEscapedWithDeleteLinks) {
  auto tracker = MakeWebTracker();
  std::filesystem::create_directory("torrents");
  AddUploaded(*tracker, 'b', "bob", "<script>x</script> & \"more\"");
  AddUploaded(*tracker, 'c', "alice", "theirs");
  tracker->AddTag(Hash('a'), "", "", "bob", "");  // tagged, not in the allowed table
  const std::string list =
      "<p>Your Torrents</p>\n<ul>\n"
      "<li><a href=\"/stats.html?info_hash=" +
      HashToHex(Hash('a')) + "\">" + HashToHex(Hash('a')) +
      "</a> [<a href=\"/login.html?del=" + HashToHex(Hash('a')) +
      "\">DELETE</a>]</li>\n"
      "<li><a href=\"/stats.html?info_hash=" +
      HashToHex(Hash('b')) +
      "\">&lt;script&gt;x&lt;/script&gt; &amp; &quot;more&quot;</a> [<a "
      "href=\"/login.html?del=" +
      HashToHex(Hash('b')) + "\">DELETE</a>]</li>\n</ul>\n";
  EXPECT_EQ(Masked(Page(*tracker, "/login.html", {}, Bob()).body), kBobOpening + list + kTail);
}

// With the setting off the DELETE links disappear, and a confirmed "del" typed in by hand gets the
// ordinary list and no message.
TEST_F(Login, WithOwnDeletionOffDelIsIgnored) {
  Set("vorb_delete_own_torrents", "0");
  std::filesystem::create_directory("torrents");
  auto noDelete = MakeWebTracker();
  AddUploaded(*noDelete, 'b', "bob", "mine");
  const std::string page = Masked(
      Page(*noDelete, "/login.html", {{"del", HashToHex(Hash('b'))}, {"ok", "1"}}, Bob()).body);
  EXPECT_EQ(page, kBobOpening + "<p>Your Torrents</p>\n<ul>\n<li><a href=\"/stats.html?info_hash=" +
                      HashToHex(Hash('b')) + "\">mine</a></li>\n</ul>\n" + kTail);
  EXPECT_TRUE(Exists("torrents/b.torrent"));
}

TEST_F(Login, DeletionAsksChecksTheUploaderAndRemoves) {
  Set("allowed_dir", "torrents");
  std::filesystem::create_directory("torrents");
  auto tracker = MakeWebTracker();
  AddUploaded(*tracker, 'b', "bob", "mine");
  AddUploaded(*tracker, 'c', "alice", "theirs");
  const std::string b = HashToHex(Hash('b'));
  const std::string c = HashToHex(Hash('c'));
  // The right length with wrong characters, so the refusal rests on the characters. The value is
  // shown back and must be escaped.
  const std::string markup = "<b>" + std::string(37, 'a');  // 40 characters, not hex
  const std::string back =
      " Click <a href=\"/login.html\">here</a> to return to the login page.</p>\n";

  struct Case {
    const char* what;
    WebTest::Params params;
    std::string paragraph;
  };
  // An empty "del" still counts as a request and is refused as malformed. A valid hash without
  // "ok" gets the question. With "ok" the uploader in the tag decides, and a torrent with no tag
  // is treated like someone else's.
  const Case kCases[] = {
      {"empty", {{"del", ""}}, "<p>Unable to delete torrent . The info hash is invalid." + back},
      {"markup",
       {{"del", markup}, {"ok", "1"}},
       "<p>Unable to delete torrent &lt;b&gt;" + std::string(37, 'a') +
           ". The info hash is invalid." + back},
      {"unconfirmed",
       {{"del", b}},
       "<p>Are you sure you want to delete the torrent " + b +
           "?</p>\n<p><a href=\"/login.html?del=" + b + "&ok=1\">OK</a></p>\n"},
      {"someone else's",
       {{"del", c}, {"ok", "1"}},
       "<p>Unable to delete torrent " + c + ". You didn't upload that torrent." + back},
      {"untagged",
       {{"del", HashToHex(Hash('d'))}, {"ok", "1"}},
       "<p>Unable to delete torrent " + HashToHex(Hash('d')) + ". You didn't upload that torrent." +
           back},
  };
  // None of these requests may change anything, which is why they can share one tracker and the
  // files are checked once after the loop.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Masked(Page(*tracker, "/login.html", k.params, Bob()).body),
              kBobOpening + k.paragraph + kTail);
  }
  EXPECT_TRUE(Exists("torrents/b.torrent"));
  EXPECT_TRUE(Exists("torrents/c.torrent"));

  EXPECT_EQ(Masked(Page(*tracker, "/login.html", {{"del", b}, {"ok", "1"}}, Bob()).body),
            kBobOpening + "<p>Deleted torrent " + b + "." + back + kTail);
  // The deletion reaches the file, the allowed entry and the tag. Alice's torrent stays untouched
  // in all of them.
  EXPECT_FALSE(Exists("torrents/b.torrent"));
  EXPECT_EQ(tracker->m_allowed->GetItem(Hash('b')), nullptr);
  EXPECT_EQ(tracker->m_tags->GetItem(Hash('b')), nullptr);
  // The tags file is written anew with the remaining entry: the raw 20-byte hash as key, then a
  // dictionary with the empty category and the uploader. The empty title and info link are not
  // written.
  EXPECT_EQ(Read("tags.vorb"), "d20:" + Hash('c') + "d3:tag0:8:uploader5:aliceee");
  EXPECT_TRUE(Exists("torrents/c.torrent"));
}

// The ownership check would pass here, as the tag names bob, but there is no allowed table to
// delete from. The answer is the ordinary list, DELETE link included, and the tag has to stay.
TEST_F(Login, WithoutAnAllowedTableNothingIsDeleted) {
  auto tracker = MakeWebTracker();
  ASSERT_EQ(tracker->m_allowed, nullptr);
  tracker->AddTag(Hash('b'), "", "", "bob", "");
  const std::string b = HashToHex(Hash('b'));
  EXPECT_EQ(Masked(Page(*tracker, "/login.html", {{"del", b}, {"ok", "1"}}, Bob()).body),
            kBobOpening + "<p>Your Torrents</p>\n<ul>\n<li><a href=\"/stats.html?info_hash=" + b +
                "\">" + b + "</a> [<a href=\"/login.html?del=" + b +
                "\">DELETE</a>]</li>\n</ul>\n" + kTail);
  EXPECT_NE(tracker->m_tags->GetItem(Hash('b')), nullptr);
}

}  // namespace
