/*
 * Shows a logged-in user's account page, sets or expires the login cookies, and lets the user
 * delete torrents they uploaded. A request without a login gets a Basic challenge instead of a
 * page. Ownership is decided by comparing the uploader in a torrent's tag record with the login,
 * both for the list and for the deletion. A deletion takes two requests, the second confirmed with
 * ok=1, and its message replaces the list.
 */
#include "web/login.h"

#include <cstdio>
#include <utility>

#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// Only the value is escaped; name and expiry are written as given and must already suit a cookie
// header.
std::string Cookie(std::string_view name, std::string_view value, std::string_view expiry) {
  std::string cookie(name);
  cookie += "=\"";
  cookie += UrlEscape(value);
  cookie += "\"; expires=";
  cookie += expiry;
  cookie += "; path=/; HttpOnly";
  return cookie;
}

// The uploader a tag record names; empty when it names none.
std::string_view UploaderOf(const CAtomDicti& record) {
  const auto* uploader = record.GetItemAs<CAtomString>("uploader");
  return uploader ? std::string_view(uploader->GetValue()) : std::string_view();
}

// The torrent's name from its allowed entry, or its hash in hex when there is none.
std::string TorrentName(const CTracker& tracker, const std::string& hash) {
  if (tracker.m_allowed) {
    const auto* entry = tracker.m_allowed->GetItemAs<CAtomList>(hash);
    if (entry && entry->GetValuePtr().size() == 6 && entry->GetValuePtr()[1]) {
      return entry->GetValuePtr()[1]->ToString();
    }
  }
  return HashToHex(hash);
}

void AppendOwnTorrents(std::string& body, const CTracker& tracker, const UserInfo& user) {
  if (!tracker.m_tags) return;
  bool any = false;
  for (const auto& [hash, atom] : std::as_const(*tracker.m_tags).GetValuePtr()) {
    const auto* record = AtomAs<CAtomDicti>(atom.get());
    // An uploader-less record yields an empty view, which would equal an empty login. ServeLogin
    // turns empty logins away first, so such records belong to nobody.
    if (!record || UploaderOf(*record) != user.login) continue;
    // The heading waits for the first match, so a user without torrents gets no empty list.
    if (!any) body += "<p>Your Torrents</p>\n<ul>\n";
    any = true;
    const std::string hex = HashToHex(hash);
    body += "<li><a href=\"/stats.html?info_hash=" + hex + "\">" +
            HtmlEscape(TorrentName(tracker, hash)) + "</a>";
    if (tracker.m_settings.deleteOwnTorrents) {
      body += " [<a href=\"/login.html?del=" + hex + "\">DELETE</a>]";
    }
    body += "</li>\n";
  }
  if (any) body += "</ul>\n";
}

// The deletion of one's own torrent. True when it wrote the page's last paragraph; false when
// the page goes on with the list (the tracker keeps no allowed table to delete from).
bool DeleteOwnTorrent(std::string& body, CTracker& tracker, const HttpRequest& request,
                      const UserInfo& user) {
  const std::string& text = Param(request, "del");
  const std::string hash = HexToHash(text);
  if (hash.empty()) {
    body += "<p>Unable to delete torrent " + HtmlEscape(text) +
            ". The info hash is invalid. Click <a href=\"/login.html\">here</a> to return to the "
            "login page.</p>\n";
    return true;
  }
  // From here on the text is 40 hex digits, safe anywhere in the page.
  if (Param(request, "ok") != "1") {
    body += "<p>Are you sure you want to delete the torrent " + text + "?</p>\n";
    body += "<p><a href=\"/login.html?del=" + text + "&ok=1\">OK</a></p>\n";
    return true;
  }
  // Ownership is checked on the confirmed request, just before the removal, so a hand-made link
  // with ok=1 is refused as well. No tags table means no known owner, and so no deletion.
  const auto* record = tracker.m_tags ? tracker.m_tags->GetItemAs<CAtomDicti>(hash) : nullptr;
  if (!record || UploaderOf(*record) != user.login) {
    body += "<p>Unable to delete torrent " + text +
            ". You didn't upload that torrent. Click <a href=\"/login.html\">here</a> to return "
            "to the login page.</p>\n";
    return true;
  }
  if (!tracker.m_allowed) return false;
  tracker.RemoveTorrent(hash);
  body += "<p>Deleted torrent " + text +
          ". Click <a href=\"/login.html\">here</a> to return to the login page.</p>\n";
  return true;
}

void ServeLogin(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user) {
  if (user.login.empty()) {
    BasicChallenge(response, gstrRealm);
    return;
  }
  const uint64_t start = PageStartTime();
  const bool logout = Param(request, "logout") == "1";
  PageHead(response, kLoginFrame.title);
  // Logging out sends the same two cookies with a date about a month in the past, which makes the
  // browser drop them; any other visit renews them for about a month.
  const std::string expiry = CookieExpiry(std::time(nullptr), logout);
  response.headers.emplace("Pragma", "No-Cache");
  response.headers.emplace("Set-Cookie", LoginCookie(user.login, expiry));
  response.headers.emplace("Set-Cookie", Md5Cookie(user.md5, expiry));

  std::string& body = response.body;
  body += "<h3>VORB Login - " + HtmlEscape(user.login) + "</h3>\n";
  if (logout) {
    body +=
        "<p>Logging out... You may need to close your browser window to completely "
        "logout.</p>\n";
    ReturnLink(body);
    PageEnd(body, tracker, start);
    return;
  }
  body += "<p>You signed up on " + user.created + ".</p>\n";
  body +=
      "<p><a href=\"/login.html?logout=1\">Logout</a> | <a href=\"/index.html\">Return to "
      "Tracker</a></p>\n";
  if (user.access & ACCESS_UPLOAD) {
    body += "<p class=\"uploadlink\"><a href=\"/upload.html\">Upload a New Torrent</a></p>\n";
  }
  if (user.access & ACCESS_ADMIN) {
    body += "<p class=\"adminlinks\"><a href=\"/users.html\">User Configuration</a> | \n";
    body += "<a href=\"/admin.html\">Admin Panel</a></p>\n";
  }
  // The list is left out only when the deletion step wrote its own paragraph. With the setting
  // off, "del" is ignored and the list appears as usual.
  if (!(tracker.m_settings.deleteOwnTorrents && HasParam(request, "del") &&
        DeleteOwnTorrent(body, tracker, request, user))) {
    AppendOwnTorrents(body, tracker, user);
  }
  PageEnd(body, tracker, start);
}

}  // namespace

void BasicChallenge(HttpResponse& response, std::string_view realm) {
  response.status = "401 Unauthorized";
  response.headers.emplace("Content-Type", "text/plain");
  response.headers.emplace("WWW-Authenticate", "Basic realm=\"" + std::string(realm) + "\"");
  response.body = "401 Unauthorized";
  response.compress = false;
}

// Gives a cookie date one calendar month from now, or one month back for a logout; empty when the
// time cannot be converted.
std::string CookieExpiry(std::time_t now, bool logout) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) return {};
  // The month may leave the range 0 to 11 here: January minus one is -1, which timegm turns into
  // December of the year before. January 31 plus one becomes February 31, so March 3 in a common
  // year.
  utc.tm_mon += logout ? -1 : 1;
  // timegm normalises: a day the new month lacks carries over into the next.
  const std::time_t moved = timegm(&utc);
  if (moved == static_cast<std::time_t>(-1) || !gmtime_r(&moved, &utc)) return {};
  char text[64];
  // The names come from the tables above so that they stay English in any locale. A four-digit
  // year makes 29 characters, well within the buffer, so the returned length is also the length
  // stored.
  const int length = std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT",
                                   kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12],
                                   utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string LoginCookie(std::string_view login, std::string_view expiry) {
  return Cookie("login", login, expiry);
}

std::string Md5Cookie(std::string_view md5, std::string_view expiry) {
  return Cookie("md5", md5, expiry);
}

void InstallLoginPage(CTracker& tracker) { tracker.SetPage(Page::kLogin, ServeLogin); }
