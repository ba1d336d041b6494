// "/stats.html": one torrent's details and peers.
#include "tracker/tracker.h"
#include "web/pages.h"

void InstallStatsPage(CTracker&) {}
