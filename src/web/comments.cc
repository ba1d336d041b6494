// "/comments.html?info_hash=<40 hex digits>": a torrent's file information and comment thread,
// the form to post a comment, and the moderators' deletion of one comment or the whole thread.
// Changes go through the tracker's comment operations, which save the comments file.
#include <string>

#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/number.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// The form's check before it is sent, written between the head and the body. maxLength is
// vorb_comment_length in decimal.
void ValidationScript(std::string& body, const std::string& maxLength) {
  body += "<script language=\"javascript\">\n";
  body += "function validate( theform ) {\n";
  body += "if( theform.comment.value == \"\" ) {\n";
  body += "\talert( \"You must fill in all the fields.\" );\n";
  body += "\treturn false; }\n";
  body += "if( theform.comment.value.length > " + maxLength + " ) {\n";
  body += "\talert( \"Your message is too long.\\nReduce your message to " + maxLength +
          " characters.\\nIt is currently \" + theform.comment.value.length + \" characters "
          "long.\" );\n";
  body += "\treturn false; }\n";
  body += "else { return true; }\n";
  body += "}\n";
  body += "function checklength( theform ) {\n";
  body += "alert( \"Your message is \" + theform.comment.value.length + \" characters long.\" );\n";
  body += "}\n";
  body += "</script>\n";
}

// "... Click here to return to the comments page." for the thread of hex.
std::string ReturnToComments(const std::string& hex) {
  return " Click <a href=\"/comments.html?info_hash=" + hex +
         "\">here</a> to return to the comments page.</p>\n";
}

// The torrent's facts from its allowed entry, when it has one of six items.
void FileInformation(std::string& body, const CTracker& tracker, const std::string& hash,
                     const std::string& hex) {
  const auto* entry = tracker.m_allowed->GetItemAs<CAtomList>(hash);
  if (!entry || entry->GetValuePtr().size() != 6) return;
  const auto& items = entry->GetValuePtr();
  body += "<p>File Information</p>\n<ul>\n";
  if (items[1]) {
    body += "<li><strong>Name:</strong> " + HtmlEscape(items[1]->ToString()) + "</li>\n";
  }
  body += "<li><strong>Info Hash:</strong> " + hex + "</li>\n";
  if (items[2]) {
    body += "<li><strong>Added:</strong> " + HtmlEscape(items[2]->ToString()) + "</li>\n";
  }
  if (const auto* size = AtomAs<CAtomLong>(items[3].get())) {
    body += "<li><strong>Size:</strong> " + BytesToText(size->GetValue()) + "</li>\n";
  }
  if (const auto* files = AtomAs<CAtomInt>(items[4].get())) {
    body += "<li><strong>Files:</strong> " + files->ToString() + "</li>\n";
  }
  body += "</ul>\n";
  // Shown even when empty, as the statistics page shows it.
  if (items[5] && tracker.m_settings.showFileComment) {
    body += "<p>File Comment</p>\n<table summary=\"file comment\">\n";
    body += "<tr><td class=\"com_body\"><code>" + HtmlEscape(items[5]->ToString()) +
            "</code></td></tr>\n";
    body += "</table>\n";
  }
}

// The moderators' deletions. True when one was asked for and answered (the page ends there).
bool Moderate(CTracker& tracker, const HttpRequest& request, std::string& body,
              const std::string& hash, const std::string& hex) {
  if (Param(request, "delall") == "1") {
    tracker.DeleteComments(hash);
    body += "<p>Deleted all comments." + ReturnToComments(hex);
    return true;
  }
  const std::string& del = Param(request, "del");
  if (del.empty() || !tracker.m_comments->GetItemAs<CAtomList>(hash)) return false;
  const int64_t number = AtoI(del);
  if (number >= 1 && tracker.DeleteComment(hash, static_cast<std::size_t>(number - 1))) {
    body += "<p>Deleted comment " + HtmlEscape(del) + "." + ReturnToComments(hex);
  } else {
    body += "<p>Unable to delete comment " + HtmlEscape(del) + ". The comment number is invalid." +
            ReturnToComments(hex);
  }
  return true;
}

void PostComment(CTracker& tracker, const HttpRequest& request, const UserInfo& user,
                 std::string& body, const std::string& hash, const std::string& hex) {
  std::string text = Param(request, "comment");
  const int32_t limit = tracker.m_settings.commentLength;
  text.resize(std::min<std::size_t>(text.size(), limit > 0 ? static_cast<std::size_t>(limit) : 0));
  if (text.empty()) {
    body += "<p>You must fill in all the fields." + ReturnToComments(hex);
    return;
  }
  tracker.AddComment(hash, request.PeerAddress(), user.login, text);
  body +=
      "<p>Your comment has been posted. DO NOT REFRESH THIS PAGE OR YOUR COMMENT WILL BE POSTED "
      "TWICE." +
      ReturnToComments(hex);
}

// The address a reader is shown: whole to moderators, "HIDDEN" for a named poster, else the last
// number masked.
std::string ShownAddress(const std::string& ip, bool named, bool moderator) {
  if (moderator) return ip;
  if (named) return "HIDDEN";
  const std::size_t dot = ip.rfind('.');
  return dot == std::string::npos ? ip : ip.substr(0, dot + 1) + "xxx";
}

void Thread(std::string& body, const CAtomList* thread, const std::string& hex, bool moderator) {
  bool shown = false;
  std::size_t number = 0;
  if (thread) {
    for (const auto& item : thread->GetValuePtr()) {
      ++number;  // every item counts, shown or not: the numbers are what deletion uses
      const auto* comment = AtomAs<CAtomDicti>(item.get());
      if (!comment) continue;
      const CAtom* ip = comment->GetItem("ip");
      const CAtom* text = comment->GetItem("comment");
      const CAtom* time = comment->GetItem("time");
      if (!ip || !text || !time) continue;
      if (!shown) {
        body += "<p>Comments";
        if (moderator) {
          body += " [<a href=\"/comments.html?info_hash=" + hex + "&delall=1\">Delete All</a>]";
        }
        body += "</p>\n<table summary=\"comments\">\n";
        shown = true;
      }
      const CAtom* name = comment->GetItem("name");
      const std::string address = HtmlEscape(ShownAddress(ip->ToString(), name, moderator));
      body += "<tr class=\"com_header\"><td class=\"com_header\"><code>Comment " +
              std::to_string(number) + " posted by ";
      if (name) {
        body += "<strong>" + HtmlEscape(name->ToString()) + "</strong> (" + address + ")";
      } else {
        body += address;
      }
      body += " on " + HtmlEscape(time->ToString());
      if (moderator) {
        body += " [<a href=\"/comments.html?info_hash=" + hex + "&del=" + std::to_string(number) +
                "\">Delete</a>]";
      }
      body += "</code></td></tr>\n";
      body += "<tr class=\"com_body\"><td class=\"com_body\"><code>" +
              HtmlEscape(text->ToString()) + "</code></td></tr>\n";
    }
  }
  body += shown ? "</table>\n" : "<p>No Comments Posted</p>\n";
}

void PostForm(std::string& body, const std::string& hex, const std::string& maxLength) {
  body += "<p>Post A Comment</p>\n";
  body +=
      "<form method=\"get\" action=\"/comments.html\" name=\"form\" onSubmit=\"return validate( "
      "this )\">\n";
  body += "<ul>\n<li>Comments must be less than " + maxLength + " characters long</li>\n";
  body += "<li>No HTML</li>\n</ul>\n";
  body += "<input name=\"info_hash\" type=hidden value=\"" + hex + "\">\n";
  body += "<textarea name=\"comment\" rows=8 cols=64></textarea><br><br>\n";
  body +=
      "<a href=\"javascript:checklength( document.form );\">[check message length]</a><br><br>\n";
  body += "<input type=submit value=\"Submit\">\n</form>\n";
}

void ServeComments(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                   const UserInfo& user) {
  const uint64_t start = PageStartTime();
  if (!tracker.m_allowed || !tracker.m_settings.allowComments) {
    RefusePage(response, "403 Forbidden");
    return;
  }
  const std::string maxLength = std::to_string(tracker.m_settings.commentLength);
  // The validation script sits between the head and the body, so this page opens by hand.
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/html; charset=" + gstrCharSet);
  std::string& body = response.body;
  body += "<html>\n<head>\n";
  body += kCommentsFrame.title;
  StyleSheetLink(body);
  body += "</head>\n";
  ValidationScript(body, maxLength);
  body += "<body>\n";
  LoginLine(body, user, kCommentsFrame.loginClass);
  body += kCommentsFrame.heading;
  ReturnLink(body);

  // The hex text is echoed into links only once it has converted: then it is 40 hex digits.
  const std::string& hex = Param(request, "info_hash");
  const std::string hash = HexToHash(hex);
  if (!(user.access & ACCESS_VIEW)) {
    DeniedParagraph(body);
  } else if (!hash.empty()) {
    const bool moderator = (user.access & ACCESS_EDIT) != 0;
    if (!moderator || !Moderate(tracker, request, body, hash, hex)) {
      FileInformation(body, tracker, hash, hex);
      // A torrent without a thread reads as an empty one; the thread is made by its first post.
      const CAtom* entry = tracker.m_comments->GetItem(hash);
      const auto* thread = AtomAs<CAtomList>(entry);
      if (!entry || thread) {
        if ((user.access & ACCESS_COMMENTS) && HasParam(request, "comment")) {
          PostComment(tracker, request, user, body, hash, hex);
          PageEnd(body, tracker, start);
          return;
        }
        Thread(body, thread, hex, moderator);
      }
      if (user.access & ACCESS_COMMENTS) {
        PostForm(body, hex, maxLength);
      } else {
        body += "<p class=\"denied\">You are not authorized to post comments.</p>\n";
      }
    }
  }
  PageEnd(body, tracker, start);
}

}  // namespace

void InstallCommentsPage(CTracker& tracker) { tracker.SetPage(Page::kComments, ServeComments); }
