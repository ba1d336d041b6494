/*
 * Shows the signup form and, once its four fields arrive in the query, checks them and adds the
 * user. ServeSignup writes the page and chooses between a denial for users without ACCESS_SIGNUP,
 * the blank form, a refusal and the signup itself. SignupRefusal does the checking and changes
 * nothing; AddUser may run only after it has returned an empty string. The settings supply both
 * the name limit and the new member's access.
 */
#include "web/signup.h"

#include "tracker/tracker.h"
#include "tracker/users.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// Closes the paragraph that the refusals in SignupRefusal open, so it has to come last in them.
constexpr std::string_view kReturn =
    " Click <a href=\"/signup.html\">here</a> to return to the signup page.</p>\n";

// The field names must stay the ones ServeSignup looks for: if one differs, sending the form just
// shows the form again.
void AppendForm(std::string& body, const std::string& nameLength) {
  body += "<form method=\"get\" action=\"/signup.html\">\n";
  body += "<p><strong>Signup</strong></p>\n";
  body += "<ul>\n";
  body += "<li>Names must be less than " + nameLength + " characters long</li>\n";
  body += "<li>Names are case sensitive</li>\n";
  body += "<li>No HTML</li>\n";
  body += "</ul>\n";
  body +=
      "<input name=\"us_login\" type=text size=24 maxlength=" + nameLength + "> Login<br><br>\n";
  body += "<input name=\"us_password\" type=password size=20> Password<br>\n";
  body += "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n";
  body += "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n";
  body += "<input type=submit value=\"Signup\">\n";
  body += "</form>\n";
}

void ServeSignup(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                 const UserInfo& user) {
  PageHead(response, kSignupFrame.title);
  std::string& body = response.body;
  ReturnLink(body);
  LoginLine(body, user, kSignupFrame.loginClass);
  body += kSignupFrame.heading;
  if (!(user.access & ACCESS_SIGNUP)) {
    DeniedParagraph(body);
  } else if (HasParam(request, "us_login") && HasParam(request, "us_password") &&
             HasParam(request, "us_password_verify") && HasParam(request, "us_email")) {
    // A field that was sent but left blank gets this far and is refused; a field that was not sent
    // brings back the form instead.
    const SignupFields fields{Param(request, "us_login"), Param(request, "us_password"),
                              Param(request, "us_password_verify"), Param(request, "us_email")};
    const std::string refusal = SignupRefusal(tracker, fields);
    if (!refusal.empty()) {
      body += refusal;
    } else {
      tracker.AddUser(fields.login, fields.password, tracker.m_settings.memberAccess, fields.email);
      body +=
          "<p>Thanks! You've successfully signed up! Click <a href=\"/login.html\">here</a> to "
          "login.</p>\n";
    }
  } else {
    AppendForm(body, std::to_string(tracker.m_settings.nameLength));
  }
  // This page has no generation line.
  PageTail(body);
}

}  // namespace

std::string SignupRefusal(const CTracker& tracker, const SignupFields& fields) {
  const std::string& login = fields.login;
  if (login.empty() || fields.password.empty() || fields.verify.empty() || fields.email.empty()) {
    return "<p>Unable to signup. You must fill in all the fields." + std::string(kReturn);
  }
  const int32_t nameLength = tracker.m_settings.nameLength;
  // The first check has ruled out an empty login, which front() and back() need. A negative limit
  // is tested before the cast, which would turn -1 into a huge length. With a limit of 20, a name
  // of 20 bytes passes and one of 21 is refused.
  if (login.front() == ' ' || login.back() == ' ' || nameLength < 0 ||
      login.size() > static_cast<std::size_t>(nameLength) || login.find(':') != std::string::npos) {
    return "<p>Unable to signup. Your name must be less than " + std::to_string(nameLength) +
           " characters long and it must not start or end with spaces." + std::string(kReturn);
  }
  if (fields.email.find('@') == std::string::npos || fields.email.find('.') == std::string::npos) {
    return "<p>Unable to signup. Your e-mail address is invalid." + std::string(kReturn);
  }
  if (fields.password != fields.verify) {
    return "<p>Unable to signup. The passwords did not match." + std::string(kReturn);
  }
  if (tracker.m_users->GetItem(login) != nullptr) {
    // The name is echoed from the request, so it is escaped before it goes into the page.
    return "<p>Unable to signup. The user \"" + HtmlEscape(login) + "\" already exists." +
           std::string(kReturn);
  }
  return {};
}

void InstallSignupPage(CTracker& tracker) { tracker.SetPage(Page::kSignup, ServeSignup); }
