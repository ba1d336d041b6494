// The tracker link as the admin panel sees it: which role this tracker plays, the rows of its
// "Tracker Links" table, and the reset of a secondary's link.
//
// The link code (src/link) implements CLinkStatus; the program start installs it in the
// tracker's m_linkStatus on the main thread before the first request is served, and removes it
// before the link objects go. A tracker without a link has none installed, which reads as
// LinkRole::kNone ("No Link"). Status and Reset are called on the main thread only; an
// implementation takes whatever locks its own threads need.
#pragma once

#include <string>
#include <vector>

enum class LinkRole {
  kNone,       // stand-alone, or a secondary between two connection attempts
  kPrimary,    // has a link server
  kSecondary,  // has a current link connection to its primary
};

// One connected secondary on a primary.
struct LinkConnectionRow {
  std::string name;    // the secondary's address, dotted, ":" and its port in decimal
  bool ready = false;  // the secondary has said it is ready: announces flow to it
};

struct LinkStatus {
  LinkRole role = LinkRole::kNone;
  // kPrimary: every connection in accept order (possibly none).
  std::vector<LinkConnectionRow> connections;
  // kSecondary: the configured primary host, ":" and the link port in decimal.
  std::string primary;
};

class CLinkStatus {
 public:
  virtual ~CLinkStatus() = default;
  // A snapshot taken now.
  virtual LinkStatus Status() const = 0;
  // Ends the current link connection of a secondary, which reconnects about 10 seconds later.
  // False when there is nothing to reset (a primary, or a secondary between attempts).
  virtual bool Reset() = 0;
};

// The status of source, or "No Link" when there is none.
inline LinkStatus ReadLinkStatus(const CLinkStatus* source) {
  return source ? source->Status() : LinkStatus{};
}

// Reset of source; false when there is none.
inline bool ResetLink(CLinkStatus* source) { return source && source->Reset(); }
