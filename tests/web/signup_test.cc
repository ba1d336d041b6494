// The signup page: the form, the denial, every check in its order, and the account it makes.
#include "web/signup.h"

#include <gtest/gtest.h>

#include "tracker/users.h"
#include "web_fixture.h"

namespace {

// This closes the paragraph that each refusal text opens, so the refusals below carry no closing
// tag of their own. It must stay above them: constants in one source file are initialised from top
// to bottom, and the others copy its value while they are being built.
const std::string kBack =
    " Click <a href=\"/signup.html\">here</a> to return to the signup page.</p>\n";
const std::string kFields = "<p>Unable to signup. You must fill in all the fields." + kBack;
const std::string kName =
    "<p>Unable to signup. Your name must be less than 32 characters long and it must not start "
    "or end with spaces." +
    kBack;
const std::string kEmail = "<p>Unable to signup. Your e-mail address is invalid." + kBack;
const std::string kPasswords = "<p>Unable to signup. The passwords did not match." + kBack;
const std::string kThanks =
    "<p>Thanks! You've successfully signed up! Click <a href=\"/login.html\">here</a> to "
    "login.</p>\n";

// Everything a visitor without a login name gets above the page's own content. Whole-body
// expectations are put together as this opening, then the form or a message, then kTail.
const std::string kGuestOpening =
    "<html>\n<head>\n<title>VORB Signup</title>\n</head>\n<body>\n"
    "<p><a href=\"/index.html\">Return to Tracker</a></p>\n"
    "<p class=\"login1_signup\">You are not logged in. Click <a href=\"/login.html\">here</a> to "
    "login.</p>\n"
    "<h3>VORB Signup</h3>\n";
const std::string kTail = "</body>\n</html>\n";

class Signup : public WebTest {
 protected:
  // Sends all four fields in one request, as a visitor who holds only the signup bit. An empty
  // argument still goes out as a field that is present but empty.
  static HttpResponse Attempt(CTracker& tracker, const std::string& login,
                              const std::string& password, const std::string& verify,
                              const std::string& email) {
    return Page(tracker, "/signup.html",
                {{"us_login", login},
                 {"us_password", password},
                 {"us_password_verify", verify},
                 {"us_email", email}},
                User(ACCESS_SIGNUP));
  }
};

// Calls the check directly, without a page around it. Several rows break two rules at once, and
// the message that comes back shows which check runs first.
TEST_F(Signup, ChecksInTheirOrder) {
  auto tracker = MakeWebTracker();
  tracker->AddUser("taken", "pw", 79, "t@x.org");
  // Length boundary: these 32 characters are accepted, while n32 + "n", at 33, is refused.
  const std::string n32(32, 'n');
  // An empty refusal means that the fields are accepted.
  struct Case {
    SignupFields fields;
    std::string refusal;
  };
  // The rows follow the order of the checks. A missing verify password counts as an unfilled
  // field, not as a mismatch. The address needs both an "@" and a ".", in no particular order:
  // "a@bc" and "ab.c" each lack one, while ".@" passes. Inner spaces, line breaks, quotes and
  // markup are allowed in a name; a colon or an outer space is not.
  const Case kCases[] = {
      {{"", "pw", "pw", "a@b.c"}, kFields},
      {{"bob", "", "", "a@b.c"}, kFields},
      {{"bob", "pw", "", "a@b.c"}, kFields},
      {{"bob", "pw", "pw", ""}, kFields},
      {{" bob", "pw", "pw", "a@b.c"}, kName},
      {{"bob ", "pw", "pw", "a@b.c"}, kName},
      {{" ", "pw", "pw", "a@b.c"}, kName},
      {{n32 + "n", "pw", "pw", "a@b.c"}, kName},
      {{"bob:x", "pw", "pw", "a@b.c"}, kName},  // could never log in: Basic splits at ":"
      {{":", "pw", "pw", "nope"}, kName},       // the name is judged before the address
      {{"bob", "pw", "pw", "a@bc"}, kEmail},
      {{"bob", "pw", "pw", "ab.c"}, kEmail},
      {{"taken", "pw", "px", "a@b.c"}, kPasswords},  // before the name is looked up
      {{"taken", "pw", "pw", "a@b.c"},
       "<p>Unable to signup. The user \"taken\" already exists." + kBack},
      {{n32, "pw", "pw", "a@b.c"}, ""},
      {{"b o b", "pw", "pw", ".@"}, ""},
      {{"Taken", "pw", "pw", "a@b.c"}, ""},  // names are case-sensitive
      {{"a\r\nb\"c;d<e>", "pw", "pw", "a@b.c"}, ""},
  };
  for (const Case& c : kCases) {
    // The trace names the row in a failure message, since every row fails at the same source line.
    SCOPED_TRACE(c.fields.login + "|" + c.fields.password + "|" + c.fields.verify + "|" +
                 c.fields.email);
    EXPECT_EQ(SignupRefusal(*tracker, c.fields), c.refusal);
  }
}

// The name is stored and looked up in its raw form, and escaped only when it is written into the
// message. The quotes around the name belong to the message and stay literal.
TEST_F(Signup, AnExistingNameIsEscapedInTheRefusal) {
  auto tracker = MakeWebTracker();
  tracker->AddUser("<b>\"x\"", "pw", 79, "t@x.org");
  EXPECT_EQ(SignupRefusal(*tracker, {"<b>\"x\"", "pw", "pw", "a@b.c"}),
            "<p>Unable to signup. The user \"&lt;b&gt;&quot;x&quot;\" already exists." + kBack);
}

// Here us_email is absent rather than empty. The answer is then the plain form without a refusal,
// and no account is made, even though the other three fields are valid.
TEST_F(Signup, FormUntilAllFourFieldsAreSent) {
  // The limit shows up twice in the expected form: in the text of the first rule and as the
  // maxlength of the login field.
  Set("vorb_name_length", "20");
  auto tracker = MakeWebTracker();
  const std::string form =
      "<form method=\"get\" action=\"/signup.html\">\n"
      "<p><strong>Signup</strong></p>\n"
      "<ul>\n"
      "<li>Names must be less than 20 characters long</li>\n"
      "<li>Names are case sensitive</li>\n"
      "<li>No HTML</li>\n"
      "</ul>\n"
      "<input name=\"us_login\" type=text size=24 maxlength=20> Login<br><br>\n"
      "<input name=\"us_password\" type=password size=20> Password<br>\n"
      "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n"
      "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n"
      "<input type=submit value=\"Signup\">\n"
      "</form>\n";
  const HttpResponse response =
      Page(*tracker, "/signup.html",
           {{"us_login", "bob"}, {"us_password", "pw"}, {"us_password_verify", "pw"}},
           User(ACCESS_SIGNUP));
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.find("Content-Type")->second, "text/html; charset=iso-8859-1");
  EXPECT_EQ(response.body, kGuestOpening + form + kTail);
  EXPECT_TRUE(tracker->m_users->IsEmpty());

  // A logged-in visitor sees the other login line; without the signup bit only the denial.
  EXPECT_EQ(Page(*tracker, "/signup.html", {}, User(ACCESS_VIEW, "<al>")).body,
            "<html>\n<head>\n<title>VORB Signup</title>\n</head>\n<body>\n"
            "<p><a href=\"/index.html\">Return to Tracker</a></p>\n"
            "<p class=\"login2_signup\">You are logged in as <span "
            "class=\"username\">&lt;al&gt;</span>. Click <a href=\"/login.html?logout=1\">here</a> "
            "to logout.</p>\n"
            "<h3>VORB Signup</h3>\n"
            "<p class=\"denied\">You are not authorized to view this page.</p>\n" +
                kTail);
}

// Follows one signup through the page, the user table and the saved file. The mismatched attempt
// comes first, while the table is still empty and no file exists, so any trace it left would show.
TEST_F(Signup, ASignupMakesAMemberAndSavesTheFile) {
  Set("vorb_member_access", "15");
  auto tracker = MakeWebTracker();
  // A refusal leaves the table (and the file) as they were.
  EXPECT_EQ(Attempt(*tracker, "bob", "pw", "px", "b@x.org").body,
            kGuestOpening + kPasswords + kTail);
  EXPECT_TRUE(tracker->m_users->IsEmpty());
  EXPECT_FALSE(Exists("users.vorb"));

  EXPECT_EQ(Attempt(*tracker, "bob", "pw", "pw", "b@x.org").body, kGuestOpening + kThanks + kTail);
  // Looking the account up with the digest of the same name and password proves that the stored
  // digest fits the login, besides fetching the record.
  const UserInfo bob = tracker->CheckUser("bob", PasswordDigest("bob", "pw"));
  EXPECT_EQ(bob.login, "bob");
  EXPECT_EQ(bob.access, 15u);
  EXPECT_EQ(bob.email, "b@x.org");
  const std::string file = Read("users.vorb");
  // The file is a bencoded dictionary from name to record, with the record's keys in sorted order.
  // The creation time changes with each run, so the expected text is split around its 19
  // characters and only their number is checked.
  const std::string head = "d3:bobd6:accessi15e7:created19:";
  // The digest is stored as 16 raw bytes, and the two final "e" close the record and the outer
  // dictionary.
  const std::string tail = "5:email7:b@x.org3:md516:" + PasswordDigest("bob", "pw") + "ee";
  EXPECT_EQ(file.substr(0, head.size()), head);
  // This has to stop the test on failure: with a file shorter than the head plus 19 characters,
  // the substr below would throw.
  ASSERT_EQ(file.size(), head.size() + 19 + tail.size());
  EXPECT_EQ(file.substr(head.size() + 19), tail);
  // The first account ends the guests' full access; it is no administrator.
  EXPECT_EQ(tracker->CheckUser("", "").access, 67u);
}

}  // namespace
