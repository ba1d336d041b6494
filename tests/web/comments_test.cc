// "/comments.html": display with masking, posting, cutting, moderation and the refusals, byte for
// byte, and the comments file after each change.
#include <gtest/gtest.h>

#include "web_fixture.h"

namespace {

// Checks the comments page from the request through to the stored file. Each test builds a
// tracker, sends requests with chosen access bits, and compares the HTML, or a telling part of it,
// with pieces assembled by the fixture's helpers. Posting, deleting and refusing are also checked
// against the comments file or the thread table in memory, so that an answer claiming a change has
// to agree with what was stored. Settings, and a prepared comments file where a test needs one,
// must be in place before the tracker is made.
class CommentsPage : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Set("vorb_charset", "utf-8");
    Set("vorb_style_sheet", "");
    // The generation time would differ from run to run and break the comparison of whole pages.
    Set("vorb_show_gen_time", "0");
    Set("vorb_allow_comments", "1");
    Set("vorb_comments_file", "comments.vorb");
    // A small limit keeps the cutting test short. The same 20 is written out in Head's script and
    // in Form's hint, so all of them must change together.
    Set("vorb_comment_length", "20");
  }

  // A tracker with an allowed table holding torrent 'a'.
  std::unique_ptr<CTracker> Tracker() {
    // The values are picked to show formatting: the name needs escaping, 1536 bytes read as 1.50
    // KB, and the newline in the file comment becomes a line break while its angle brackets are
    // escaped.
    auto tracker = MakeWebTracker();
    AddAllowed(*tracker, Hash('a'), "a.torrent", "<Name>", "2005-03-14 09:26:53", 1536, 2,
               "line1\nline<2>");
    return tracker;
  }

  static std::string Hex() { return HashToHex(Hash('a')); }

  // Adds torrent 'a' as info_hash to the given parameters. peer is the request's address, which is
  // what a posted comment records as its "ip".
  static HttpResponse Comments(CTracker& tracker, const UserInfo& user, Params extra = {},
                               const std::string& peer = "10.1.2.3") {
    HttpRequest request = Request("/comments.html", extra, peer);
    request.params.emplace("info_hash", Hex());
    return Serve(tracker, request, user);
  }

  // The page up to the heading's return link, as every answer of this page begins.
  static std::string Head(const std::string& loginLine) {
    return "<html>\n<head>\n<title>VORB Comments</title>\n</head>\n"
           "<script language=\"javascript\">\n"
           "function validate( theform ) {\n"
           "if( theform.comment.value == \"\" ) {\n"
           "\talert( \"You must fill in all the fields.\" );\n"
           "\treturn false; }\n"
           "if( theform.comment.value.length > 20 ) {\n"
           "\talert( \"Your message is too long.\\nReduce your message to 20 characters.\\nIt is "
           "currently \" + theform.comment.value.length + \" characters long.\" );\n"
           "\treturn false; }\n"
           "else { return true; }\n"
           "}\n"
           "function checklength( theform ) {\n"
           "alert( \"Your message is \" + theform.comment.value.length + \" characters long.\" "
           ");\n"
           "}\n"
           "</script>\n"
           "<body>\n" +
           loginLine +
           "<h3>VORB Comments</h3>\n"
           "<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
  }
  // The login line for a user without a name. Access bits do not matter here: a guest holding many
  // rights still gets this line.
  static std::string GuestHead() {
    return Head(
        "<p class=\"login1_comments\">You are not logged in. Click <a "
        "href=\"/login.html\">here</a> to login.</p>\n");
  }
  static std::string Tail() { return "</body>\n</html>\n"; }

  static std::string FileInformation() {
    return "<p>File Information</p>\n<ul>\n"
           "<li><strong>Name:</strong> &lt;Name&gt;</li>\n"
           "<li><strong>Info Hash:</strong> " +
           Hex() +
           "</li>\n"
           "<li><strong>Added:</strong> 2005-03-14 09:26:53</li>\n"
           "<li><strong>Size:</strong> 1.50 KB</li>\n"
           "<li><strong>Files:</strong> 2</li>\n"
           "</ul>\n"
           "<p>File Comment</p>\n<table summary=\"file comment\">\n"
           "<tr><td class=\"com_body\"><code>line1<br>line&lt;2&gt;</code></td></tr>\n"
           "</table>\n";
  }

  // The form submits with GET, so a posted comment is an ordinary query parameter and the tests
  // can send it through Params.
  static std::string Form() {
    return "<p>Post A Comment</p>\n"
           "<form method=\"get\" action=\"/comments.html\" name=\"form\" onSubmit=\"return "
           "validate( this )\">\n"
           "<ul>\n<li>Comments must be less than 20 characters long</li>\n<li>No HTML</li>\n"
           "</ul>\n"
           "<input name=\"info_hash\" type=hidden value=\"" +
           Hex() +
           "\">\n"
           "<textarea name=\"comment\" rows=8 cols=64></textarea><br><br>\n"
           "<a href=\"javascript:checklength( document.form );\">[check message "
           "length]</a><br><br>\n"
           "<input type=submit value=\"Submit\">\n</form>\n";
  }

  static std::string Back() {
    return " Click <a href=\"/comments.html?info_hash=" + Hex() +
           "\">here</a> to return to the comments page.</p>\n";
  }

  // A thread as a comments file holds it: a guest's comment, an item that is no comment (still
  // numbered), a named comment.
  static std::string ThreadFile() {
    return "d20:" + Hash('a') +
           "ld7:comment6:a<b>\nc2:ip8:10.0.0.54:time24:Mon Mar 14 09:26:53 2005e"
           "i7e"
           "d7:comment2:hi2:ip9:10.0.0.664:name5:B&o\"b4:time24:Tue Mar 15 10:00:00 2005eee";
  }
};

// Each tracker meets one of the two reasons: noTable is made while comments are still on but has
// no allowed table, and off has the table but is made after comments are switched off. Full access
// does not help in either case.
TEST_F(CommentsPage, RefusedWithAnEmptyBodyWhenCommentsAreOffOrThereIsNoAllowedTable) {
  auto noTable = MakeWebTracker();
  ASSERT_EQ(noTable->m_allowed, nullptr);
  Set("vorb_allow_comments", "0");
  auto off = Tracker();
  for (CTracker* tracker : {noTable.get(), off.get()}) {
    const HttpResponse response = Comments(*tracker, User(ACCESS_ALL, "admin"), {{"comment", "x"}});
    EXPECT_EQ(response.status, "403 Forbidden");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body, "");
  }
  // Both requests carried a comment, so a missing file shows that neither was stored.
  EXPECT_FALSE(Exists("comments.vorb"));
}

TEST_F(CommentsPage, ReadersSeeMaskedAddressesAndModeratorsSeeThemWhole) {
  // Written before the tracker is made, so that the tracker has a stored thread to show.
  Write("comments.vorb", ThreadFile());
  auto tracker = Tracker();

  const HttpResponse reader = Comments(*tracker, User(ACCESS_VIEW | ACCESS_COMMENTS));
  EXPECT_EQ(reader.status, "200 OK");
  EXPECT_EQ(reader.headers.find("Content-Type")->second, "text/html; charset=utf-8");
  EXPECT_EQ(reader.body,
            GuestHead() + FileInformation() +
                "<p>Comments</p>\n<table summary=\"comments\">\n"
                "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment 1 posted by "
                "10.0.0.xxx on Mon Mar 14 09:26:53 2005</code></td></tr>\n"
                "<tr class=\"com_body\"><td class=\"com_body\"><code>a&lt;b&gt;<br>c</code></td>"
                "</tr>\n"
                "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment 3 posted by "
                "<strong>B&amp;o&quot;b</strong> (HIDDEN) on Tue Mar 15 10:00:00 2005</code></td>"
                "</tr>\n"
                "<tr class=\"com_body\"><td class=\"com_body\"><code>hi</code></td></tr>\n"
                "</table>\n" +
                Form() + Tail());

  // The number that follows is the comment's position in the stored list, counting the integer
  // item. The two visible comments therefore link to 1 and 3, the same numbers their headers show.
  const std::string del = "<a href=\"/comments.html?info_hash=" + Hex() + "&del=";
  // Edit access brings whole addresses and delete links but does not include posting, so the
  // refusal text stands where the form would be.
  const HttpResponse moderator = Comments(*tracker, User(ACCESS_VIEW | ACCESS_EDIT, "mod"));
  EXPECT_EQ(moderator.body,
            Head("<p class=\"login2_comments\">You are logged in as <span "
                 "class=\"username\">mod</span>. Click <a href=\"/login.html?logout=1\">here</a> "
                 "to logout.</p>\n") +
                FileInformation() + "<p>Comments [<a href=\"/comments.html?info_hash=" + Hex() +
                "&delall=1\">Delete All</a>]</p>\n<table summary=\"comments\">\n"
                "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment 1 posted by "
                "10.0.0.5 on Mon Mar 14 09:26:53 2005 [" +
                del +
                "1\">Delete</a>]</code></td></tr>\n"
                "<tr class=\"com_body\"><td class=\"com_body\"><code>a&lt;b&gt;<br>c</code></td>"
                "</tr>\n"
                "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment 3 posted by "
                "<strong>B&amp;o&quot;b</strong> (10.0.0.66) on Tue Mar 15 10:00:00 2005 [" +
                del +
                "3\">Delete</a>]</code></td></tr>\n"
                "<tr class=\"com_body\"><td class=\"com_body\"><code>hi</code></td></tr>\n"
                "</table>\n"
                "<p class=\"denied\">You are not authorized to post comments.</p>\n" +
                Tail());
}

// Viewing must not create a thread: random hashes would otherwise grow the table and its file.
TEST_F(CommentsPage, ViewingATorrentWithoutAThreadCreatesNone) {
  auto tracker = Tracker();
  const HttpResponse response = Comments(*tracker, User(ACCESS_VIEW | ACCESS_COMMENTS));
  EXPECT_EQ(response.body,
            GuestHead() + FileInformation() + "<p>No Comments Posted</p>\n" + Form() + Tail());
  // Torrent 'z' is not in the allowed table, so the file information is left out, yet the page
  // still answers with an empty thread rather than an error.
  const HttpResponse unknown =
      Serve(*tracker, Request("/comments.html", {{"info_hash", HashToHex(Hash('z'))}}),
            User(ACCESS_VIEW));
  EXPECT_EQ(unknown.body, GuestHead() +
                              "<p>No Comments Posted</p>\n"
                              "<p class=\"denied\">You are not authorized to post comments.</p>\n" +
                              Tail());
  // Checked after both views, so it covers the listed and the unlisted torrent.
  EXPECT_TRUE(tracker->m_comments->IsEmpty());
  EXPECT_FALSE(Exists("comments.vorb"));
}

TEST_F(CommentsPage, MalformedHashesAndReadersWithoutViewGetTheFrameOnly) {
  auto tracker = Tracker();
  const std::string hex = Hex();
  // In order: 39 characters, 41 characters, 40 characters that are not all hex digits (25 of
  // script text plus the last 15 of the real hash), and none.
  for (const std::string& bad :
       {hex.substr(1), hex + "0", "<script>alert(1)</script>" + hex.substr(25), std::string()}) {
    SCOPED_TRACE(bad);
    // Guards the test data itself: only the script case may have the valid length of 40, so that
    // it is refused for its characters and not for its size.
    ASSERT_EQ(bad.size() == 40, bad.starts_with("<"));
    const HttpResponse response =
        Serve(*tracker, Request("/comments.html", {{"info_hash", bad}, {"comment", "x"}}),
              User(ACCESS_ALL));
    // The user has full access and sends a comment, so only the hash can be the reason that
    // neither a thread nor a message appears.
    EXPECT_EQ(response.body, GuestHead() + Tail());
  }
  // Posting access without view access is not enough: the page is refused, and the check below
  // shows that the comment was not stored either.
  const HttpResponse denied = Comments(*tracker, User(ACCESS_COMMENTS), {{"comment", "x"}});
  EXPECT_EQ(
      denied.body,
      GuestHead() + "<p class=\"denied\">You are not authorized to view this page.</p>\n" + Tail());
  EXPECT_TRUE(tracker->m_comments->IsEmpty());
}

TEST_F(CommentsPage, PostingCutsTheTextRefusesAnEmptyOneAndNeedsCommentsAccess) {
  auto tracker = Tracker();
  const uint32_t poster = ACCESS_VIEW | ACCESS_COMMENTS;
  const std::string posted =
      "<p>Your comment has been posted. DO NOT REFRESH THIS PAGE OR YOUR COMMENT WILL BE POSTED "
      "TWICE." +
      Back();

  // A guest may post; 30 bytes are cut to 20; the address is the request's.
  HttpResponse response =
      Comments(*tracker, User(poster), {{"comment", "0123456789abcdefghij0123456789"}});
  // After a post, the message takes the place of both the thread and the form; the file
  // information stays.
  EXPECT_EQ(response.body, GuestHead() + FileInformation() + posted + Tail());
  // A logged-in poster's comment carries the name; the same text again is posted again.
  response = Comments(*tracker, User(poster, "bob"), {{"comment", "hi"}}, "10.9.9.9");
  response = Comments(*tracker, User(poster, "bob"), {{"comment", "hi"}}, "10.9.9.9");

  // Read after three posts and compared again further down, to show that the refused and ignored
  // ones left the file untouched.
  const std::string file = Read("comments.vorb");
  const auto* thread = tracker->m_comments->GetItemAs<CAtomList>(Hash('a'));
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->GetValuePtr().size(), 3u);
  // Posts are stamped with the current time, which the test cannot know beforehand. It is taken
  // from the stored item so that the rest of the file can still be compared byte for byte.
  const auto time = [&](std::size_t i) {
    return thread->GetValuePtr()[i]->As<CAtomDicti>()->GetItem("time")->ToString();
  };
  EXPECT_EQ(file, "d20:" + Hash('a') + "ld7:comment20:0123456789abcdefghij2:ip8:10.1.2.34:time24:" +
                      time(0) + "ed7:comment2:hi2:ip8:10.9.9.94:name3:bob4:time24:" + time(1) +
                      "ed7:comment2:hi2:ip8:10.9.9.94:name3:bob4:time24:" + time(2) + "eee");

  // An empty text is refused and nothing stored.
  response = Comments(*tracker, User(poster), {{"comment", ""}});
  EXPECT_EQ(response.body, GuestHead() + FileInformation() + "<p>You must fill in all the fields." +
                               Back() + Tail());
  // Without comments access the parameter is ignored and the thread shown.
  response = Comments(*tracker, User(ACCESS_VIEW), {{"comment", "sneaky"}});
  // Number 3 is bob's second post, still the last one. A viewer without edit access sees his
  // address hidden.
  EXPECT_NE(response.body.find("Comment 3 posted by <strong>bob</strong> (HIDDEN)"),
            std::string::npos);
  EXPECT_EQ(Read("comments.vorb"), file);

  // A thread is made only for a well-formed hash that is posted to, listed torrent or not.
  response = Serve(
      *tracker, Request("/comments.html", {{"info_hash", HashToHex(Hash('z'))}, {"comment", "x"}}),
      User(poster));
  // There is no file information because 'z' is not in the allowed table, and the return link
  // carries the hash that was posted to, not that of torrent 'a'.
  EXPECT_EQ(response.body, GuestHead() +
                               "<p>Your comment has been posted. DO NOT REFRESH THIS PAGE OR "
                               "YOUR COMMENT WILL BE POSTED TWICE. Click <a "
                               "href=\"/comments.html?info_hash=" +
                               HashToHex(Hash('z')) +
                               "\">here</a> to return to the comments page.</p>\n" + Tail());
  EXPECT_NE(tracker->m_comments->GetItemAs<CAtomList>(Hash('z')), nullptr);
}

TEST_F(CommentsPage, ModeratorsDeleteOneCommentByItsNumberOrTheWholeThread) {
  Write("comments.vorb", ThreadFile());
  auto tracker = Tracker();
  const UserInfo moderator = User(ACCESS_VIEW | ACCESS_EDIT, "mod");
  struct Case {
    const char* del;
    bool deleted;
  };
  // The thread starts with three items and numbering starts at 1, so 0, -1 and 4 fall just outside
  // or below the range, and "abc" and the tag are not numbers. The one successful deletion comes
  // last because it shortens the list; placed earlier, it would change what the later numbers
  // refer to.
  const Case kCases[] = {{"0", false},  {"abc", false}, {"4", false},
                         {"-1", false}, {"<b>", false}, {"2", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.del);
    const std::string body = Comments(*tracker, moderator, {{"del", c.del}}).body;
    // The number is echoed in the answer, so the expected text escapes it; the tag case would
    // differ if the page printed it raw.
    const std::string message = c.deleted ? "<p>Deleted comment " + HtmlEscape(c.del) + "." + Back()
                                          : "<p>Unable to delete comment " + HtmlEscape(c.del) +
                                                ". The comment number is invalid." + Back();
    // The message follows the return link directly: unlike the answer to a post, a moderation
    // answer has no file information.
    EXPECT_TRUE(
        body.ends_with("<p><a href=\"/index.html\">Return to Tracker</a></p>\n" + message + Tail()))
        << body;
  }
  // Number 2 was the item that is no comment; the named comment is now number 2.
  EXPECT_EQ(Read("comments.vorb"),
            "d20:" + Hash('a') +
                "ld7:comment6:a<b>\nc2:ip8:10.0.0.54:time24:Mon Mar 14 09:26:53 2005e"
                "d7:comment2:hi2:ip9:10.0.0.664:name5:B&o\"b4:time24:Tue Mar 15 10:00:00 2005eee");

  // Without edit access "del" and "delall" are ignored.
  Comments(*tracker, User(ACCESS_VIEW | ACCESS_COMMENTS), {{"del", "1"}, {"delall", "1"}});
  // Two items remain after the single deletion above, so neither parameter took effect.
  EXPECT_EQ(tracker->m_comments->GetItemAs<CAtomList>(Hash('a'))->GetValuePtr().size(), 2u);

  // "delall" wins over "del".
  const std::string body = Comments(*tracker, moderator, {{"del", "1"}, {"delall", "1"}}).body;
  // The matched text begins with the end of the heading's return link, so a message about comment
  // 1 in between would make this fail.
  EXPECT_TRUE(body.ends_with("</p>\n<p>Deleted all comments." + Back() + Tail())) << body;
  // An empty bencoded dictionary: the torrent's key is gone as well, not just the items of its
  // list.
  EXPECT_EQ(Read("comments.vorb"), "de");
  // With no thread left, "del" is no moderation: the page is shown as usual.
  EXPECT_NE(Comments(*tracker, moderator, {{"del", "1"}}).body.find("<p>No Comments Posted</p>"),
            std::string::npos);
}

}  // namespace
