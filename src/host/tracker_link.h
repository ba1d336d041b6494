// The tracker link in the role the configuration gives this tracker: a primary's link server, a
// secondary's link thread, or nothing on a stand-alone tracker.
//
// Start runs on the main thread before the first request is served: it creates the link and
// sets the tracker's two hooks (m_linkAnnounce, which hands every accepted announce to the link,
// and m_linkStatus, which the admin panel reads), once, so that no link thread ever changes them
// while the main thread announces. Announces received over the link reach the tracker through
// QueueLinkAnnounce. The destructor, also on the main thread and before the tracker goes, clears
// the hooks, then kills every link connection and joins its thread: no link thread outlives the
// tracker it feeds.
#pragma once

#include <memory>

#include "link/link.h"
#include "link/link_server.h"
#include "link/settings.h"
#include "tracker/tracker.h"

class CTrackerLink {
 public:
  // Null on a stand-alone tracker (and on a secondary whose thread cannot start, logged).
  // vorb_tlink_server wins over vorb_tlink_connect. tracker is borrowed and must outlive this.
  static std::unique_ptr<CTrackerLink> Start(CTracker& tracker, const LinkSettings& settings,
                                             bool primary);
  ~CTrackerLink();
  CTrackerLink(const CTrackerLink&) = delete;
  CTrackerLink& operator=(const CTrackerLink&) = delete;

  // Main loop, every pass: the link server's accept.
  void Update();

  explicit CTrackerLink(CTracker& tracker) : m_tracker(tracker) {}

 private:
  CTracker& m_tracker;
  std::unique_ptr<CLinkServer> m_server;  // a primary's
  std::unique_ptr<CLinkThread> m_thread;  // a secondary's
};

// The link settings from the configuration.
LinkSettings ReadLinkSettings();
