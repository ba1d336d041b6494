// "/users.html": the administrators' page for accounts. Creates users with any access bits,
// edits a user's password, e-mail and access bits, deletes users after a confirmation, and lists
// every user with search, eight sorts and paging. Everything is a GET; the parameters decide.
// While the users table is empty every request has every bit, so this is where the first
// administrator is made.
#include "tracker/users.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tracker/tracker.h"
#include "util/number.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"
#include "web/user_list.h"

namespace {

// Begins with a space and closes the paragraph, so the sentence before it must leave its own
// paragraph open.
constexpr std::string_view kBackToUsers =
    " Click <a href=\"/users.html\">here</a> to return to the users page.</p>\n";

// The access checkboxes in the order the forms show them: parameter suffix, bit, label.
struct AccessBox {
  std::string_view suffix;
  uint32_t bit;
  // Starts with the bracket that closes the input tag, which AccessBoxes leaves open up to this
  // point.
  std::string_view label;
};
// Both the writing side (AccessBoxes) and the reading side (AccessFromBoxes) walk this table, so a
// row added here appears in both forms and is read back without further changes.
constexpr AccessBox kAccessBoxes[] = {
    {"view", ACCESS_VIEW, "> View Access (Basic)<br>\n"},
    {"dl", ACCESS_DL, "> DL Access (Downloader)<br>\n"},
    {"comments", ACCESS_COMMENTS, "> Comments Access (Poster)<br>\n"},
    {"upload", ACCESS_UPLOAD, "> Upload Access (Uploader)<br>\n"},
    {"edit", ACCESS_EDIT, "> Edit Access (Moderator)<br>\n"},
    {"admin", ACCESS_ADMIN, "> Admin Access (Admin)<br>\n"},
    {"signup", ACCESS_SIGNUP, "> Signup Access<br><br>\n"},
};

// A bit is set when its box's parameter is exactly "on", as browsers send a ticked box.
uint32_t AccessFromBoxes(const HttpRequest& request) {
  // Browsers send nothing for an unticked box, so the mask is built up from 0 and a missing
  // parameter means a cleared bit. With only "view" and "dl" ticked the result is ACCESS_VIEW |
  // ACCESS_DL; a bit without a row in the table can't come out of here.
  uint32_t access = 0;
  for (const AccessBox& box : kAccessBoxes) {
    if (Param(request, "us_access_" + std::string(box.suffix)) == "on") access |= box.bit;
  }
  return access;
}

// Writes one checkbox per table row, ticked where its bit is in checked. The " checked" attribute
// has to come before the label, because the label's first character ends the tag.
void AccessBoxes(std::string& body, uint32_t checked) {
  for (const AccessBox& box : kAccessBoxes) {
    body += "<input name=\"us_access_";
    body += box.suffix;
    body += "\" type=checkbox";
    if (checked & box.bit) body += " checked";
    body += box.label;
  }
}

// The number may be stored as either integer atom, so both types are tried; a missing "access" or
// one of another type gives the fallback. The callers choose differently: the list passes the
// guests' access, the edit form passes 0.
uint32_t RecordAccess(const CAtomDicti& record, uint32_t fallback) {
  const CAtom* access = record.GetItem("access");
  if (const auto* value = AtomAs<CAtomLong>(access))
    return static_cast<uint32_t>(value->GetValue());
  if (const auto* value = AtomAs<CAtomInt>(access)) return static_cast<uint32_t>(value->GetValue());
  return fallback;
}

// Runs the checks as one chain in which the first failure writes its message and ends the request.
// AddUser is reached only with all four fields filled, a usable login, equal passwords and a login
// the table doesn't hold yet.
void Create(CTracker& tracker, const HttpRequest& request, std::string& body) {
  const std::string& login = Param(request, "us_login");
  const std::string& password = Param(request, "us_password");
  const std::string& verify = Param(request, "us_password_verify");
  const std::string& email = Param(request, "us_email");
  if (login.empty() || password.empty() || verify.empty() || email.empty()) {
    body += "<p>Unable to create user. You must fill in all the fields.</p>\n";
    body += "<p>What would you like to do?</p>\n";
    body +=
        "<p><a href=\"javascript:history.back()\">Make Corrections</a> | <a "
        "href=\"/users.html\">Start Over</a></p>\n";
  } else if (!LoginUsable(login)) {
    // Such a name could never log in; the signup page's name message says what a name must be.
    body += "<p>Unable to create user. Your name must be less than " +
            std::to_string(tracker.m_settings.nameLength) +
            " characters long and it must not start or end with spaces.";
    body += kBackToUsers;
  } else if (password != verify) {
    body += "<p>Unable to create user. The passwords did not match.";
    body += kBackToUsers;
  } else if (tracker.m_users->GetItem(login)) {
    // Any value stored under the login counts as existing, even one that is not a dictionary. The
    // login comes straight from the request, so it is escaped before it goes into the page.
    body += "<p>Unable to create user. The user \"" + HtmlEscape(login) + "\" already exists.";
    body += kBackToUsers;
  } else {
    tracker.AddUser(login, password, AccessFromBoxes(request), email);
    body += "<p>Created user \"" + HtmlEscape(login) + "\".";
    body += kBackToUsers;
  }
}

// Serves both halves of an edit. Without ok=1 it writes the form, whose hidden fields repeat the
// login, the action and ok=1; submitting that form leads back here, and the branch for ok=1 then
// saves.
void Edit(CTracker& tracker, const HttpRequest& request, std::string& body,
          const std::string& login) {
  // A value that is not a dictionary reads as missing here, so it gets the same message as an
  // unknown login.
  const auto* record = tracker.m_users->GetItemAs<CAtomDicti>(login);
  if (!record) {
    body += "<p>Unable to edit user. The user \"" + HtmlEscape(login) + "\" does not exist.";
    body += kBackToUsers;
    return;
  }
  if (Param(request, "ok") == "1") {
    const std::string& password = Param(request, "us_password");
    const std::string& verify = Param(request, "us_password_verify");
    // Stays nullopt unless both password fields are filled, which is how EditUser learns that no
    // new password was given. Only two filled fields are compared, and a mismatch returns before
    // anything is changed.
    std::optional<std::string> newPassword;
    if (!password.empty() && !verify.empty()) {
      if (password != verify) {
        body += "<p>Unable to edit user. The passwords did not match.";
        body += kBackToUsers;
        return;
      }
      newPassword = password;
    }
    // E-mail and access are passed on whole, whatever the form held: a blanked e-mail goes in as
    // an empty string and an unticked box as a cleared bit. That is why the form below must be
    // filled with the stored values first.
    tracker.EditUser(login, newPassword, Param(request, "us_email"), AccessFromBoxes(request));
    body += "<p>Edited user \"" + HtmlEscape(login) + "\".";
    body += kBackToUsers;
    return;
  }

  // Attribute values take the attribute escape, so a name or address with a line break comes
  // back from the form exactly as stored.
  body += "<form method=\"get\" action=\"/users.html\">\n";
  body += "<p><strong>Edit User \"" + HtmlEscape(login) + "\"</strong></p>\n";
  body += "<input name=\"user\" type=hidden value=\"" + HtmlAttrEscape(login) + "\">\n";
  body += "<input name=\"action\" type=hidden value=\"edit\">\n";
  body += "<input name=\"ok\" type=hidden value=1>\n";
  body += "<input name=\"us_password\" type=password size=20> Password (optional)<br>\n";
  body +=
      "<input name=\"us_password_verify\" type=password size=20> Verify Password "
      "(optional)<br><br>\n";
  body += "<input name=\"us_email\" type=text size=40";
  if (const auto* email = record->GetItemAs<CAtomString>("email")) {
    body += " value=\"" + HtmlAttrEscape(email->GetValue()) + "\"";
  }
  body += "> E-Mail<br><br>\n";
  // The fallback is 0 and not the guests' access: ticked guest bits would be sent back on submit
  // and passed to EditUser as the user's own.
  AccessBoxes(body, RecordAccess(*record, 0));
  body += "<input type=submit value=\"Edit User\">\n</form>\n";
}

// Takes two requests: the first only asks, and its OK link repeats the login and action with ok=1,
// which brings the second one into the deleting branch.
void Delete(CTracker& tracker, const HttpRequest& request, std::string& body,
            const std::string& login) {
  if (Param(request, "ok") == "1") {
    tracker.DeleteUser(login);
    body += "<p>Deleted user \"" + HtmlEscape(login) + "\".";
    body += kBackToUsers;
    return;
  }
  body += "<p>Are you sure you want to delete the user \"" + HtmlEscape(login) +
          "\"? WARNING! If there are no admin users, you won't be able to administrate your "
          "tracker!</p>\n";
  // Here the login is part of a query string, so it takes the URL escape; a plain "&" in a name
  // would otherwise begin a new parameter.
  body +=
      "<p><a href=\"/users.html?user=" + UrlEscape(login) + "&action=delete&ok=1\">OK</a></p>\n";
}

// Carries no action field, because ServeUsers recognises this form by its four text fields. The
// edit form has no us_login, and that difference keeps an edit from being taken for a creation.
void CreateForm(std::string& body) {
  body += "<form method=\"get\" action=\"/users.html\">\n";
  body += "<p><strong>Create User</strong></p>\n";
  body += "<input name=\"us_login\" type=text size=24> Login<br><br>\n";
  body += "<input name=\"us_password\" type=password size=20> Password<br>\n";
  body += "<input name=\"us_password_verify\" type=password size=20> Verify Password<br><br>\n";
  body += "<input name=\"us_email\" type=text size=40> E-Mail<br><br>\n";
  // Nothing is ticked beforehand, so a new account gets just the bits chosen in the form.
  AccessBoxes(body, 0);
  body += "<input type=submit value=\"Create User\">\n</form>\n";
}

}  // namespace

// Fields that a record lacks, or holds in another type, stay empty strings. The lower-cased copies
// are made once here because the sorts and the search compare them for many rows.
std::vector<UserInfo> ListedUsers(const CAtomDicti& users, uint32_t guestAccess) {
  std::vector<UserInfo> listed;
  for (const auto& [login, value] : users.GetValuePtr()) {
    const auto* record = AtomAs<CAtomDicti>(value.get());
    if (!record) continue;
    UserInfo user;
    user.login = login;
    user.login_lower = LowerCase(login);
    if (const auto* md5 = record->GetItemAs<CAtomString>("md5")) user.md5 = md5->GetValue();
    if (const auto* email = record->GetItemAs<CAtomString>("email")) user.email = email->GetValue();
    user.email_lower = LowerCase(user.email);
    if (const auto* created = record->GetItemAs<CAtomString>("created")) {
      user.created = created->GetValue();
    }
    user.access = RecordAccess(*record, guestAccess);
    listed.push_back(std::move(user));
  }
  return listed;
}

void SortUsers(std::vector<UserInfo>& users, int32_t code) {
  // Users with equal keys keep the table's (login) order.
  const auto by = [&users](auto key, bool descending) {
    // The string keys below spell out a reference as their return type; without it the lambdas
    // would return a std::string by value and copy a key twice for each comparison.
    StableSortRows(
        users, [&key](const UserInfo& a, const UserInfo& b) { return key(a) < key(b); },
        descending);
  };
  switch (code) {
    case 1:
    case 5:
      by([](const UserInfo& u) -> const std::string& { return u.login_lower; }, code == 5);
      break;
    // Runs against the other columns: code 2, behind the "A" link, puts the highest access first,
    // and code 6 the lowest.
    case 2:
    case 6:
      by([](const UserInfo& u) { return u.access; }, code == 2);
      break;
    case 3:
    case 7:
      by([](const UserInfo& u) -> const std::string& { return u.email_lower; }, code == 7);
      break;
    // Creation times are compared as text, which gives time order because they run from year to
    // second in fixed width, as in "2005 03/14 09:26:53".
    case 4:
      by([](const UserInfo& u) -> const std::string& { return u.created; }, false);
      break;
    default:
      by([](const UserInfo& u) -> const std::string& { return u.created; }, true);
      break;
  }
}

namespace {

// "&sort=" and "&search=" parts of the list's links, each only when its parameter is non-empty.
std::string SortPart(const std::string& sort) {
  return sort.empty() ? "" : "&sort=" + UrlEscape(sort);
}
std::string SearchPart(const std::string& search) {
  return search.empty() ? "" : "&search=" + UrlEscape(search);
}

// Opens the table, which UserList closes. The sort links keep the search but no page number, so a
// new order starts at the first page.
void ListHead(std::string& body, const std::string& search) {
  const std::string searchPart = SearchPart(search);
  const auto pair = [&](int ascending, int descending) {
    body += "<br><a class=\"sort\" href=\"/users.html?sort=" + std::to_string(ascending) +
            searchPart +
            "\">A</a> <a class=\"sort\" href=\"/users.html?sort=" + std::to_string(descending) +
            searchPart + "\">Z</a>";
  };
  body += "<p>Users</p>\n<table summary=\"users\">\n";
  body += "<tr><th class=\"name\">Login";
  pair(1, 5);
  body += "</th><th>Access";
  pair(2, 6);
  body += "</th><th>E-Mail";
  pair(3, 7);
  body += "</th><th>Created";
  pair(4, 8);
  body += "</th><th>Admin</th></tr>\n";
}

// The time is cut by position: 5 characters go at the front (year and space) and 3 at the end
// (seconds), so 19 characters leave 19 - 8 = 11. Below 8 characters the subtraction would wrap
// around, hence the empty string.
void ListRow(std::string& body, const UserInfo& user, std::size_t row) {
  // "2005 03/14 09:26:53" shows as "03/14 09:26".
  const std::string created =
      user.created.size() >= 8 ? user.created.substr(5, user.created.size() - 8) : "";
  const std::string escapedLogin = UrlEscape(user.login);
  body += RowOpen(row);
  body += "<td class=\"name\">" + HtmlEscape(user.login) + "</td><td>" +
          AccessLevelName(user.access) + "</td><td>" + HtmlEscape(user.email) + "</td><td>" +
          HtmlEscape(created) + "</td><td>[<a href=\"/users.html?user=" + escapedLogin +
          "&action=edit\">Edit</a>] [<a href=\"/users.html?user=" + escapedLogin +
          "&action=delete\">Delete</a>]</td></tr>\n";
}

// Sorts first, then filters and pages in a single pass. The pass goes on after the page is full,
// since the links at the bottom need the total number of matches.
void UserList(const CTracker& tracker, const HttpRequest& request, std::string& body) {
  std::vector<UserInfo> users = ListedUsers(*tracker.m_users, tracker.m_settings.guestAccess);
  const std::string& sort = Param(request, "sort");
  SortUsers(users, AtoI(sort));

  const std::string& search = Param(request, "search");
  // An empty needle is found at position 0 of every login, so without a search each user matches.
  const std::string needle = LowerCase(search);
  if (!search.empty()) {
    body += "<p class=\"search_results\">Search results for \"" + HtmlEscape(search) + "\".</p>\n";
  }

  // 0 lists every match; a negative count lists none and numbers no pages.
  const int64_t perPage = tracker.m_settings.usersPerPage;
  int64_t start = 0;
  if (perPage > 0) {
    // The parameter counts pages from 0 and the text from 1: page=2 with 20 per page gives start
    // 40 and "Page 3". Negative pages become 0.
    start = std::max<int64_t>(0, AtoI(Param(request, "page"))) * perPage;
    body += "<p class=\"pagenum_top\">Page " + std::to_string(start / perPage + 1) + "</p>\n";
  }

  int64_t matches = 0;
  std::size_t shown = 0;
  for (const UserInfo& user : users) {
    if (user.login_lower.find(needle) == std::string::npos) continue;
    // Written at the first match even when that match is not on this page, so that the closing tag
    // after the loop, which depends on matches alone, has a table to close.
    if (matches == 0) ListHead(body, search);
    ++matches;
    // matches has already been raised, so it counts from 1: start 20 with 10 per page shows
    // matches 21 to 30.
    const bool onPage =
        perPage == 0 || (perPage > 0 && matches > start && matches <= start + perPage);
    if (onPage) ListRow(body, user, shown++);
  }
  if (matches > 0) body += "</table>\n";

  body += "<span class=\"search_users\"><form method=\"get\" action=\"/users.html\">\n";
  // Submitting a GET form replaces the whole query, so the chosen order would be lost if it didn't
  // travel as a hidden field.
  if (!sort.empty()) {
    body += "<input name=\"sort\" type=hidden value=\"" + HtmlAttrEscape(sort) + "\">\n";
  }
  body +=
      "Search <input name=\"search\" type=text size=40> <a href=\"/users.html\">Clear "
      "Search</a>\n";
  body += "</form></span>\n";

  if (perPage > 0) {
    body += "<p class=\"pagenum_bottom\">";
    const std::string links = SortPart(sort) + SearchPart(search);
    // p is the start of each page: 45 matches at 20 per page give 0, 20 and 40, shown as 1, 2 and
    // 3. Since start is a multiple of perPage, p meets it exactly on the current page, which is
    // written without a link.
    for (int64_t p = 0; p < matches; p += perPage) {
      const bool current = p == start;
      body += " ";
      if (!current)
        body += "<a href=\"/users.html?page=" + std::to_string(p / perPage) + links + "\">";
      body += std::to_string(p / perPage + 1);
      if (!current) body += "</a>";
      body += " ";
      if (p + perPage < matches) body += "|";
    }
    body += "</p>\n";
  }
}

// The frame and return link are written before the access test, so a refused visitor gets them
// too; every branch that shows or changes accounts comes after it. A request with all four
// creation fields goes to Create whatever its action says.
void ServeUsers(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user) {
  PageOpen(response, kUsersFrame, user);
  std::string& body = response.body;
  ReturnLink(body);
  if (!(user.access & ACCESS_ADMIN)) {
    DeniedParagraph(body);
  } else if (HasParam(request, "us_login") && HasParam(request, "us_password") &&
             HasParam(request, "us_password_verify") && HasParam(request, "us_email")) {
    Create(tracker, request, body);
  } else {
    const std::string& login = Param(request, "user");
    const std::string& action = Param(request, "action");
    if (action == "edit") {
      Edit(tracker, request, body, login);
    } else if (action == "delete") {
      Delete(tracker, request, body, login);
    } else {
      CreateForm(body);
      // With an empty table there is nothing to list or search, so the warning takes the place of
      // the whole list.
      if (tracker.m_users->IsEmpty()) {
        body +=
            "<p><strong>WARNING! Your tracker does not have any users. Guests will have full "
            "access until someone creates the first user.</strong></p>\n";
      } else {
        UserList(tracker, request, body);
      }
    }
  }
  // This page has no generation line.
  PageTail(body);
}

}  // namespace

void InstallUsersPage(CTracker& tracker) { tracker.SetPage(Page::kUsers, ServeUsers); }
