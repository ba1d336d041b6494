// "/admin.html": the commands and the status view, byte for byte, with a stand-in server and link.
#include <gtest/gtest.h>

#include "http/handler.h"
#include "tracker/link_status.h"
#include "web_fixture.h"

namespace {

class FakeServer final : public CServerControl {
 public:
  void ServePass() override {}
  int ConnectionCount() const override { return 3; }
  void Kill() override { ++kills; }
  int kills = 0;
};

class FakeLink final : public CLinkStatus {
 public:
  LinkStatus Status() const override { return status; }
  // Counts each call whether or not it succeeds, and succeeds only in the secondary role.
  bool Reset() override {
    ++resets;
    return status.role == LinkRole::kSecondary;
  }
  LinkStatus status;
  int resets = 0;
};

class AdminPage : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Set("vorb_charset", "utf-8");
    Set("vorb_style_sheet", "");
    Set("vorb_count_unique_peers", "0");
  }

  // Reads the settings, so a test must finish its Set calls before calling this. The tracker is
  // given a pointer to the fixture's m_server, which outlives a tracker held in a test's local
  // variable.
  std::unique_ptr<CTracker> Tracker() {
    ReadProcessSettings();
    auto tracker = std::make_unique<CTracker>(&m_server);
    InstallPages(*tracker);
    return tracker;
  }

  static HttpResponse Admin(CTracker& tracker, Params params,
                            const UserInfo& user = User(ACCESS_ADMIN, "root")) {
    return Page(tracker, "/admin.html", params, user);
  }

  // Matches the user name "root" that Admin passes by default. It is separate from Tail because
  // the answer to a kill stops here.
  static std::string Head() {
    return "<html>\n<head>\n<title>VORB Admin Panel</title>\n</head>\n<body>\n"
           "<p class=\"login2_admin\">You are logged in as <span class=\"username\">root</span>. "
           "Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n"
           "<h3>VORB Admin Panel</h3>\n";
  }
  static std::string Tail() { return "</body>\n</html>\n"; }
  static std::string Back() {
    return " Click <a href=\"/admin.html\">here</a> to return to the admin page.</p>\n";
  }
  // The status view around its link table.
  static std::string Status(const std::string& linkRows, const std::string& extraLinks = "") {
    // The 3 comes from FakeServer::ConnectionCount. linkRows continues a table row whose Type cell
    // is already written, so it must start with a cell and close that row itself.
    return Head() +
           "<p>Currently serving 3 clients (including you)!</p>\n"
           "<table summary=\"tlink\">\n<tr><th colspan=2>Tracker "
           "Links</th></tr>\n<tr><td>Type</td>" +
           linkRows +
           "</table>\n"
           "<p><a href=\"/admin.html?ap_kill=1\">Kill Tracker</a></p>\n"
           "<p>If you kill the tracker your connection will be dropped and no response will be "
           "sent to your browser.</p>\n" +
           extraLinks + "<p><a href=\"/index.html\">Return to Tracker</a></p>\n" + Tail();
  }

  FakeServer m_server;
};

TEST_F(AdminPage, OnlyAdministratorsGetThePageAndTheirCommands) {
  auto tracker = Tracker();
  // Has every access bit except the admin one, so the refusal hinges on that bit alone.
  const HttpResponse denied = Admin(*tracker, {{"ap_kill", "1"}}, User(ACCESS_ALL & ~ACCESS_ADMIN));
  EXPECT_EQ(denied.status, "200 OK");
  EXPECT_EQ(denied.body,
            "<html>\n<head>\n<title>VORB Admin Panel</title>\n</head>\n<body>\n"
            "<p class=\"login1_admin\">You are not logged in. Click <a "
            "href=\"/login.html\">here</a> to login.</p>\n"
            "<h3>VORB Admin Panel</h3>\n"
            "<p class=\"denied\">You are not authorized to view this page.</p>\n" +
                Tail());
  EXPECT_EQ(m_server.kills, 0);

  // "1" exactly; then the kill ends the page right after its heading.
  EXPECT_EQ(Admin(*tracker, {{"ap_kill", "yes"}}).body, Status("<td>No Link</td></tr>\n"));
  EXPECT_EQ(m_server.kills, 0);
  // The kill takes precedence over the RSS update, and the body is Head without Tail.
  EXPECT_EQ(Admin(*tracker, {{"ap_kill", "1"}, {"ap_rss", "1"}}).body, Head());
  EXPECT_EQ(m_server.kills, 1);
}

TEST_F(AdminPage, TheFirstCommandAskedForDecides) {
  Set("vorb_count_unique_peers", "1");
  auto tracker = Tracker();
  // One peer is enough: the recount has to bring the emptied set back to size 1.
  AddPeer(*tracker, Hash('a'), "p1", "10.0.0.1", 0);
  tracker->m_uniqueIps = std::make_unique<CUniqueAddresses>();  // forgotten, until a recount

  EXPECT_EQ(Admin(*tracker, {{"ap_recount", "1"}, {"ap_rss", "1"}}).body,
            Head() + "<p>Counting unique peers." + Back() + Tail());
  EXPECT_EQ(tracker->m_uniqueIps->Size(), 1u);
  // The relink sent along leaves no trace in the answer, so the RSS update ranks above it, just as
  // the recount ranked above RSS.
  EXPECT_EQ(Admin(*tracker, {{"ap_rss", "1"}, {"ap_relink", "1"}}).body,
            Head() + "<p>Updated RSS file(s)." + Back() + Tail());
  EXPECT_EQ(Admin(*tracker, {{"ap_relink", "1"}}).body,
            Head() + "<p>This tracker does not own a tracker link (it might be a tracker hub)." +
                Back() + Tail());
}

TEST_F(AdminPage, LinkRowsForEachRoleAndTheReset) {
  Set("vorb_count_unique_peers", "1");
  Set("vorb_rss_file", "rss.xml");
  auto tracker = Tracker();
  FakeLink link;
  tracker->m_linkStatus = &link;
  const std::string extra =
      "<p><a href=\"/admin.html?ap_recount=1\">Count Unique Peers</a></p>\n"
      "<p><a href=\"/admin.html?ap_rss=1\">Update RSS file(s)</a></p>\n";

  // A link object in the kNone role gives the same row as having no link object at all.
  link.status.role = LinkRole::kNone;
  EXPECT_EQ(Admin(*tracker, {}).body, Status("<td>No Link</td></tr>\n", extra));

  link.status.role = LinkRole::kPrimary;
  // Without connections the row stays and its cell is empty.
  EXPECT_EQ(
      Admin(*tracker, {}).body,
      Status("<td>Primary Tracker</td></tr>\n<tr><td>Connections</td><td></td></tr>\n", extra));
  link.status.connections = {{"10.0.0.2:5204", true}, {"10.0.0.3:6000", false}};
  EXPECT_EQ(Admin(*tracker, {}).body,
            Status("<td>Primary Tracker</td></tr>\n<tr><td>Connections</td><td>10.0.0.2:5204 "
                   "(ACTIVE)<br>10.0.0.3:6000 (NOT ACTIVE)</td></tr>\n",
                   extra));
  // A primary owns no link of its own to reset.
  EXPECT_EQ(Admin(*tracker, {{"ap_relink", "1"}}).body,
            Head() + "<p>This tracker does not own a tracker link (it might be a tracker hub)." +
                Back() + Tail());

  link.status.role = LinkRole::kSecondary;
  link.status.primary = "hub.example:5204";
  EXPECT_EQ(Admin(*tracker, {}).body,
            Status("<td>Secondary Tracker</td></tr>\n<tr><td>Connection</td><td>hub.example:5204"
                   "</td></tr>\n<tr><td colspan=2><a href=\"/admin.html?ap_relink=1\">Reset "
                   "Tracker Link</a>\n",
                   extra));
  // The relink sent to the primary above may or may not have reached Reset, so only the increase
  // is checked.
  const int before = link.resets;
  EXPECT_EQ(Admin(*tracker, {{"ap_relink", "1"}}).body,
            Head() + "<p>Resetting tracker link." + Back() + Tail());
  EXPECT_EQ(link.resets, before + 1);
  // link is declared after tracker and is therefore destroyed first; clearing the pointer keeps
  // the tracker from holding a dangling one during its own destruction.
  tracker->m_linkStatus = nullptr;
}

}  // namespace
