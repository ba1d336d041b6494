/*
 * Builds the HTML shared by the page handlers by appending fixed text and a few computed values to
 * the response body they pass in. The opening pieces leave the html and body elements open and the
 * tail closes them, so a handler's own content must be appended in between. The start ticks travel
 * through the handler to the generation line, while tracker settings and two globals, read at each
 * call, decide which optional pieces appear.
 */
#include "web/frame.h"

#include <algorithm>

#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/text.h"
#include "util/time.h"

uint64_t PageStartTime() { return GetTicks(); }

// The comments page writes these same steps by hand to fit its script between head and body, so a
// change to the status, header or markup here is needed there too.
void PageHead(HttpResponse& response, std::string_view titleLine, std::string_view extraHead) {
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/html; charset=" + gstrCharSet);
  std::string& body = response.body;
  body += "<html>\n<head>\n";
  body += titleLine;
  StyleSheetLink(body);
  body += extraHead;
  body += "</head>\n<body>\n";
}

void StyleSheetLink(std::string& body) {
  if (gstrStyleSheet.empty()) return;
  body += "<link rel=stylesheet type=\"text/css\" href=\"";
  body += gstrStyleSheet;
  body += "\">\n";
}

void LoginLine(std::string& body, const UserInfo& user, std::string_view suffix) {
  // An empty login name is what marks a visitor as not logged in.
  if (!user.login.empty()) {
    body += "<p class=\"login2_";
    body += suffix;
    body += "\">You are logged in as <span class=\"username\">";
    body += HtmlEscape(user.login);
    body += "</span>. Click <a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";
  } else {
    body += "<p class=\"login1_";
    body += suffix;
    body += "\">You are not logged in. Click <a href=\"/login.html\">here</a> to login.</p>\n";
  }
}

void PageOpen(HttpResponse& response, const PageFrame& frame, const UserInfo& user,
              std::string_view extraHead) {
  PageHead(response, frame.title, extraHead);
  if (!frame.loginClass.empty()) LoginLine(response.body, user, frame.loginClass);
  response.body += frame.heading;
}

void ReturnLink(std::string& body) {
  body += "<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
}

void DeniedParagraph(std::string& body) {
  body += "<p class=\"denied\">You are not authorized to view this page.</p>\n";
}

void GenerationLine(std::string& body, const CTracker& tracker, uint64_t start) {
  if (!tracker.m_settings.showGenTime) return;
  body += "<p class=\"gen\">Generated in ";
  // Both readings must come from GetTicks, which follows the wall clock; if that was set back
  // meanwhile, the line reads 0.000.
  body += ElapsedText(start, GetTicks());
  body += " seconds.</p>\n";
}

void PageTail(std::string& body) { body += "</body>\n</html>\n"; }

void PageEnd(std::string& body, const CTracker& tracker, uint64_t start) {
  GenerationLine(body, tracker, start);
  PageTail(body);
}

void RefusePage(HttpResponse& response, std::string_view status) {
  response.status = status;
  // Drops whatever was already put in the response, so a handler can still refuse after it has
  // begun a page.
  response.headers.clear();
  response.body.clear();
}

std::string_view RowOpen(std::size_t n) {
  return n % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
}

void SortLinkPair(std::string& body, const CTracker& tracker, std::string_view linkPrefix,
                  int ascending, int descending, std::string_view linkSuffix) {
  if (!tracker.m_settings.allowSort) return;
  body += "<br><a class=\"sort\" href=\"";
  body += linkPrefix;
  body += std::to_string(ascending);
  body += linkSuffix;
  body += "\">A</a> <a class=\"sort\" href=\"";
  body += linkPrefix;
  body += std::to_string(descending);
  body += linkSuffix;
  body += "\">Z</a>";
}

void ProgressBar(std::string& body, const CTracker& tracker, int64_t percent) {
  const TrackerSettings& settings = tracker.m_settings;
  if (settings.imageBarFill.empty() || settings.imageBarTrans.empty()) return;
  // Damaged counts (left above the size) must not draw a bar wider than its frame.
  const int64_t p = std::clamp<int64_t>(percent, 0, 100);
  body += "<br>";
  if (p > 0) {
    body += "<img src=\"" + settings.imageBarFill + "\" width=" + std::to_string(p) + " height=8>";
  }
  // The two widths add up to 100: 30 percent gives 30 and 70, while 0 and 100 each draw a single
  // image, never one of zero width.
  if (p < 100) {
    body += "<img src=\"" + settings.imageBarTrans + "\" width=" + std::to_string(100 - p) +
            " height=8>";
  }
}

std::string_view CountColour(int64_t count) {
  if (count <= 0) return "red";
  return count < 5 ? "yellow" : "green";
}

const std::string& Param(const HttpRequest& request, std::string_view key) {
  // Static so that the reference returned for an absent key stays valid after the call; a found
  // value is referenced inside the request and must not outlive it.
  static const std::string kNone;
  const auto it = request.params.find(key);
  return it == request.params.end() ? kNone : it->second;
}

// Tells an empty value from an absent one, which Param cannot: the comments page thereby answers
// an empty post with its own message.
bool HasParam(const HttpRequest& request, std::string_view key) {
  return request.params.find(key) != request.params.end();
}
