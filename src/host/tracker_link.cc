/*
 * Builds a link server or a link thread and joins it to the tracker in both directions: received
 * announces pass through the sink into the tracker's queue, and the tracker's own leave as
 * LINK_ANNOUNCE messages, broadcast by the server or queued on the thread.
 */
#include "host/tracker_link.h"

#include "config/config.h"
#include "util/log.h"

LinkSettings ReadLinkSettings() {
  LinkSettings settings;
  settings.connect = ConfigGetString("vorb_tlink_connect", "");
  settings.password = ConfigGetString("vorb_tlink_password", "");
  settings.bind = ConfigGetString("vorb_tlink_bind", "");
  settings.port = ConfigGetInt("vorb_tlink_port", 5204);
  settings.socketTimeout = ConfigGetInt("socket_timeout", 15);
  return settings;
}

std::unique_ptr<CTrackerLink> CTrackerLink::Start(CTracker& tracker, const LinkSettings& settings,
                                                  bool primary) {
  if (!primary && settings.connect.empty()) return nullptr;
  auto link = std::make_unique<CTrackerLink>(tracker);
  LinkAnnounceSink sink = [&tracker](AnnounceRecord record) {
    tracker.QueueLinkAnnounce(std::move(record));
  };
  if (primary) {
    link->m_server = std::make_unique<CLinkServer>(settings, std::move(sink));
    // The hooks keep this raw pointer; returning link moves only the owning pointer, so the
    // server's address stays valid.
    CLinkServer* server = link->m_server.get();
    tracker.m_linkAnnounce = [server](const std::string& message) {
      server->Broadcast(MakeLinkMessage(LINK_ANNOUNCE, message));
    };
    tracker.m_linkStatus = server;
    return link;
  }
  link->m_thread = std::make_unique<CLinkThread>(settings, std::move(sink));
  // Tested before the hooks are set, so a failed start leaves none pointing at the thread
  // destroyed with link.
  if (!link->m_thread->Start()) return nullptr;
  CLinkThread* thread = link->m_thread.get();
  tracker.m_linkAnnounce = [thread](const std::string& message) {
    thread->Queue(MakeLinkMessage(LINK_ANNOUNCE, message));
  };
  tracker.m_linkStatus = thread;
  return link;
}

CTrackerLink::~CTrackerLink() {
  // Cleared first because both hooks hold raw pointers to the object destroyed below.
  m_tracker.m_linkAnnounce = nullptr;
  m_tracker.m_linkStatus = nullptr;
  m_server.reset();
  if (m_thread) m_thread->Stop();
  m_thread.reset();
}

void CTrackerLink::Update() {
  if (m_server) m_server->Update();
}
