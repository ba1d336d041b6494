// "/info.html": the version, the server's clock, the uptime and the tracker's counts.
#include <ctime>

#include "tracker/tracker.h"
#include "tracker/version.h"
#include "util/globals.h"
#include "util/time.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

void ServeInfo(CTracker& tracker, const HttpRequest&, HttpResponse& response,
               const UserInfo& user) {
  const uint64_t start = PageStartTime();
  PageOpen(response, kInfoFrame, user);
  std::string& body = response.body;
  if (!(user.access & ACCESS_VIEW)) {
    DeniedParagraph(body);
    PageEnd(body, tracker, start);
    return;
  }
  // Foreign swarms add no peers here, though the torrent count below is the size of the whole
  // table and includes them. The peers are summed on each request by walking all the torrents.
  std::size_t peers = 0;
  for (const auto& [hash, swarm] : tracker.m_peersTable.torrents()) {
    if (!swarm.IsForeign()) peers += swarm.PeerCount();
  }
  body += "<ul>\n";
  body += "<li><strong>Tracker Version:</strong> VORB ";
  body += TRACKER_VERSION;
  body += "</li>\n";
  body += "<li><strong>Server Time:</strong> " + AsctimeLocal(std::time(nullptr)) + "</li>\n";
  body += "<li><strong>Uptime:</strong> " + SecondsToText(GetUptime()) + "</li>\n";
  body += "<li><strong>Tracking " + std::to_string(tracker.m_peersTable.TorrentCount()) +
          " Files, " + std::to_string(peers) + " Peers";
  if (tracker.m_settings.countUniquePeers) {
    // The set of unique addresses may be absent even with the setting on, and the line then
    // reports 0.
    body +=
        ", " + std::to_string(tracker.m_uniqueIps ? tracker.m_uniqueIps->Size() : 0) + " Unique";
  }
  body += "</strong></li>\n";
  // Without a users table the count is 0. The conditional settles that before the table is
  // dereferenced, so the page also works on a tracker that keeps no users.
  body += "<li><strong>" +
          std::to_string(tracker.m_users ? tracker.m_users->GetValuePtr().size() : 0) +
          " Users</strong></li>\n";
  body += "</ul>\n";
  ReturnLink(body);
  PageEnd(body, tracker, start);
}

}  // namespace

void InstallInfoPage(CTracker& tracker) { tracker.SetPage(Page::kInfo, ServeInfo); }
