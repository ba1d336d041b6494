// "/" and "/index.html": the torrent index.
#include "tracker/tracker.h"
#include "web/pages.h"

void InstallIndexPage(CTracker&) {}
