#include "web/pages.h"

#include "tracker/tracker.h"

void InstallPages(CTracker& tracker) {
  InstallIndexPage(tracker);
  InstallStatsPage(tracker);
  InstallTorrentPage(tracker);
  InstallInfoPage(tracker);

  // Upload, login and signup.
  InstallUploadPage(tracker);
  InstallLoginPage(tracker);
  InstallSignupPage(tracker);

  // Comments, users and the admin panel.
  InstallCommentsPage(tracker);
  InstallUsersPage(tracker);
  InstallAdminPage(tracker);
}
