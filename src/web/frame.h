// The page frame: the pieces every HTML page of the web front end is built from, with their
// fixed texts, and the layout rules several pages share (row parity, sort link pairs, progress
// bars, count colours). A page handler reads the clock with PageStartTime, calls PageHead, then
// appends its own content and these pieces to the response body in its order, and finishes with
// PageEnd (the generation line and the tail). A page that refuses without a page calls
// RefusePage.
//
// Every function here appends to a body or response it borrows and keeps nothing. They run on
// the main thread with the page handler that calls them; the tracker is only read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/user.h"

class CTracker;

// One row of the page table: the page's title line, heading line (empty when none) and the class
// suffix of its login line (empty for the login page, which has no login line).
struct PageFrame {
  std::string_view title;
  std::string_view heading;
  std::string_view loginClass;
};

inline constexpr PageFrame kIndexFrame{"<title>VORB Tracker Info</title>\n", "", "index"};
inline constexpr PageFrame kStatsFrame{"<title>VORB File Info</title>\n",
                                       "<h3>VORB File Info</h3>\n", "stats"};
inline constexpr PageFrame kUploadFrame{"<title>VORB Torrent Uploader</title>\n",
                                        "<h3>VORB Torrent Uploader</h3>\n", "upload"};
// The heading of an upload's result is the result's own.
inline constexpr PageFrame kUploadResultFrame{"<title>VORB File Uploader</title>\n", "", "upload"};
inline constexpr PageFrame kInfoFrame{"<title>VORB Tracker Info</title>\n",
                                      "<h3>VORB Tracker Info</h3>\n", "info"};
inline constexpr PageFrame kLoginFrame{"<title>VORB Login</title>\n", "", ""};
inline constexpr PageFrame kSignupFrame{"<title>VORB Signup</title>\n", "<h3>VORB Signup</h3>\n",
                                        "signup"};
inline constexpr PageFrame kUsersFrame{"<title>VORB Users Info</title>\n",
                                       "<h3>VORB Users Info</h3>\n", "upload"};
inline constexpr PageFrame kCommentsFrame{"<title>VORB Comments</title>\n",
                                          "<h3>VORB Comments</h3>\n", "comments"};
inline constexpr PageFrame kAdminFrame{"<title>VORB Admin Panel</title>\n",
                                       "<h3>VORB Admin Panel</h3>\n", "admin"};

// The clock reading a page starts with (GetTicks), for its generation line.
uint64_t PageStartTime();

// Status "200 OK", the Content-Type "text/html; charset=" + vorb_charset, and "<html>\n",
// "<head>\n", the title line, the style sheet link, extraHead (the index page's RSS line),
// "</head>\n", "<body>\n".
void PageHead(HttpResponse& response, std::string_view titleLine, std::string_view extraHead = {});
// "<link rel=stylesheet ...>\n" for vorb_style_sheet, used as configured; nothing when it is
// empty. PageHead writes it.
void StyleSheetLink(std::string& body);
// The login line with the class "login1_" or "login2_" + suffix; the login name HTML-escaped.
void LoginLine(std::string& body, const UserInfo& user, std::string_view suffix);
// PageHead, the login line (unless frame has no login class) and the heading line, in that order:
// the opening most pages share.
void PageOpen(HttpResponse& response, const PageFrame& frame, const UserInfo& user,
              std::string_view extraHead = {});
// "<p><a href=\"/index.html\">Return to Tracker</a></p>\n".
void ReturnLink(std::string& body);
// "<p class=\"denied\">You are not authorized to view this page.</p>\n".
void DeniedParagraph(std::string& body);
// "<p class=\"gen\">Generated in T seconds.</p>\n" when vorb_show_gen_time is on, T the
// milliseconds since start as seconds with three decimals.
void GenerationLine(std::string& body, const CTracker& tracker, uint64_t start);
// "</body>\n</html>\n".
void PageTail(std::string& body);
// The generation line, then the tail: how almost every page ends.
void PageEnd(std::string& body, const CTracker& tracker, uint64_t start);

// A refusal without a page: only the status ("403 Forbidden", "404 Not Found", "400 Bad
// Request"); no header, an empty body.
void RefusePage(HttpResponse& response, std::string_view status);

// The opening of data row n of a table (counted from 0): "<tr class=\"odd\">" for even n, so that
// the first row is "odd", and "<tr class=\"even\">" for odd n.
std::string_view RowOpen(std::size_t n);

// Sorts a table's rows by less, or for a descending order by less with its arguments swapped
// (never by reversing), and stably: rows with equal keys keep the table's order either way, so a
// page is the same bytes every time.
template <typename Row, typename Less>
void StableSortRows(std::vector<Row>& rows, const Less& less, bool descending) {
  if (descending) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&less](const Row& a, const Row& b) { return less(b, a); });
  } else {
    std::stable_sort(rows.begin(), rows.end(), less);
  }
}

// After a sortable header text, when vorb_allow_sort is on: "<br><a class=\"sort\" href=\"" +
// link(ascending) + "\">A</a> <a class=\"sort\" href=\"" + link(descending) + "\">Z</a>", where
// link(code) = linkPrefix + code + linkSuffix. Nothing when sorting is off. The prefix and suffix
// go in as given: callers escape what they put there.
void SortLinkPair(std::string& body, const CTracker& tracker, std::string_view linkPrefix,
                  int ascending, int descending, std::string_view linkSuffix = {});
// The progress bar for a whole percentage (clamped to 0..100), drawn only when image_bar_fill and
// image_bar_trans are both set: "<br>", the fill image of width P when P > 0, the transparent one
// of width 100 - P when P < 100.
void ProgressBar(std::string& body, const CTracker& tracker, int64_t percent);
// The colour of a seeder or leecher count: "red" for 0 (and below), "yellow" for 1 to 4, "green"
// from 5.
std::string_view CountColour(int64_t count);

// A request parameter (already URL-decoded), empty when absent.
const std::string& Param(const HttpRequest& request, std::string_view key);
// Whether the parameter is present, even empty.
bool HasParam(const HttpRequest& request, std::string_view key);
