/*
 * Takes .torrent files from users: one handler shows the form, the other receives it, and
 * InstallUploadPage plugs in both. A post is split into its fields by ReadUploadForm, judged by
 * CheckUpload, written to the upload directory and then recorded with a tag under the uploader's
 * login. CheckUpload writes nothing, so a refused upload leaves no trace on disk or in the tables.
 * The order of writing the file before adding the tag must be kept. Both handlers test the same
 * three conditions: the access right, the upload directory and the torrent limit.
 */
#include "web/upload.h"

#include <sys/stat.h>

#include <utility>

#include "bencode/bencode.h"
#include "tracker/torrents.h"
#include "tracker/tracker.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// This and the messages below are whole paragraphs, so that a refusal can be stored by CheckUpload
// and appended to the page as it is.
constexpr std::string_view kCorrupt =
    "<p>The uploaded file is corrupt or invalid. Click <a href=\"/upload.html\">here</a> to "
    "return to the upload page.</p>\n";
constexpr std::string_view kNotTorrent =
    "<p>The uploaded file is not a .torrent file. Click <a href=\"/upload.html\">here</a> to "
    "return to the upload page.</p>\n";
constexpr std::string_view kBadTag =
    "<p>The file tag is invalid. Click <a href=\"/upload.html\">here</a> to return to the upload "
    "page.</p>\n";
constexpr std::string_view kFileExists =
    "<p>The uploaded file already exists. Click <a href=\"/upload.html\">here</a> to return to "
    "the upload page.</p>\n";
constexpr std::string_view kHashExists =
    "<p>A file with the uploaded file's info hash already exists. Click <a "
    "href=\"/upload.html\">here</a> to return to the upload page.</p>\n";
constexpr std::string_view kNotSaved =
    "<p>The uploaded file could not be saved. Click <a href=\"/upload.html\">here</a> to return "
    "to the upload page.</p>\n";

constexpr std::string_view kSeedingInstructions =
    "<h3>Seeding Instructions</h3>\n"
    "To begin seeding your torrent...\n"
    "<ol>\n"
    "<li>Locate and double-click the torrent file on your hard drive.&dagger;</li>\n"
    "<li>Choose the save location where the torrented files exist already.</li>\n"
    "<li>Your client will check the existing data and should then say <b>Download "
    "Complete</b>.</li>\n"
    "<li>Your client should then contact the tracker and begin seeding to others.</li>\n"
    "</ol>\n"
    "<p>To verify that you have correctly started to seed your torrent,<br>\n"
    "<a href=\"/index.html\">Return to the Tracker</a> and examine the <u>SDs</u> (Seeders) "
    "column.</p>\n"
    "<table><tr><td style=\"font-weight:normal; border:1px solid black; padding:10px\">\n"
    "<p>&dagger; Depending on this tracker's configuration, the torrent may not<br>\n"
    "show up until it has been seeded, and therefore cannot be<br>\n"
    "initially started using the [DL] link on the tracker's main page.</p>\n"
    "</td></tr></table>\n";

// The limit as text for the form. maxlength binds just the browser, so ReadUploadForm cuts the
// values to the same number again, counted in bytes.
const std::string kFieldLength = std::to_string(kUploadFieldLength);

// Uploads are off without an upload directory, and held back once the allowed table is full.
bool UploadsAllowed(const CTracker& tracker) { return !tracker.m_settings.uploadDir.empty(); }
// A limit of 0 or less means no limit, and without an allowed table there is nothing to count.
// With a limit of 100, the hundredth torrent is still taken and the next upload is held back.
bool AtTorrentLimit(const CTracker& tracker) {
  const int32_t limit = tracker.m_settings.maxTorrents;
  return limit > 0 && tracker.m_allowed &&
         tracker.m_allowed->GetValuePtr().size() >= static_cast<std::size_t>(limit);
}

// True when anything at all has that name: a dangling symbolic link too, since a write would
// follow it to wherever it points.
bool NameTaken(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The field names here must match those ReadUploadForm looks for. The link and the category list
// appear only when configured; without them their values stay empty in the UploadForm.
void AppendForm(std::string& body, const CTracker& tracker) {
  body += "<form method=\"post\" action=\"/upload.html\" enctype=\"multipart/form-data\">\n";
  body += "Torrent File to Upload<br>\n";
  body += "<input name=\"torrent\" type=file size=50><br><br>\n";
  body += "Name (Optional - See Note Below)<br>\n";
  body += "<input name=\"name\" type=text size=64 maxlength=" + kFieldLength + "> <br><br>\n";
  if (tracker.m_settings.allowInfoLink) {
    body += "Informational Link (Optional - See Note Below)<br>\n";
    body += "<input name=\"infolink\" type=text size=64 maxlength=" + kFieldLength +
            " value=\"\"> <br><br>\n";
  }
  if (!tracker.m_tagCategories.empty()) {
    body += "Tag/Category <select name=\"tag\">\n";
    for (const TagCategory& category : tracker.m_tagCategories) {
      body += "<option>" + category.name + "\n";
    }
    body += "</select>\n";
  }
  body += "<ul>\n";
  body += "<li>If <b>Name</b> is left blank, the torrent filename will be used.</li>\n";
  body += "<li>Names must be less than " + kFieldLength + " characters long</li>\n";
  body += "<li>HTML cannot be used in these fields.</li>\n";
  body += "<li>Informational Links must start with <b>http://</b></li>\n";
  body += "<li><strong>Max. File Size:</strong> " + BytesToText(giMaxRecvSize) + "</li>\n";
  // With a forced announce URL the form names it, because ServeUploadPost writes that URL into the
  // uploaded torrent whatever the file held before.
  if (!tracker.m_settings.forceAnnounceUrl.empty()) {
    body += "<li><strong>Auto Announce URL:</strong> " +
            HtmlEscape(tracker.m_settings.forceAnnounceUrl) + "</li>\n";
  } else {
    // The browser writes the announce URL of the host it is talking to.
    body += "<script type=\"text/javascript\" language=\"javascript\">\n";
    body +=
        "document.write(\"<li class=announce><strong>Announce URL:</strong> http://\" + "
        "parent.location.host + \"/announce</li>\");";
    body += "\n";
    body += "</script>\n";
  }
  body += "</ul>\n";
  body += "<input type=submit value=\"Upload\">\n";
  body += "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">\n";
  body += "</form>\n";
}

// The reasons for not offering the form are shown as a paragraph inside the normal page, with the
// missing right first. The POST handler answers the same cases with an error status.
void ServeUploadForm(CTracker& tracker, const HttpRequest&, HttpResponse& response,
                     const UserInfo& user) {
  const uint64_t start = PageStartTime();
  PageOpen(response, kUploadFrame, user);
  std::string& body = response.body;
  ReturnLink(body);
  if (!(user.access & ACCESS_UPLOAD)) {
    DeniedParagraph(body);
  } else if (!UploadsAllowed(tracker)) {
    body +=
        "<p class=\"denied\">This tracker does not allow file uploads. Click <a "
        "href=\"/index.html\">here</a> to return to the tracker.</p>\n";
  } else if (AtTorrentLimit(tracker)) {
    body +=
        "<p class=\"denied\">This tracker has reached its torrent limit. Click <a "
        "href=\"/index.html\">here</a> to return to the tracker.</p>\n";
  } else {
    AppendForm(body, tracker);
  }
  PageEnd(body, tracker, start);
}

void AppendSuccess(std::string& body, const CTracker& tracker) {
  body += "<h3>Upload Successful</h3>\n";
  body +=
      "<p><a href=\"/upload.html\">Upload Another Torrent</a> | <a href=\"/index.html\">Return "
      "To Tracker</a></p>\n\n";
  // When uploads are not parsed at once, the page names the parse interval as the waiting time: 1
  // gives "1 minute." and 5 gives "5 minutes."
  if (tracker.m_settings.parseOnUpload) {
    body += "<p>The uploaded file is ready. You should start seeding it now.</p>\n";
  } else {
    const int32_t minutes = tracker.m_settings.parseAllowedInterval;
    body += "<p>The uploaded file will be ready in " + std::to_string(minutes) +
            (minutes == 1 ? " minute." : " minutes.") +
            " You should start seeding it as soon as possible.</p>\n";
  }
  body += kSeedingInstructions;
}

void ServeUploadPost(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                     const CAtom& formAtom, const UserInfo& user) {
  const uint64_t start = PageStartTime();
  // Tested again although the form page tests the same, since a post can arrive without the form
  // having been shown, or after the limit was reached in the meantime.
  if (!UploadsAllowed(tracker) || !(user.access & ACCESS_UPLOAD) || AtTorrentLimit(tracker)) {
    RefusePage(response, "403 Forbidden");
    return;
  }
  const std::optional<UploadForm> form = ReadUploadForm(formAtom);
  if (!form) {
    RefusePage(response, "400 Bad Request");
    return;
  }
  PageHead(response, kUploadResultFrame.title);
  std::string& body = response.body;
  LoginLine(body, user, kUploadResultFrame.loginClass);

  CheckedUpload checked = CheckUpload(tracker, *form);
  if (!checked.refusal.empty()) {
    body += "<h3>Upload Failed</h3>\n";
    body += checked.refusal;
    PageEnd(body, tracker, start);
    return;
  }

  // Done after CheckUpload has computed the info hash. BitTorrent's info hash covers just the
  // "info" dictionary, so a new announce URL does not change it and the hash still fits the file
  // written below.
  if (!tracker.m_settings.forceAnnounceUrl.empty()) {
    checked.torrent->SetItem("announce",
                             std::make_unique<CAtomString>(tracker.m_settings.forceAnnounceUrl));
  }
  // The file name has passed IsPlainFileName and holds no slash, so it names something directly in
  // the upload directory. The setting has to end with its own separator.
  const std::string path = tracker.m_settings.uploadDir + form->fileName;
  // Nothing is recorded for a file that is not on disk: a tag without its torrent would list a
  // torrent nobody can download or announce.
  if (!FileWrite(path, Encode(checked.torrent.get()))) {
    body += "<h3>Upload Failed</h3>\n";
    body += kNotSaved;
    PageEnd(body, tracker, start);
    return;
  }
  // The uploader is the login of the user who sent the request, not a value from the form.
  tracker.AddTag(checked.infoHash, form->tag, form->name, user.login, form->infoLink);
  if (tracker.m_settings.parseOnUpload && tracker.m_allowed) tracker.ParseTorrent(path);

  AppendSuccess(body, tracker);
  LogMessage("%s uploaded %s\n", request.PeerAddress().c_str(), form->fileName.c_str());
  PageEnd(body, tracker, start);
}

}  // namespace

// Gathers the known fields from the decoded multipart parts. Parts without a disposition or data
// are skipped, but a part without a name, or a torrent part without a file name, gives nullopt,
// which the caller answers with 400. If the atom is no list, the form comes back empty and
// CheckUpload refuses it for its missing data. When a field is sent twice, the later part wins.
std::optional<UploadForm> ReadUploadForm(const CAtom& formAtom) {
  UploadForm form;
  const auto* parts = formAtom.As<CAtomList>();
  if (!parts) return form;
  for (const std::unique_ptr<CAtom>& part : parts->GetValuePtr()) {
    const auto* dictionary = AtomAs<CAtomDicti>(part.get());
    if (!dictionary) continue;
    const auto* disposition = dictionary->GetItemAs<CAtomDicti>("disposition");
    const auto* data = dictionary->GetItemAs<CAtomString>("data");
    if (!disposition || !data) continue;
    const auto* name = disposition->GetItemAs<CAtomString>("name");
    if (!name) return std::nullopt;
    const std::string& field = name->GetValue();
    if (field == "torrent") {
      const auto* fileName = disposition->GetItemAs<CAtomString>("filename");
      if (!fileName) return std::nullopt;
      form.fileName = FileNameOf(fileName->GetValue());
      form.data = data->GetValue();
    } else if (field == "tag") {
      form.tag = data->GetValue();
    } else if (field == "name") {
      form.name = data->GetValue().substr(0, kUploadFieldLength);
    } else if (field == "infolink") {
      form.infoLink = data->GetValue().substr(0, kUploadFieldLength);
    }
  }
  // A link of another kind is dropped without refusing the upload. This comes after the loop, so
  // the order of the parts does not matter.
  if (!form.infoLink.starts_with("http://")) form.infoLink.clear();
  return form;
}

// Accepts a name that can serve as a single path component and stand inside a quoted header value.
// Bytes from 0x80 up pass, so UTF-8 names are allowed.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte would be negative and count as a control character below
    // 0x20; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '/' || c == '\\') return false;
  }
  return true;
}

// Returns the first refusal, or an empty one together with the decoded torrent and its info hash;
// those two are filled in only on success. The tests on the name and tag come before the decoding,
// which has to go through the whole file.
CheckedUpload CheckUpload(const CTracker& tracker, const UploadForm& form) {
  CheckedUpload checked;
  // A name with a line break, a quote or a NUL would go on into a file name, a download's
  // headers and the log line: refused with the other name checks, before anything is written.
  if (form.data.empty() || !IsPlainFileName(form.fileName)) {
    checked.refusal = kCorrupt;
    return checked;
  }
  // The last dot counts and the case matters: "a.torrent" passes, while "a.torrent.txt" and
  // "a.TORRENT" are refused.
  const std::size_t dot = form.fileName.rfind('.');
  if (dot == std::string::npos || std::string_view(form.fileName).substr(dot) != ".torrent") {
    checked.refusal = kNotTorrent;
    return checked;
  }
  if (!tracker.IsValidTag(form.tag)) {
    checked.refusal = kBadTag;
    return checked;
  }
  // Keeps an upload from replacing a file that is already there under the same name.
  if (NameTaken(tracker.m_settings.uploadDir + form.fileName)) {
    checked.refusal = kFileExists;
    return checked;
  }
  std::unique_ptr<CAtom> decoded = Decode(form.data, 0);
  // The dictionary test is also what makes the static_cast at the end valid.
  if (!decoded || !decoded->IsDicti()) {
    checked.refusal = kCorrupt;
    return checked;
  }
  std::string hash = InfoHash(decoded.get());
  if (hash.empty()) {
    checked.refusal = kCorrupt;
    return checked;
  }
  // Looks for the hash in the peers table, so the same torrent is refused under another file name
  // too.
  if (tracker.m_peersTable.Find(hash) != nullptr) {
    checked.refusal = kHashExists;
    return checked;
  }
  // Ownership moves from decoded to checked.torrent, and decoded is null afterwards; the hash
  // therefore had to be computed before this line.
  checked.torrent.reset(static_cast<CAtomDicti*>(decoded.release()));
  checked.infoHash = std::move(hash);
  return checked;
}

void InstallUploadPage(CTracker& tracker) {
  tracker.SetPage(Page::kUpload, ServeUploadForm);
  tracker.SetUploadPost(ServeUploadPost);
}
