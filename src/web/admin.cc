// "/admin.html": the administrators' commands (stop the tracker, recount unique peers, rewrite
// the RSS files, reset a secondary's tracker link) and the status view (open connections, the
// tracker link). A command is a link whose parameter equals "1"; the first one set decides.
#include <string>

#include "http/handler.h"
#include "tracker/link_status.h"
#include "tracker/tracker.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

constexpr std::string_view kBackToAdmin =
    " Click <a href=\"/admin.html\">here</a> to return to the admin page.</p>\n";

// Runs the first command asked for; false when none was.
bool Command(CTracker& tracker, const HttpRequest& request, std::string& body) {
  if (Param(request, "ap_recount") == "1") {
    tracker.CountUniquePeers();
    body += "<p>Counting unique peers.";
  } else if (Param(request, "ap_rss") == "1") {
    tracker.DumpRSS();
    body += "<p>Updated RSS file(s).";
  } else if (Param(request, "ap_relink") == "1") {
    if (ResetLink(tracker.m_linkStatus)) {
      body += "<p>Resetting tracker link.";
    } else {
      body += "<p>This tracker does not own a tracker link (it might be a tracker hub).";
    }
  } else {
    return false;
  }
  body += kBackToAdmin;
  return true;
}

void LinkTable(const CTracker& tracker, std::string& body) {
  const LinkStatus link = ReadLinkStatus(tracker.m_linkStatus);
  body += "<table summary=\"tlink\">\n";
  body += "<tr><th colspan=2>Tracker Links</th></tr>\n";
  body += "<tr><td>Type</td>";
  switch (link.role) {
    case LinkRole::kPrimary: {
      body += "<td>Primary Tracker</td></tr>\n";
      body += "<tr><td>Connections</td><td>";
      bool first = true;
      for (const LinkConnectionRow& row : link.connections) {
        if (!first) body += "<br>";
        first = false;
        body += row.name;
        body += row.ready ? " (ACTIVE)" : " (NOT ACTIVE)";
      }
      body += "</td></tr>\n";
      break;
    }
    case LinkRole::kSecondary:
      body += "<td>Secondary Tracker</td></tr>\n";
      body += "<tr><td>Connection</td><td>" + link.primary + "</td></tr>\n";
      body += "<tr><td colspan=2><a href=\"/admin.html?ap_relink=1\">Reset Tracker Link</a>\n";
      break;
    case LinkRole::kNone:
      body += "<td>No Link</td></tr>\n";
      break;
  }
  body += "</table>\n";
}

void StatusView(const CTracker& tracker, std::string& body) {
  const CServerControl* server = tracker.Server();
  body += "<p>Currently serving " + std::to_string(server ? server->ConnectionCount() : 0) +
          " clients (including you)!</p>\n";
  LinkTable(tracker, body);
  body += "<p><a href=\"/admin.html?ap_kill=1\">Kill Tracker</a></p>\n";
  body +=
      "<p>If you kill the tracker your connection will be dropped and no response will be sent "
      "to your browser.</p>\n";
  if (tracker.m_settings.countUniquePeers) {
    body += "<p><a href=\"/admin.html?ap_recount=1\">Count Unique Peers</a></p>\n";
  }
  if (!tracker.m_settings.rssFile.empty()) {
    body += "<p><a href=\"/admin.html?ap_rss=1\">Update RSS file(s)</a></p>\n";
  }
  ReturnLink(body);
}

void ServeAdmin(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user) {
  PageOpen(response, kAdminFrame, user);
  std::string& body = response.body;
  if (!(user.access & ACCESS_ADMIN)) {
    DeniedParagraph(body);
  } else if (Param(request, "ap_kill") == "1") {
    // The main loop ends after this pass and the program shuts down; the page stays unfinished,
    // since the browser is not expected to receive it.
    if (CServerControl* server = tracker.Server()) server->Kill();
    return;
  } else if (!Command(tracker, request, body)) {
    StatusView(tracker, body);
  }
  // This page has no generation line.
  PageTail(body);
}

}  // namespace

void InstallAdminPage(CTracker& tracker) { tracker.SetPage(Page::kAdmin, ServeAdmin); }
