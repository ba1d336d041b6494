// The tracker link's settings, read by the program start from the configuration and handed to
// the link objects, which never read the configuration themselves.
#pragma once

#include <functional>
#include <string>

#include "tracker/tracker.h"

struct LinkSettings {
  std::string connect;     // vorb_tlink_connect: the primary's host name or dotted address
  std::string password;    // vorb_tlink_password
  std::string bind;        // vorb_tlink_bind: the primary's listening address; empty for all
  int32_t port = 5204;     // vorb_tlink_port
  int socketTimeout = 15;  // socket_timeout: bounds each handshake receive and each send
};

// Where announces received over the link go: the tracker's link announce queue. Called on the
// link threads.
using LinkAnnounceSink = std::function<void(AnnounceRecord record)>;

// "link warning - ..." when the password is empty, which lets anyone who reaches the link port
// prove it. Called once at start by whichever side is configured.
void WarnIfNoLinkPassword(const LinkSettings& settings);
