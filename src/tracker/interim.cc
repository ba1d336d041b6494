// Interim forms of the operations that the announce, torrent, ban and feed code builds out.
// Each does the least that is still true to its name, so that construction and Update run
// their full sequence today; the real versions replace these definitions.
#include "tracker/tracker.h"
#include "util/globals.h"

// Writes no feed yet, but keeps the feed timer as configured.
void CTracker::DumpRSS() {
  if (m_settings.rssFile.empty()) return;
  m_timers.nextDumpRss = UptimeAfter(int64_t{m_settings.rssInterval} * 60);
}
