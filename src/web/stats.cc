// "/stats.html": one torrent in detail (its file's facts, comment and contents, its seeders and
// leechers), and for moderators the form that changes its name, tag, uploader and info link.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "tracker/tracker.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/number.h"
#include "util/text.h"
#include "util/time.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// Typed into a field of the change form, it clears that field of the tag record.
constexpr std::string_view kRemove = "REMOVE";

// One line of a peer table. MakeRow copies the figures out of a PeerView, so that the rows can be
// sorted and then gone through twice, for seeders and for leechers, without reading the swarm
// again. connected is a length of time in seconds, not a point in time.
struct PeerRow {
  std::string ip;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  uint32_t connected = 0;
  float share_ratio = 0;  // -1 stands for "Perfect": uploaded without downloading
};

// What the allowed entry says about the torrent; all empty without one.
struct FileFacts {
  bool found = false;
  std::string fileName;
  int64_t size = 0;
  // Starts at 1, so that a missing entry or a missing file count keeps Serve from asking for the
  // contents list.
  int32_t files = 1;
};

// Holds one request's page while it is written. Serve runs the steps, and they append to m_body,
// which is the response's own body, so the order of the calls is the order on the page. The object
// keeps references to the tracker, request, response and user and must not outlive the handler
// call; ServeStats makes it as a temporary and finishes with it in one statement.
class CStatsPage {
 public:
  CStatsPage(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
             const UserInfo& user)
      : m_tracker(tracker),
        m_settings(tracker.m_settings),
        m_request(request),
        m_response(response),
        m_body(response.body),
        m_user(user),
        m_hex(HtmlEscape(Param(request, "info_hash"))),
        m_hash(HexToHash(Param(request, "info_hash"))) {}

  void Serve();

 private:
  bool Change();
  void ChangeForm();
  FileFacts FileInformation();
  void Contents(const FileFacts& facts);
  void PeerTables(const CSwarm& swarm, const FileFacts& facts);
  PeerRow MakeRow(const PeerView& peer) const;
  void SortPeers(std::vector<PeerRow>& rows) const;
  void Pair(int ascending, int descending);
  void CommonCells(const PeerRow& row);
  void TrailingCells(const PeerRow& row);

  CTracker& m_tracker;
  const TrackerSettings& m_settings;
  const HttpRequest& m_request;
  HttpResponse& m_response;
  std::string& m_body;
  const UserInfo& m_user;
  const std::string m_hex;   // L: the parameter as sent, escaped
  const std::string m_hash;  // M: empty unless L is 40 hex digits
  // Taken while the object is built, before Serve does any work, and handed to PageEnd at the end.
  const uint64_t m_start = PageStartTime();
};

// The setting is tested before anything is written, so that the refusal can replace the whole
// page. After PageOpen a lack of rights shows as a paragraph inside the page instead. An info_hash
// that is not 40 hex digits leaves just the frame and the return link.
void CStatsPage::Serve() {
  if (!m_settings.showStats) {
    RefusePage(m_response, "403 Forbidden");
    return;
  }
  PageOpen(m_response, kStatsFrame, m_user);
  ReturnLink(m_body);
  if (!(m_user.access & ACCESS_VIEW)) {
    DeniedParagraph(m_body);
  } else if (!m_hash.empty() && !((m_user.access & ACCESS_EDIT) && Change())) {
    // Reached with a valid hash, and for a user with ACCESS_EDIT only if Change returned false
    // after writing its form. FileInformation must come before the links and the tables: besides
    // writing its list it returns the file name, size and file count that they use.
    const FileFacts facts = FileInformation();
    if (m_tracker.m_allowed && m_settings.allowTorrentDownloads && (m_user.access & ACCESS_DL)) {
      m_body += "<p><a class=\"download\" href=\"";
      // With an external directory the link names the file itself, so the name is escaped for a
      // URL. Otherwise the link goes by hash to this tracker's own page, and m_hex can stand there
      // as it is, because a non-empty m_hash means 40 hex digits.
      if (!m_settings.externalTorrentDir.empty()) {
        m_body += m_settings.externalTorrentDir + UrlEscapeStrict(facts.fileName);
      } else {
        m_body += "/torrent.html?info_hash=" + m_hex;
      }
      m_body += "\">DOWNLOAD TORRENT</a></p>";
    }
    if (m_user.access & ACCESS_EDIT) {
      m_body += "<p class=\"deletelink\"><a href=\"/index.html?del=" + m_hex +
                "\">DELETE THIS TORRENT</a></p>\n";
    }
    if (m_settings.showFileContents && facts.files > 1) Contents(facts);
    // The peers are looked up apart from the allowed entry: a torrent without an entry can still
    // show its peers, and an entry without a swarm ends the page after the file's facts. A foreign
    // swarm gets no tables.
    const CSwarm* swarm = m_tracker.m_peersTable.Find(m_hash);
    if (swarm && !swarm->IsForeign()) PeerTables(*swarm, facts);
  }
  PageEnd(m_body, m_tracker, m_start);
}

// The change itself or its confirmation; true when either ended the page. Otherwise the form
// has been written and the page goes on.
bool CStatsPage::Change() {
  const std::string& name = Param(m_request, "name");
  const std::string& tag = Param(m_request, "tag");
  const std::string& uploader = Param(m_request, "uploader");
  // REMOVE is looked at first: it clears the link, although it is no "http://" address.
  std::string infolink = Param(m_request, "infolink");
  if (infolink != kRemove && !infolink.starts_with("http://")) infolink.clear();

  // A link that was just cleared counts as blank here, so if it was the only value sent, the form
  // comes back instead of the question. The form's tag list sends its chosen category even when
  // nobody touched it, and a named category is enough to go on to the confirmation.
  if (name.empty() && tag.empty() && uploader.empty() && infolink.empty()) {
    ChangeForm();
    return false;
  }
  // The change takes two requests. The first has no ok=1 and gets this question; its YES link
  // sends the same values again with ok=1, and they pass through the checks above a second time.
  // The values are URL-escaped so that a name such as "A&B" stays one parameter instead of
  // starting another at the "&".
  if (Param(m_request, "ok") != "1") {
    m_body += "<p>Are you sure you want to change the torrent's info?</p>\n";
    m_body += "<p><a href=\"/stats.html?info_hash=" + m_hex + "&name=" + UrlEscape(name) +
              "&uploader=" + UrlEscape(uploader) + "&infolink=" + UrlEscape(infolink) +
              "&tag=" + UrlEscape(tag) +
              "&ok=1\">YES</a> | <a "
              "href=\"javascript:history.back()\">NO</a></p>\n";
    return true;
  }

  // Turns REMOVE into a blank for AddTag, so that the word itself is not stored as a name,
  // uploader or link. The tag is passed on as it came, since REMOVE has no meaning for it.
  auto kept = [](const std::string& value) { return value == kRemove ? std::string() : value; };
  m_tracker.AddTag(m_hash, tag, kept(name), kept(uploader), kept(infolink));
  if (name == kRemove || uploader == kRemove || infolink == kRemove) {
    // REMOVE is carried out here, by deleting the key from the torrent's record after AddTag has
    // dealt with the other values. A request with name=REMOVE and uploader=bob thus hands bob to
    // AddTag and then drops "name".
    if (auto* record = m_tracker.m_tags->GetItemAs<CAtomDicti>(m_hash)) {
      if (name == kRemove) record->DelItem("name");
      if (uploader == kRemove) record->DelItem("uploader");
      if (infolink == kRemove) record->DelItem("infolink");
    }
    // The deletions went straight into the record, past AddTag, so the tags are saved again from
    // here.
    m_tracker.SaveTags();
  }
  m_body += "<ul>\n";
  m_body +=
      "<li>Changed name to \"" + HtmlEscape(name) + "\" (blank values mean no change).</li>\n";
  m_body += "<li>Changed tag to \"" + HtmlEscape(tag) + "\" (blank values mean no change).</li>\n";
  m_body += "<li>Changed uploader to \"" + HtmlEscape(uploader) +
            "\" (blank values mean no change).</li>\n";
  m_body += "<li>Changed info link to \"" + HtmlEscape(infolink) +
            "\" (blank values mean no change).</li>\n";
  m_body += "</ul>\n";
  m_body += "<p>Click <a href=\"/stats.html?info_hash=" + m_hex +
            "\">here</a> to return to the stats page.</p>\n";
  return true;
}

// Sends its values back to this same page, with the hash in a hidden field so that they reach the
// same torrent. The input names must match those Change reads. There is no ok field, so that
// sending the form leads to the confirmation and not straight to the change.
void CStatsPage::ChangeForm() {
  m_body += "<hr>\n<p>Change Info</p>\n<form method=\"get\" action=\"/stats.html\">\n";
  m_body += "<input name=\"info_hash\" type=hidden value=\"" + m_hex + "\">\n";
  m_body +=
      "<input name=\"name\" type=text size=64 maxlength=128> New Name (blank values mean no "
      "change)<br><br>\n";
  m_body += "<input name=\"uploader\" type=text size=64 maxlength=" +
            std::to_string(m_settings.nameLength) +
            "> New Uploader (blank values mean no change)<br><br>\n";
  m_body +=
      "<p><input name=\"infolink\" type=text size=64 maxlength=128> New Info Link "
      "(&dagger;&Dagger;)</p>\n";
  if (!m_tracker.m_tagCategories.empty()) {
    // The torrent's present tag is preselected, so that a moderator who changes just the name
    // sends the same tag again and does not move the torrent to another category.
    std::string current;
    if (const auto* record = m_tracker.m_tags->GetItemAs<CAtomDicti>(m_hash)) {
      if (const CAtom* tag = record->GetItem("tag")) current = tag->ToString();
    }
    m_body += "<select name=\"tag\">\n";
    for (const TagCategory& category : m_tracker.m_tagCategories) {
      m_body += "<option";
      if (category.name == current) m_body += " selected";
      m_body += ">" + category.name + "\n";
    }
    m_body += "</select> New Tag<br><br>\n";
  }
  m_body += "<input type=submit value=\"Change Info\">\n";
  m_body += "<p>&dagger; If this field is left blank, this value will remain unchanged.</p>\n";
  m_body += "<p>&Dagger; Type <u>REMOVE</u> to clear this value from the database.</p>\n";
  m_body += "</form>\n<hr>\n";
}

// Writes the list of facts and returns those that later steps need. Without an allowed table or a
// fitting entry it writes nothing and returns the defaults: no file name, size 0, one file.
FileFacts CStatsPage::FileInformation() {
  FileFacts facts;
  if (!m_tracker.m_allowed) return facts;
  const auto* entry = m_tracker.m_allowed->GetItemAs<CAtomList>(m_hash);
  // The entry is read by position: file name, shown name, date added, size, number of files,
  // comment. The size test is what allows the fixed indexes up to 5 below; a single item may still
  // be null and is tested before use.
  if (!entry || entry->GetValuePtr().size() != 6) return facts;
  const auto& items = entry->GetValuePtr();
  facts.found = true;
  if (items[0]) facts.fileName = items[0]->ToString();
  m_body += "<p>File Information</p>\n<ul>\n";
  if (items[1])
    m_body += "<li><strong>Name:</strong> " + HtmlEscape(items[1]->ToString()) + "</li>\n";
  m_body += "<li><strong>Info Hash:</strong> " + m_hex + "</li>\n";
  if (items[2]) {
    m_body += "<li><strong>Added:</strong> " + HtmlEscape(items[2]->ToString()) + "</li>\n";
  }
  // Size and file count are taken only if they have the expected atom type. Otherwise the line is
  // left out and the default stays, which turns off the percentages for the size and the contents
  // list for the count.
  if (const auto* size = AtomAs<CAtomLong>(items[3].get())) {
    facts.size = size->GetValue();
    m_body += "<li><strong>Size:</strong> " + BytesToText(facts.size) + "</li>\n";
  }
  if (const auto* files = AtomAs<CAtomInt>(items[4].get())) {
    facts.files = files->GetValue();
    m_body += "<li><strong>Files:</strong> " + files->ToString() + "</li>\n";
  }
  m_body += "</ul>\n";
  if (items[5] && m_settings.showFileComment) {
    m_body += "<p>File Comment</p>\n<table summary=\"file comment\">\n";
    m_body += "<tr><td class=\"com_body\"><code>" + HtmlEscape(items[5]->ToString()) +
              "</code></td></tr>\n</table>\n";
  }
  return facts;
}

// Lists the files inside a torrent, read afresh from the .torrent file in the allowed directory,
// since the allowed entry holds just their number. A file that cannot be read or lacks the
// expected structure leaves the section out without a message.
void CStatsPage::Contents(const FileFacts& facts) {
  // An entry without a file name (from the database) has no file to read.
  if (facts.fileName.empty()) return;
  // The two strings are simply joined, so the directory setting has to end with its own separator.
  const std::optional<RegularFile> file = ReadRegularFile(m_settings.allowedDir + facts.fileName);
  if (!file) return;
  // The pointers taken below point into this tree, so it has to live until the loop is done.
  const std::unique_ptr<CAtom> torrent = Decode(file->bytes);
  const auto* dictionary = AtomAs<CAtomDicti>(torrent.get());
  const auto* info = dictionary ? dictionary->GetItemAs<CAtomDicti>("info") : nullptr;
  const auto* files = info ? info->GetItemAs<CAtomList>("files") : nullptr;
  if (!files) return;
  bool head = false;
  std::size_t written = 0;
  for (const auto& element : files->GetValuePtr()) {
    const auto* file = AtomAs<CAtomDicti>(element.get());
    const auto* path = file ? file->GetItemAs<CAtomList>("path") : nullptr;
    if (!path) continue;
    // The heading waits for the first element with a path list, so that a torrent without one gets
    // no heading; the same flag decides whether the table is closed.
    if (!head) {
      m_body += "<p>Contents</p>\n<table summary=\"contents\">\n";
      head = true;
    }
    // A path is stored as a list of its parts and joined here with slashes: "disc1" and
    // "track.mp3" become "disc1/track.mp3".
    std::string text;
    for (const auto& part : path->GetValuePtr()) {
      if (!text.empty()) text += '/';
      if (part) text += part->ToString();
    }
    if (text.empty()) continue;
    m_body += RowOpen(written++);
    m_body += "<td class=\"path\">" + HtmlEscape(text) + "</td>";
    if (const auto* length = file->GetItemAs<CAtomLong>("length")) {
      m_body += "<td class=\"bytes\">" + BytesToText(length->GetValue()) + "</td>";
    }
    m_body += "</tr>\n";
  }
  if (head) m_body += "</table>\n";
}

// Turns a stored peer into figures ready for the table. Missing numbers count as 0, and the
// connected time is the tracker's uptime less the uptime at which the peer was first seen: seen at
// 100 and shown at 160 gives 60 seconds.
PeerRow CStatsPage::MakeRow(const PeerView& peer) const {
  PeerRow row;
  if (!peer.IsRecord()) return row;
  row.ip = peer.Ip().value_or("");
  // Users without ACCESS_EDIT see "xxx" in place of what follows the last dot. This is done in the
  // row itself, so that the cell writers need not know about rights.
  if (!(m_user.access & ACCESS_EDIT)) {
    const std::size_t dot = row.ip.rfind('.');
    if (dot != std::string::npos) row.ip = row.ip.substr(0, dot + 1) + "xxx";
  }
  const std::optional<int64_t> uploaded = peer.Long(PeerField::kUploaded);
  const std::optional<int64_t> downloaded = peer.Long(PeerField::kDownloaded);
  row.uploaded = uploaded.value_or(0);
  row.downloaded = downloaded.value_or(0);
  row.left = peer.Long(PeerField::kLeft).value_or(0);
  if (const std::optional<int64_t> connected = peer.Long(PeerField::kConnected)) {
    // A first-seen time after now can only come from a damaged file: shown as just connected.
    const int64_t seconds = int64_t{GetUptime()} - *connected;
    row.connected = static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX));
  }
  // The ratio needs a stored download count; without one it stays 0. With 500 uploaded and 1000
  // downloaded it is 0.5. With nothing downloaded the division is avoided: 0 if nothing was
  // uploaded either, otherwise the -1 mark.
  if (m_settings.showShareRatios && downloaded) {
    if (row.downloaded > 0) {
      row.share_ratio = static_cast<float>(static_cast<double>(row.uploaded) /
                                           static_cast<double>(row.downloaded));
    } else {
      row.share_ratio = row.uploaded == 0 ? 0.0f : -1.0f;
    }
  }
  return row;
}

void CStatsPage::SortPeers(std::vector<PeerRow>& rows) const {
  // Codes 1 to 5 sort upwards by uploaded, downloaded, left, connected time and share ratio; 6 to
  // 10 sort downwards by the same fields. Code 8 is therefore 8 - 5 = 3, bytes left, largest
  // first. The default 3 puts the peers nearest completion first and also replaces a number
  // outside 1 to 10. The links in PeerTables use the same numbering.
  int code = 3;
  if (m_settings.allowSort && !Param(m_request, "sort").empty()) {
    code = AtoI(Param(m_request, "sort"));
  }
  if ((code == 5 || code == 10) && !m_settings.showShareRatios) return;  // peer id order
  if (code < 1 || code > 10) code = 3;
  const bool descending = code > 5;
  auto key = [code](const PeerRow& row) -> double {
    switch (code > 5 ? code - 5 : code) {
      case 1:
        return static_cast<double>(row.uploaded);
      case 2:
        return static_cast<double>(row.downloaded);
      case 4:
        return row.connected;
      case 5:
        // "Perfect" ranks above every ratio.
        return row.share_ratio < 0 ? HUGE_VAL : row.share_ratio;
      default:
        return static_cast<double>(row.left);
    }
  };
  // Compared as the integers they are wherever a double would lose precision.
  auto less = [&](const PeerRow& a, const PeerRow& b) {
    const int field = code > 5 ? code - 5 : code;
    if (field == 1) return a.uploaded < b.uploaded;
    if (field == 2) return a.downloaded < b.downloaded;
    if (field == 3) return a.left < b.left;
    return key(a) < key(b);
  };
  StableSortRows(rows, less, descending);
}

// Writes the two sort links of a column heading. They carry the hash along, so that sorting stays
// on this torrent, and the codes are those SortPeers understands.
void CStatsPage::Pair(int ascending, int descending) {
  SortLinkPair(m_body, m_tracker, "/stats.html?info_hash=" + m_hex + "&sort=", ascending,
               descending);
}

void CStatsPage::CommonCells(const PeerRow& row) {
  m_body += "<td class=\"ip\">" + HtmlEscape(row.ip) + "</td><td class=\"bytes\">" +
            BytesToText(row.uploaded) + "</td><td class=\"bytes\">" + BytesToText(row.downloaded) +
            "</td>";
}

// The average over the whole connected time, in whole bytes: 1000 bytes in 3 seconds is 333 a
// second. A peer seen for 0 seconds gets "N/A", which also avoids dividing by zero.
std::string RateCell(int64_t bytes, uint32_t seconds) {
  return "<td class=\"number\">" +
         (seconds > 0 ? BytesToText(bytes / int64_t{seconds}) + "/sec" : std::string("N/A")) +
         "</td>";
}

// The share ratio and upload rate cells, as configured.
void CStatsPage::TrailingCells(const PeerRow& row) {
  if (m_settings.showShareRatios) {
    const char* colour = "green";
    std::string text = "Perfect";
    // The mark is tested before the thresholds, because -1 would otherwise count as below 0.8 and
    // turn red. A ratio of 0.5 is red, 1.0 yellow and 1.2 or more green, so "Perfect" keeps the
    // green set above.
    if (row.share_ratio != -1.0f) {
      colour = row.share_ratio < 0.8f ? "red" : row.share_ratio < 1.2f ? "yellow" : "green";
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%0.3f", static_cast<double>(row.share_ratio));
      text = buffer;
    }
    m_body += std::string("<td class=\"number_") + colour + "\">" + text + "</td>";
  }
  if (m_settings.showAverageULRate) m_body += RateCell(row.uploaded, row.connected);
}

// Collects and sorts the peers once, then goes through the rows twice, for the seeders and then
// the leechers. Each pass builds its rows first and writes the heading afterwards. The cells and
// the heading columns are written in separate places under the same conditions, so a new column
// has to be added to both, in the same position.
void CStatsPage::PeerTables(const CSwarm& swarm, const FileFacts& facts) {
  std::vector<PeerRow> rows;
  rows.reserve(swarm.PeerCount());
  swarm.ForEachPeer([&](const PeerView& peer) { rows.push_back(MakeRow(peer)); });
  SortPeers(rows);
  // A negative setting becomes 0 before the cast, which would otherwise make it a huge limit. The
  // limit holds for each table by itself, and 0 shows neither.
  const std::size_t limit = static_cast<std::size_t>(std::max(0, m_settings.maxPeersDisplay));
  const bool allowed = m_tracker.m_allowed != nullptr;
  // Progress is worked out from the torrent's size, which comes from the allowed entry, so without
  // an allowed table the bytes left are shown instead.
  const bool progress = allowed && m_settings.showLeftAsProgress;

  for (const bool seeders : {true, false}) {
    std::string table;
    std::size_t written = 0;
    std::swap(table, m_body);  // the rows first, so that the heading can carry their count
    for (const PeerRow& row : rows) {
      // Having nothing left is what makes a peer a seeder. Rows beyond the limit are skipped and
      // not counted, so 150 seeders under a limit of 100 give the heading "Seeders (100)".
      if ((row.left == 0) != seeders || written >= limit) continue;
      m_body += RowOpen(written++);
      CommonCells(row);
      if (!seeders) {
        m_body +=
            "<td class=\"percent\">" + BytesToText(progress ? facts.size - row.left : row.left);
        if (allowed) {
          int64_t percent = 0;
          // An unknown size leaves the percentage at 0 instead of dividing by zero. With 250 of
          // 1000 bytes left, the share left is 25%, or 75% when shown as progress. The clamp keeps
          // extreme figures inside the range in which the conversion to an integer is defined.
          if (facts.size > 0) {
            const double left = static_cast<double>(row.left) / static_cast<double>(facts.size);
            percent = static_cast<int64_t>(std::clamp(left * 100.0, -1e15, 1e15));
            if (progress) percent = 100 - percent;
          }
          m_body += " (" + std::to_string(percent) + "%)";
          ProgressBar(m_body, m_tracker, percent);
        }
        m_body += "</td>";
      }
      m_body += "<td class=\"connected\">" + SecondsToText(row.connected) + "</td>";
      TrailingCells(row);
      if (!seeders && m_settings.showAverageDLRate) {
        m_body += RateCell(row.downloaded, row.connected);
      }
      m_body += "</tr>\n";
    }
    // Swaps the page back: m_body again holds everything before this table, and table now holds
    // the finished rows.
    std::swap(table, m_body);
    if (written == 0) continue;

    m_body += std::string(seeders ? "<p>Seeders (" : "<p>Leechers (") + std::to_string(written) +
              ")</p>\n";
    m_body += seeders ? "<table summary=\"seeders\">\n" : "<table summary=\"leechers\">\n";
    m_body += "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded";
    Pair(1, 6);
    m_body += "</th><th class=\"bytes\">Downloaded";
    Pair(2, 7);
    // This column exists for leechers alone, as in the rows above. Its sort codes stay those of
    // the bytes left, even when the column shows progress.
    if (!seeders) {
      m_body += progress ? "</th><th class=\"bytes\">Progress" : "</th><th class=\"bytes\">Left";
      Pair(3, 8);
    }
    m_body += "</th><th class=\"connected\">Connected";
    Pair(4, 9);
    m_body += "</th>";
    if (m_settings.showShareRatios) {
      m_body += "<th class=\"number\">Share Ratio";
      Pair(5, 10);
      m_body += "</th>";
    }
    if (m_settings.showAverageULRate) m_body += "<th class=\"number\">Average Upload Rate</th>";
    if (!seeders && m_settings.showAverageDLRate) {
      m_body += "<th class=\"number\">Average Download Rate</th>";
    }
    m_body += "</tr>\n";
    m_body += table;
    m_body += "</table>\n";
  }
}

void ServeStats(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user) {
  CStatsPage(tracker, request, response, user).Serve();
}

}  // namespace

void InstallStatsPage(CTracker& tracker) { tracker.SetPage(Page::kStats, ServeStats); }
