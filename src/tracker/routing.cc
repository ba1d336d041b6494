// Request routing and the small answers that belong to no page.
#include <ctime>
#include <optional>
#include <utility>

#include "tracker/tracker.h"
#include "util/file.h"
#include "util/text.h"
#include "util/time.h"

namespace {

constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kForbidden = "403 Forbidden";

// A served name must stay below the file directory and must be the very name that is opened:
// a decoded NUL would cut the opened name short of the text that was checked.
bool LeavesFileDirectory(std::string_view name) {
  // The match is on substrings anywhere in the name, so a harmless "a../b" is refused along with
  // "../b". A name that merely ends in ".." passes here and is left to the regular-file check in
  // ServeFile.
  return name.find('\0') != std::string_view::npos || name.find("..\\") != std::string_view::npos ||
         name.find("../") != std::string_view::npos || name.find(":\\") != std::string_view::npos ||
         name.find(":/") != std::string_view::npos;
}

}  // namespace

// An empty date is handed back as it is, so a time without a text form never turns into a lone "
// GMT".
std::string ExpiresText(int64_t unixSeconds) {
  const std::string date = AsctimeUtc(static_cast<std::time_t>(unixSeconds));
  return date.empty() ? date : date + " GMT";
}

// The page's enum value is the index into m_pages, so every Page needs a slot there. A slot with
// no handler set answers 404, just like an unknown path.
void CTracker::Dispatch(Page page, const HttpRequest& request, HttpResponse& response,
                        const UserInfo& user) {
  const PageHandler& handler = m_pages[static_cast<std::size_t>(page)];
  if (handler) {
    handler(*this, request, response, user);
  } else {
    response.status = kNotFound;
  }
}

// Paths are compared exactly and with case, and the first match wins.
void CTracker::HandleGet(const HttpRequest& request, HttpResponse& response, const UserInfo& user) {
  const std::string& path = request.path;
  if (path == "/" || path == "/index.html") {
    Dispatch(Page::kIndex, request, response, user);
  } else if (path == "/announce") {
    Dispatch(Page::kAnnounce, request, response, user);
  } else if (path == "/scrape") {
    Dispatch(Page::kScrape, request, response, user);
  } else if (path == "/stats.html") {
    Dispatch(Page::kStats, request, response, user);
  } else if (path == "/torrent.html" ||
             (path.starts_with("/torrents/") && path.ends_with(".torrent"))) {
    Dispatch(Page::kTorrent, request, response, user);
  } else if (path.starts_with("/files/")) {
    ServeFile(request, response, user);
  } else if (path == "/robots.txt" && !m_robots.empty()) {
    ServeRobots(request, response, user);
  } else if (path == "/login.html") {
    Dispatch(Page::kLogin, request, response, user);
  } else if (path == "/signup.html") {
    Dispatch(Page::kSignup, request, response, user);
  } else if (path == "/upload.html") {
    Dispatch(Page::kUpload, request, response, user);
  } else if (path == "/info.html") {
    Dispatch(Page::kInfo, request, response, user);
  } else if (path == "/admin.html") {
    Dispatch(Page::kAdmin, request, response, user);
  } else if (path == "/users.html") {
    Dispatch(Page::kUsers, request, response, user);
  } else if (path == "/comments.html") {
    Dispatch(Page::kComments, request, response, user);
  } else if (path == "/favicon.ico" && !m_faviconData.empty()) {
    ServeFavicon(request, response, user);
  } else {
    // "/robots.txt" and "/favicon.ico" also end here while their content is empty, so neither is
    // answered with an empty 200.
    response.status = kNotFound;
  }
}

// The form is tested before the path: without one, even an unknown path gets 500 and not 404. That
// test also makes it valid to dereference the form for the upload handler.
void CTracker::HandlePost(const HttpRequest& request, HttpResponse& response, const CAtom* form,
                          const UserInfo& user) {
  if (!form) {
    response.status = "500 Server Error";
  } else if (request.path != "/upload.html" || !m_uploadPost) {
    response.status = kNotFound;
  } else {
    m_uploadPost(*this, request, response, *form, user);
  }
}

void CTracker::ServeRobots(const HttpRequest&, HttpResponse& response, const UserInfo&) {
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/plain");
  response.body = m_robots;
}

void CTracker::ServeFavicon(const HttpRequest&, HttpResponse& response, const UserInfo&) {
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "image/x-icon");
  response.body = m_faviconData;
}

void CTracker::ServeFile(const HttpRequest& request, HttpResponse& response, const UserInfo&) {
  // 7 is the length of "/files/", which HandleGet has already matched; substr would throw on a
  // shorter path. Decoding comes before the check so that "%2e%2e%2f" is seen as "../".
  const std::string name = UrlUnescape(std::string_view(request.path).substr(7));
  // An empty fileDir turns file serving off; without this test the name would be opened with no
  // directory in front of it.
  if (m_settings.fileDir.empty() || LeavesFileDirectory(name)) {
    response.status = kForbidden;
    return;
  }
  // The last dot decides: "a.tar.gz" gives ".gz", and a name without a dot gives an empty
  // extension. The view points into name, which must stay unchanged until MimeType has read it.
  const std::size_t dot = name.rfind('.');
  const std::string_view extension =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);

  // Only a regular file is served: a directory (a path ending in "..", say) opens on Linux but
  // is no file, and the reader never waits on a FIFO.
  std::optional<RegularFile> file = ReadRegularFile(m_settings.fileDir + name);
  if (!file) {
    response.status = kNotFound;
    return;
  }
  response.status = "200 OK";
  response.headers.emplace("Content-Type", std::string(MimeType(extension)));
  // fileExpires counts minutes: 60 puts the expiry 3600 seconds from now. The product is taken in
  // 64 bits so that a large setting does not overflow.
  response.headers.emplace("Expires",
                           ExpiresText(static_cast<int64_t>(std::time(nullptr)) +
                                       static_cast<int64_t>(m_settings.fileExpires) * 60));
  response.body = std::move(file->bytes);
}
