// "/users.html": create, edit and delete with their outcomes, the list with its sorts, search and
// paging, byte for byte, and the users file after each change.
#include "tracker/users.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "bencode/bencode.h"
#include "util/globals.h"
#include "web_fixture.h"

namespace {

// Requests to the users page run against a tracker that lives in the test process, and the answers
// are compared with HTML assembled here from small builders. A typical test writes an accounts
// file in bencoded form, builds a tracker from it, passes parameters and a ready-made user to the
// page, then checks the body, the stored file or a fresh login. The file comes first and the
// tracker second, because the tracker starts from what is on disk. Accounts and settings are the
// shared state, so steps within one test build on the changes made by the steps before them.
struct Account {
  std::string login;
  // A set of right bits in the numbering Boxes() uses: 79 is 64 + 8 + 4 + 2 + 1, so signup,
  // upload, comments, dl and view; 32 is admin alone.
  int64_t access;
  std::string email;
  // Free text as far as these tests go: a full date and time with the year first, a single letter
  // or nothing at all.
  std::string created;
};

// The builders return the expected HTML piece by piece, so a test joins a head, a middle part and
// Tail() and compares the whole body. A change of the page's frame is then followed in one place
// here.
class UsersPage : public WebTest {
 protected:
  // The base fixture is set up first. The keys only take effect when a test calls MakeWebTracker,
  // so a test may still add its own, as the paging test does.
  void SetUp() override {
    WebTest::SetUp();
    Set("vorb_charset", "utf-8");
    Set("vorb_style_sheet", "");
    // Head() expects this text in the title and in the heading.
    gstrRealm = "VORB";
  }

  // A users file holding the accounts, each with the digest of the password "pw".
  static void WriteUsers(const std::vector<Account>& accounts) {
    // The whole table is written in one go, replacing an earlier file. Records are keyed by login,
    // so two accounts with the same login would end up as one.
    CAtomDicti users;
    for (const Account& a : accounts) {
      auto record = std::make_unique<CAtomDicti>();
      record->SetItem("access", std::make_unique<CAtomLong>(a.access));
      record->SetItem("created", std::make_unique<CAtomString>(a.created));
      record->SetItem("email", std::make_unique<CAtomString>(a.email));
      // The digest is computed from the login as well as the password, so it has to be built with
      // the very login that is used as the key.
      record->SetItem("md5", std::make_unique<CAtomString>(PasswordDigest(a.login, "pw")));
      users.SetItem(a.login, std::move(record));
    }
    Write("users.vorb", Encode(&users));
  }

  // The user is handed over directly and need not be in the users file. The default "root" has the
  // admin bit and no other, which is enough for this page.
  static HttpResponse Users(CTracker& tracker, Params params,
                            const UserInfo& user = User(ACCESS_ADMIN, "root")) {
    return Page(tracker, "/users.html", params, user);
  }

  // The login line is the one part of the head that depends on the visitor; it stands between the
  // body tag and the heading.
  static std::string Head(const std::string& loginLine) {
    return "<html>\n<head>\n<title>VORB Users Info</title>\n</head>\n<body>\n" + loginLine +
           "<h3>VORB Users Info</h3>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
  }
  static std::string AdminHead() {
    return Head(
        "<p class=\"login2_upload\">You are logged in as <span class=\"username\">root</span>. "
        "Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n");
  }
  // Expected for a user with an empty login, whatever rights that user has: a guest with full
  // access gets this line too.
  static std::string GuestHead() {
    return Head(
        "<p class=\"login1_upload\">You are not logged in. Click <a "
        "href=\"/login.html\">here</a> to login.</p>\n");
  }
  static std::string Tail() { return "</body>\n</html>\n"; }
  // Begins with a blank and closes the paragraph, so it must follow an opened paragraph with its
  // sentence.
  static std::string Back() {
    return " Click <a href=\"/users.html\">here</a> to return to the users page.</p>\n";
  }

  // Bit i of checked ticks box i, so both arrays must stay in bit order. For 73 = 64 + 8 + 1 the
  // boxes 0, 3 and 6 are ticked: view, upload and signup.
  static std::string Boxes(uint32_t checked) {
    const char* kNames[] = {"view", "dl", "comments", "upload", "edit", "admin", "signup"};
    const char* kLabels[] = {"> View Access (Basic)<br>\n",      "> DL Access (Downloader)<br>\n",
                             "> Comments Access (Poster)<br>\n", "> Upload Access (Uploader)<br>\n",
                             "> Edit Access (Moderator)<br>\n",  "> Admin Access (Admin)<br>\n",
                             "> Signup Access<br><br>\n"};
    std::string boxes;
    for (int i = 0; i < 7; ++i) {
      boxes += std::string("<input name=\"us_access_") + kNames[i] + "\" type=checkbox" +
               ((checked >> i) & 1 ? " checked" : "") + kLabels[i];
    }
    return boxes;
  }

  // The form that comes with the list. It is expected with all boxes clear, so a new account gets
  // no right that was not ticked.
  static std::string CreateForm() {
    return "<form method=\"get\" action=\"/users.html\">\n"
           "<p><strong>Create User</strong></p>\n"
           "<input name=\"us_login\" type=text size=24> Login<br><br>\n"
           "<input name=\"us_password\" type=password size=20> Password<br>\n"
           "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n"
           "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n" +
           Boxes(0) + "<input type=submit value=\"Create User\">\n</form>\n";
  }

  // The logins of the list's rows, in order.
  static std::vector<std::string> Rows(const std::string& body) {
    // Matches only a cell whose text holds no tag. The text is returned as it stands in the HTML,
    // so a login with "&" would come back in its escaped form.
    static const std::regex kRow("<td class=\"name\">([^<]*)</td>");
    std::vector<std::string> logins;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kRow);
         it != std::sregex_iterator(); ++it) {
      // Element 1 is the text inside the cell, element 0 would be the cell with its tags. It is
      // copied, so the result outlives a temporary body.
      logins.push_back((*it)[1]);
    }
    return logins;
  }
};

TEST_F(UsersPage, WithNoUsersAnyVisitorMakesTheFirstAdministrator) {
  auto tracker = MakeWebTracker();
  // Taken while the table is still empty. This one UserInfo is reused for the creation below, so
  // it keeps its full access.
  const UserInfo visitor = tracker->CheckUser("", "");
  ASSERT_EQ(visitor.access, ACCESS_ALL);
  EXPECT_EQ(Users(*tracker, {}, visitor).body,
            GuestHead() + CreateForm() +
                "<p><strong>WARNING! Your tracker does not have any users. Guests will have full "
                "access until someone creates the first user.</strong></p>\n" +
                Tail());

  const HttpResponse created = Users(*tracker,
                                     {{"us_login", "Admin One"},
                                      {"us_password", "pw"},
                                      {"us_password_verify", "pw"},
                                      {"us_email", "a@b"},
                                      {"us_access_view", "on"},
                                      {"us_access_admin", "on"},
                                      {"us_access_edit", "yes"}},
                                     visitor);
  // The page goes on greeting a guest: creating an account does not log the visitor in.
  EXPECT_EQ(created.body, GuestHead() + "<p>Created user \"Admin One\"." + Back() + Tail());
  // The unticked and the not-"on" boxes leave their bits clear; the name rules of signup (a
  // blank, no "@." in the address) do not apply here.
  EXPECT_EQ(tracker->CheckUser("Admin One", PasswordDigest("Admin One", "pw")).access,
            ACCESS_VIEW | ACCESS_ADMIN);
  // A bencoded string carries its length in front, and "Admin One" has 9 characters. Finding it
  // shows that the new account reached the file.
  EXPECT_NE(Read("users.vorb").find("9:Admin One"), std::string::npos);
  // With one account present the full access of guests is over, and an empty login falls back to
  // the configured guest rights.
  EXPECT_EQ(tracker->CheckUser("", "").access, tracker->m_settings.guestAccess);

  // All rights except admin, to show that no other right opens the page.
  const std::string denied = Users(*tracker, {}, User(ACCESS_ALL & ~ACCESS_ADMIN)).body;
  EXPECT_EQ(
      denied,
      GuestHead() + "<p class=\"denied\">You are not authorized to view this page.</p>\n" + Tail());
}

TEST_F(UsersPage, CreateRefusalsInTheirOrder) {
  WriteUsers({{"bob", 79, "b@ex.org", "2005 03/14 09:26:53"}});
  auto tracker = MakeWebTracker();
  const std::string fillIn =
      "<p>Unable to create user. You must fill in all the fields.</p>\n"
      "<p>What would you like to do?</p>\n"
      "<p><a href=\"javascript:history.back()\">Make Corrections</a> | <a "
      "href=\"/users.html\">Start Over</a></p>\n";
  const std::string name =
      "<p>Unable to create user. Your name must be less than 32 characters long and it must not "
      "start or end with spaces." +
      Back();
  const std::string mismatch = "<p>Unable to create user. The passwords did not match." + Back();
  const std::string exists = "<p>Unable to create user. The user \"bob\" already exists." + Back();
  // Each case leaves at least one reason for refusal; where two apply, the expected message shows
  // which check comes first.
  struct Case {
    const char* login;
    const char* password;
    const char* verify;
    const char* email;
    std::string message;
  };
  // The order is empty field, name, password mismatch, existing user. ":" with differing passwords
  // is refused for its name, and "bob" with differing passwords for the mismatch although he
  // exists.
  const Case kCases[] = {
      {"", "pw", "pw", "e", fillIn},
      {"carl", "pw", "pw", "", fillIn},
      {"carl", "pw", "", "e", fillIn},
      // Basic credentials split at the first ":", so such a name could never log in.
      {"a:b", "pw", "pw", "e", name},
      {":", "pw", "other", "e", name},
      {"bob", "pw", "other", "e", mismatch},
      {"bob", "pw", "pw", "e", exists},
  };
  const std::string before = Read("users.vorb");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.login);
    // All four parameters are sent each time, even when their value is empty. An empty value gives
    // the "fill in" message, while a missing parameter, tried at the end, is no creation at all.
    EXPECT_EQ(Users(*tracker, {{"us_login", c.login},
                               {"us_password", c.password},
                               {"us_password_verify", c.verify},
                               {"us_email", c.email}})
                  .body,
              AdminHead() + c.message + Tail());
  }
  // Compared once after all the cases, so a single refusal that altered the file would show here.
  EXPECT_EQ(Read("users.vorb"), before);
  // Only with all four fields is it a creation: otherwise the list is shown.
  EXPECT_NE(Users(*tracker, {{"us_login", "x"}, {"us_password", "p"}, {"us_email", "e"}})
                .body.find(CreateForm()),
            std::string::npos);
}

TEST_F(UsersPage, EditFormBringsBackTheStoredNameAndAddressExactly) {
  // Line break, quote, semicolon and angle brackets in one name, to take it through each kind of
  // escaping on the form.
  const std::string login = "a b\r\n\";<i>";
  WriteUsers({{login, ACCESS_VIEW | ACCESS_UPLOAD | ACCESS_SIGNUP, "x\ny\"@e", "c"}});
  auto tracker = MakeWebTracker();
  // The same name is expected in two forms. In the heading the line break becomes a br tag; in the
  // hidden field it becomes &#13;&#10;, so that the browser sends back the exact key of the
  // account. The hidden "ok" turns the next request from showing the form into applying it.
  EXPECT_EQ(Users(*tracker, {{"user", login}, {"action", "edit"}}).body,
            AdminHead() +
                "<form method=\"get\" action=\"/users.html\">\n"
                "<p><strong>Edit User \"a b<br>&quot;;&lt;i&gt;\"</strong></p>\n"
                "<input name=\"user\" type=hidden value=\"a b&#13;&#10;&quot;;&lt;i&gt;\">\n"
                "<input name=\"action\" type=hidden value=\"edit\">\n"
                "<input name=\"ok\" type=hidden value=1>\n"
                "<input name=\"us_password\" type=password size=20> Password (optional)<br>\n"
                "<input name=\"us_password_verify\" type=password size=20> Verify Password "
                "(optional)<br><br>\n"
                "<input name=\"us_email\" type=text size=40 value=\"x&#10;y&quot;@e\"> "
                "E-Mail<br><br>\n" +
                Boxes(ACCESS_VIEW | ACCESS_UPLOAD | ACCESS_SIGNUP) +
                "<input type=submit value=\"Edit User\">\n</form>\n" + Tail());
  // The unknown name is echoed in the message and must be escaped there as well.
  EXPECT_EQ(Users(*tracker, {{"user", "nobody<"}, {"action", "edit"}}).body,
            AdminHead() + "<p>Unable to edit user. The user \"nobody&lt;\" does not exist." +
                Back() + Tail());
}

TEST_F(UsersPage, EditAppliesTheFieldsAndTheNewPasswordOnlyWhenBothMatch) {
  WriteUsers({{"bob", 79, "b@ex.org", "2005 03/14 09:26:53"}});
  auto tracker = MakeWebTracker();
  const std::string edited = AdminHead() + "<p>Edited user \"bob\"." + Back() + Tail();

  // Mismatching passwords change nothing at all.
  const std::string before = Read("users.vorb");
  // A new e-mail goes along with the differing passwords, so the unchanged file proves that the
  // check comes before any field is stored.
  EXPECT_EQ(Users(*tracker, {{"user", "bob"},
                             {"action", "edit"},
                             {"ok", "1"},
                             {"us_password", "a"},
                             {"us_password_verify", "b"},
                             {"us_email", "new@ex.org"}})
                .body,
            AdminHead() + "<p>Unable to edit user. The passwords did not match." + Back() + Tail());
  EXPECT_EQ(Read("users.vorb"), before);

  // One password field alone keeps the password; e-mail and access change.
  EXPECT_EQ(Users(*tracker, {{"user", "bob"},
                             {"action", "edit"},
                             {"ok", "1"},
                             {"us_password", "new"},
                             {"us_email", "new@ex.org"},
                             {"us_access_dl", "on"}})
                .body,
            edited);
  // Logging in with the old password proves it was kept. The access is replaced, not merged: of 79
  // only the dl bit, ticked in the request, remains.
  UserInfo bob = tracker->CheckUser("bob", PasswordDigest("bob", "pw"));
  EXPECT_EQ(bob.access, ACCESS_DL);
  EXPECT_EQ(bob.email, "new@ex.org");

  // Both fields equal: the new password; no e-mail parameter stores an empty address.
  EXPECT_EQ(Users(*tracker, {{"user", "bob"},
                             {"action", "edit"},
                             {"ok", "1"},
                             {"us_password", "new"},
                             {"us_password_verify", "new"}})
                .body,
            edited);
  // An empty login in the result is how CheckUser reports a failed login, here for the password
  // that was just replaced.
  EXPECT_EQ(tracker->CheckUser("bob", PasswordDigest("bob", "pw")).login, "");
  bob = tracker->CheckUser("bob", PasswordDigest("bob", "new"));
  // No box was sent, so every right is cleared.
  EXPECT_EQ(bob.access, 0u);
  EXPECT_EQ(bob.email, "");
  // The exact record after both edits: access 0 as i0e, an empty e-mail as 0: and a digest of 16
  // raw bytes. The creation time, 19 characters, is still the one written at the start, so editing
  // leaves it alone.
  EXPECT_EQ(Read("users.vorb"),
            "d3:bobd6:accessi0e7:created19:2005 03/14 09:26:535:email0:3:md516:" +
                PasswordDigest("bob", "new") + "ee");
}

TEST_F(UsersPage, DeleteAsksFirstAndReportsEvenAnUnknownName) {
  WriteUsers({{"a b&c", 32, "e", "c"}, {"bob", 79, "e", "c"}});
  auto tracker = MakeWebTracker();
  // Without "ok" the page only asks. The name is escaped for HTML in the question but encoded for
  // a URL in the link, where the blank becomes "+" and "&" becomes %26; a bare "&" would end the
  // parameter early.
  EXPECT_EQ(Users(*tracker, {{"user", "a b&c"}, {"action", "delete"}}).body,
            AdminHead() +
                "<p>Are you sure you want to delete the user \"a b&amp;c\"? WARNING! If there are "
                "no admin users, you won't be able to administrate your tracker!</p>\n"
                "<p><a href=\"/users.html?user=a+b%26c&action=delete&ok=1\">OK</a></p>\n" +
                Tail());
  // The question alone must not have removed the account.
  EXPECT_NE(tracker->m_users->GetItem("a b&c"), nullptr);

  EXPECT_EQ(Users(*tracker, {{"user", "a b&c"}, {"action", "delete"}, {"ok", "1"}}).body,
            AdminHead() + "<p>Deleted user \"a b&amp;c\"." + Back() + Tail());
  // With the file gone, the content read below can only come from the next request, so deleting an
  // unknown name writes the table too.
  std::filesystem::remove("users.vorb");
  EXPECT_EQ(Users(*tracker, {{"user", "ghost"}, {"action", "delete"}, {"ok", "1"}}).body,
            AdminHead() + "<p>Deleted user \"ghost\"." + Back() + Tail());
  // Only bob is left, with his record unchanged, which also confirms the earlier deletion of "a
  // b&c".
  EXPECT_EQ(Read("users.vorb"), "d3:bobd6:accessi79e7:created1:c5:email1:e3:md516:" +
                                    PasswordDigest("bob", "pw") + "ee");
}

TEST_F(UsersPage, TheListRowsSortLinksSearchFormAndPageLines) {
  // "b" occurs in the login "Bob" but not in "carl", and "ex.org" only in the addresses. Carl's
  // creation text is empty for the last check.
  WriteUsers({{"Bob", 79, "B<@ex.org", "2005 03/14 09:26:53"}, {"carl", 32, "c@ex.org", ""}});
  auto tracker = MakeWebTracker();
  // The sort link pair of a column, carrying the search.
  const auto links = [](int a, int z) {
    return "<br><a class=\"sort\" href=\"/users.html?sort=" + std::to_string(a) +
           "&search=b\">A</a> <a class=\"sort\" href=\"/users.html?sort=" + std::to_string(z) +
           "&search=b\">Z</a>";
  };
  // A search for "b &" matches nothing; "b" matches Bob only, case-insensitively.
  EXPECT_EQ(Users(*tracker, {{"search", "b &"}, {"sort", "1\""}}).body,
            AdminHead() + CreateForm() +
                "<p class=\"search_results\">Search results for \"b &amp;\".</p>\n"
                "<p class=\"pagenum_top\">Page 1</p>\n"
                "<span class=\"search_users\"><form method=\"get\" action=\"/users.html\">\n"
                "<input name=\"sort\" type=hidden value=\"1&quot;\">\n"
                "Search <input name=\"search\" type=text size=40> <a href=\"/users.html\">Clear "
                "Search</a>\n</form></span>\n"
                "<p class=\"pagenum_bottom\"></p>\n" +
                Tail());
  const std::string head = "<p>Users</p>\n<table summary=\"users\">\n<tr><th class=\"name\">Login";
  // No sort was sent, so the search form has no hidden sort field here. The row shows 79 as
  // "Uploader", and the creation time loses its year and seconds: "2005 03/14 09:26:53" becomes
  // "03/14 09:26".
  const std::string expected = AdminHead() + CreateForm() +
                               "<p class=\"search_results\">Search results for \"b\".</p>\n"
                               "<p class=\"pagenum_top\">Page 1</p>\n" +
                               head + links(1, 5) + "</th><th>Access" + links(2, 6) +
                               "</th><th>E-Mail" + links(3, 7) + "</th><th>Created" + links(4, 8) +
                               "</th><th>Admin</th></tr>\n"
                               "<tr class=\"odd\"><td class=\"name\">Bob</td><td>Uploader</td>"
                               "<td>B&lt;@ex.org</td><td>03/14 09:26</td><td>[<a "
                               "href=\"/users.html?user=Bob&action=edit\">Edit</a>] [<a "
                               "href=\"/users.html?user=Bob&action=delete\">Delete</a>]</td></tr>\n"
                               "</table>\n"
                               "<span class=\"search_users\"><form method=\"get\" "
                               "action=\"/users.html\">\n"
                               "Search <input name=\"search\" type=text size=40> <a "
                               "href=\"/users.html\">Clear Search</a>\n</form></span>\n"
                               "<p class=\"pagenum_bottom\"> 1 </p>\n" +
                               Tail();
  EXPECT_EQ(Users(*tracker, {{"search", "b"}}).body, expected);
  // The e-mail is never searched; an empty created text shows nothing.
  EXPECT_EQ(Rows(Users(*tracker, {{"search", "ex.org"}}).body), std::vector<std::string>{});
  EXPECT_NE(Users(*tracker, {}).body.find("<td>c@ex.org</td><td></td>"), std::string::npos);
}

TEST_F(UsersPage, EightStableSortsWithNewestFirstAsTheDefault) {
  // Chosen to give every key but the login a tie: Dan and bo share access 1, "M@x" and "m@x"
  // differ only in case, and Dan and Cy have the same creation time.
  WriteUsers({
      {"Dan", 1, "z@x", "2005 03/14 09:26:53"},
      {"al", 32, "M@x", "2004 01/01 00:00:00"},
      {"bo", 1, "m@x", "2006 01/01 00:00:00"},
      {"Cy", 8, "a@x", "2005 03/14 09:26:53"},
  });
  auto tracker = MakeWebTracker();
  using L = std::vector<std::string>;
  struct Case {
    const char* sort;
    L rows;
  };
  // Table order is byte order: "Cy", "Dan", "al", "bo". Equal keys keep it, either direction.
  const Case kCases[] = {
      {"1", {"al", "bo", "Cy", "Dan"}}, {"5", {"Dan", "Cy", "bo", "al"}},
      {"2", {"al", "Cy", "Dan", "bo"}}, {"6", {"Dan", "bo", "Cy", "al"}},
      {"3", {"Cy", "al", "bo", "Dan"}}, {"7", {"Dan", "al", "bo", "Cy"}},
      {"4", {"al", "Cy", "Dan", "bo"}}, {"8", {"bo", "Cy", "Dan", "al"}},
      {"", {"bo", "Cy", "Dan", "al"}},  {"x", {"bo", "Cy", "Dan", "al"}},
      {"9", {"bo", "Cy", "Dan", "al"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(Rows(Users(*tracker, {{"sort", c.sort}}).body), c.rows);
  }
  // Rows alternate from "odd".
  const std::string body = Users(*tracker, {}).body;
  EXPECT_LT(body.find("<tr class=\"odd\"><td class=\"name\">bo<"),
            body.find("<tr class=\"even\"><td class=\"name\">Cy<"));
}

TEST_F(UsersPage, PagingCountsMatchesAndLinksTheOtherPages) {
  std::vector<Account> accounts;
  for (int i = 0; i < 120; ++i) {
    char login[8];
    // Three digits with leading zeros make text order the same as number order, so the row at
    // position n is the login with number n.
    std::snprintf(login, sizeof login, "u%03d", i);
    accounts.push_back({login, 1, "e", ""});
  }
  WriteUsers(accounts);
  // Has to be set before the tracker is built, which is when it is read.
  Set("vorb_users_per_page", "50");
  auto tracker = MakeWebTracker();

  // The parameter counts from 0 and the page shows it from 1. Page 2 starts at match 2 * 50 = 100,
  // which leaves 20 of the 120 rows, u100 to u119.
  std::string body = Users(*tracker, {{"page", "2"}, {"sort", "1"}}).body;
  EXPECT_NE(body.find("<p class=\"pagenum_top\">Page 3</p>\n"), std::string::npos);
  const std::vector<std::string> rows = Rows(body);
  // Stops the test on a wrong count, since front() and back() below need a row.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front(), "u100");
  EXPECT_EQ(rows.back(), "u119");
  // The current page is plain text, the others are links, and each link carries the sort along.
  EXPECT_NE(body.find("<p class=\"pagenum_bottom\"> <a href=\"/users.html?page=0&sort=1\">1</a> "
                      "| <a href=\"/users.html?page=1&sort=1\">2</a> | 3 </p>\n"),
            std::string::npos);

  // Beyond the last match: the table head and no rows; a negative page is the first.
  body = Users(*tracker, {{"page", "7"}, {"search", "U01"}}).body;
  EXPECT_NE(body.find("<p>Users</p>\n"), std::string::npos);
  EXPECT_TRUE(Rows(body).empty());
  EXPECT_NE(body.find("<p class=\"pagenum_bottom\"> <a href=\"/users.html?page=0&search=U01\">1"
                      "</a> </p>\n"),
            std::string::npos);
  EXPECT_EQ(Rows(Users(*tracker, {{"page", "-3"}, {"sort", "1"}}).body).front(), "u000");

  // 0 lists every match with no page lines; a negative count lists none.
  Set("vorb_users_per_page", "0");
  // A new tracker is needed for the changed setting to count; it gets the 120 accounts from the
  // same users file again.
  tracker = MakeWebTracker();
  body = Users(*tracker, {}).body;
  EXPECT_EQ(Rows(body).size(), 120u);
  // The shorter "pagenum" covers the top and the bottom line at once.
  EXPECT_EQ(body.find("pagenum"), std::string::npos);
  Set("vorb_users_per_page", "-1");
  tracker = MakeWebTracker();
  body = Users(*tracker, {}).body;
  // Unlike 0, a negative count leaves no rows, and the page lines are missing in both cases.
  EXPECT_TRUE(Rows(body).empty());
  EXPECT_EQ(body.find("pagenum"), std::string::npos);
}

}  // namespace
