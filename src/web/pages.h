// The web front end's one entry point: InstallPages plugs every page handler into a tracker with
// CTracker::SetPage (and the upload form's POST with SetUploadPost). The host's tracker factory
// calls it once, right after constructing the tracker; tests call it on the trackers they build.
//
// Each page's source file defines its own Install function, declared here and called from
// InstallPages; a new page adds its declaration and its call, nothing else.
#pragma once

class CTracker;

void InstallPages(CTracker& tracker);

void InstallIndexPage(CTracker& tracker);    // "/" and "/index.html" (index.cc)
void InstallStatsPage(CTracker& tracker);    // "/stats.html" (stats.cc)
void InstallTorrentPage(CTracker& tracker);  // "/torrent.html", "/torrents/*.torrent" (torrent.cc)
void InstallInfoPage(CTracker& tracker);     // "/info.html" (info.cc)

// Upload, login and signup.
void InstallUploadPage(CTracker& tracker);  // "/upload.html", the form and its POST (upload.cc)
void InstallLoginPage(CTracker& tracker);   // "/login.html" (login.cc)
void InstallSignupPage(CTracker& tracker);  // "/signup.html" (signup.cc)

// Comments, users and the admin panel.
void InstallCommentsPage(CTracker& tracker);  // "/comments.html" (comments.cc)
void InstallUsersPage(CTracker& tracker);     // "/users.html" (users.cc)
void InstallAdminPage(CTracker& tracker);     // "/admin.html" (admin.cc)
