// "/" and "/index.html": the torrent index. Every request builds one row per tracked torrent from
// the tables, sorts them, and writes the page of rows that passes the filter and the search;
// nothing is kept between requests.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tracker/feed_name.h"
#include "tracker/tracker.h"
#include "tracker/version.h"
#include "util/number.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

// One table row of the index, filled by FillRow and then only read. A field that the tables give
// no value for keeps its default, so a torrent without an allowed entry or tag record still sorts
// and prints.
struct TorrentRow {
  std::string info_hash;
  std::string name = "unknown";
  // Has to match the default of name, since it is what Table searches and SortRows compares: a
  // search for "unknown" finds the rows no table names.
  std::string name_lower = "unknown";
  int32_t seeders = 0;
  int32_t leechers = 0;
  std::string file_name;
  std::string added;
  int64_t size = 0;
  int32_t files = 0;
  int32_t comments = 0;
  // Holds the sum of the leechers' left bytes while FillRow walks the peers, and becomes the mean
  // only in its last step, when the average column is on.
  int64_t average_left = 0;
  int32_t average_left_percent = 0;
  int64_t min_left = 0;
  int64_t max_left = 0;
  std::string tag;
  int32_t completed = 0;
  int64_t transferred = 0;
  std::string uploader;
  std::string info_link;

  // Names are set through here so that both forms stay in step; assigning name alone would leave
  // search and sort on the old text. The lower-case form is taken from name because text has been
  // moved from by then.
  void SetName(std::string text) {
    name = std::move(text);
    name_lower = LowerCase(name);
  }
};

// x as a whole percentage of size, truncated toward zero; 0 without a size. Out-of-range values
// (a damaged state file) are held at the int range instead of overflowing the conversion.
int32_t PercentOf(int64_t x, int64_t size) {
  if (size <= 0) return 0;
  const double percent = static_cast<double>(x) / static_cast<double>(size) * 100.0;
  return static_cast<int32_t>(std::clamp(percent, double{INT32_MIN}, double{INT32_MAX}));
}

// A sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which end of the range was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// An overflowing product has two non-zero operands, so differing signs mean it ran off the
// negative end and equal signs the positive one.
int64_t SaturatingMultiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// The request's values every part of the page uses, escaped once.
struct IndexQuery {
  std::string sort;     // S
  std::string filter;   // F
  std::string search;   // as typed
  std::string escaped;  // E: the search in form style
  std::string lowered;  // the search lower-cased, for matching

  // Members are initialised in the order they are declared, not in the order listed here: search
  // has to stay declared above escaped and lowered, which are both computed from it.
  explicit IndexQuery(const HttpRequest& request)
      : sort(Param(request, "sort")),
        filter(Param(request, "filter")),
        search(Param(request, "search")),
        escaped(UrlEscape(search)),
        lowered(LowerCase(search)) {}

  // This and the two parts below begin with "&", so they can only follow a link that already has
  // its "?" and a first parameter. An unset value adds nothing, which keeps links short and leaves
  // the default in force.
  std::string SortPart() const { return sort.empty() ? "" : "&sort=" + UrlEscape(sort); }
  std::string SearchPart() const { return escaped.empty() ? "" : "&search=" + escaped; }
  std::string FilterPart() const { return filter.empty() ? "" : "&filter=" + UrlEscape(filter); }
};

// Holds one request's state while the page is written. BuildRows fills m_rows, SortRows orders
// them, and Table prints one page of them and counts the matches that PageLine then needs. Output
// is appended straight to the response body, so the order of the calls is the order of the page.
class CIndexPage {
 public:
  CIndexPage(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
             const UserInfo& user)
      : m_tracker(tracker),
        m_settings(tracker.m_settings),
        m_request(request),
        m_response(response),
        m_body(response.body),
        m_user(user),
        m_query(request),
        m_allowed(tracker.m_allowed != nullptr),
        m_progress(m_allowed && m_settings.showLeftAsProgress) {}

  void Serve();

 private:
  bool Deletion();
  void BuildRows();
  void FillRow(TorrentRow& row, const CSwarm& swarm) const;
  void SortRows();
  void TagBar();
  void Table(uint64_t start);
  void TableHead();
  void Row(const TorrentRow& row, std::size_t shown);
  void TagLink(const TorrentRow& row);
  void LeftCell(const TorrentRow& row, int64_t bytes, int64_t value, bool bar);
  void StatsLinkOpen(const TorrentRow& row);
  void StatsLinkClose();
  void Pair(int ascending, int descending);
  void SearchForm();
  void PageLine(uint64_t start);

  CTracker& m_tracker;
  const TrackerSettings& m_settings;
  const HttpRequest& m_request;
  HttpResponse& m_response;
  std::string& m_body;
  const UserInfo& m_user;
  const IndexQuery m_query;
  // Not the table itself, which is m_tracker.m_allowed, but whether there was one when the page
  // object was built. Code that dereferences the table tests this first, and it must be declared
  // above m_progress, whose initialiser reads it.
  const bool m_allowed;   // the allowed table exists
  const bool m_progress;  // left columns show progress
  // Taken while the object is constructed, before any row is built, and handed to PageEnd on the
  // exits that use it.
  const uint64_t m_start = PageStartTime();
  std::vector<TorrentRow> m_rows;
  // Rows that pass filter and search, on whatever page they fall. Table counts them, so it is
  // complete only after Table has run.
  std::size_t m_matched = 0;
};

void CIndexPage::Serve() {
  std::string rssLine;
  // Modes 0 and 2 announce the main feed in the page head; TagBar uses modes 1 and 2 for the
  // per-tag feeds, so mode 2 gives both. The line is built first because PageOpen takes it as an
  // argument.
  if (!m_settings.rssFile.empty() && (m_settings.rssFileMode == 0 || m_settings.rssFileMode == 2)) {
    rssLine = "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"RSS\" href=\"" +
              m_settings.rssOnlineDir + m_settings.rssFile + "\">\n";
  }
  PageOpen(m_response, kIndexFrame, m_user, rssLine);

  // The view right is tested before the deletion step, so a user with the edit right but not the
  // view right cannot reach it.
  if (!(m_user.access & ACCESS_VIEW)) {
    m_body += "<p class=\"denied\">You are not authorized to view this page.";
    if (m_user.access & ACCESS_SIGNUP) {
      m_body += " Click <a href=\"/signup.html\">here</a> to sign up for an account!";
    }
    m_body += "</p>\n";
    PageEnd(m_body, m_tracker, m_start);
    return;
  }
  // Deletion is entered only with the edit right. When it returns false it has written nothing,
  // and the normal index follows as if "del" had not been sent.
  if ((m_user.access & ACCESS_EDIT) && HasParam(m_request, "del") && Deletion()) return;

  m_body += m_tracker.m_staticHeader;
  if (m_tracker.m_peersTable.IsEmpty()) {
    m_body += "<p>Not tracking any files yet!</p>\n";
    PageEnd(m_body, m_tracker, m_start);
    return;
  }
  BuildRows();
  SortRows();

  // The search works on names, which come with the allowed table, so the form and the results line
  // need that table and the names column as well as the search setting.
  const bool searchable = m_allowed && m_settings.showNames && m_settings.allowSearch;
  if (!m_query.escaped.empty() && searchable) {
    m_body += "<p class=\"search_results\">Search results for \"" + HtmlEscape(m_query.search) +
              "\".</p>\n";
  }
  if (!m_tracker.m_tagCategories.empty()) TagBar();

  uint64_t start = 0;
  if (m_settings.perPage > 0) {
    // Counted in 64 bits: a huge page number must land beyond the rows, never wrap to an
    // earlier page. A negative one is page 0.
    const int32_t page = std::max(0, AtoI(Param(m_request, "page")));
    // Both factors are non-negative here, since page is clamped and perPage was tested above. Page
    // 3 with 50 rows a page gives start 150, the number of matching rows Table passes over.
    start = static_cast<uint64_t>(page) * static_cast<uint64_t>(m_settings.perPage);
    // Pages count from 0 in links and from 1 in the text. The addition is done in 64 bits because
    // the highest page number, 2147483647, would overflow an int.
    m_body += "<p class=\"pagenum_top\">You are viewing page " + std::to_string(int64_t{page} + 1) +
              "\n<span class=\"pagenavjumplink\">| <a href=\"#search\">Jump to Page Navigation "
              "and Torrent Search</a></span></p>\n";
  }
  // Has to come before PageLine, which works out the number of pages from the matches counted
  // here.
  Table(start);
  if (searchable) SearchForm();
  if (m_settings.perPage > 0) PageLine(start);

  m_body += m_tracker.m_staticFooter;
  m_body += "<p align=\"center\">POWERED BY VORB ";
  m_body += TRACKER_VERSION;
  m_body += "</p>\n";
  PageEnd(m_body, m_tracker, m_start);
}

// True when the deletion step ended the page.
bool CIndexPage::Deletion() {
  // Three outcomes end the page: an invalid hash, a finished deletion, and the question that asks
  // for confirmation. The YES link comes back here with ok=1, and only that second request removes
  // anything.
  const std::string& text = Param(m_request, "del");
  const std::string shown = HtmlEscape(text);
  const std::string hash = HexToHash(text);
  if (hash.empty()) {
    m_body += "<p>Unable to delete torrent " + shown +
              ". The info hash is invalid. Click <a href=\"/index.html\">here</a> to return to the "
              "tracker.</p>\n";
    PageEnd(m_body, m_tracker, m_start);
    return true;
  }
  if (Param(m_request, "ok") == "1") {
    // Without an allowed table nothing is removed or written, and false lets Serve go on to the
    // list.
    if (!m_allowed) return false;
    m_tracker.RemoveTorrent(hash);
    m_body += "<p>Deleted torrent " + shown +
              ". Click <a href=\"/index.html\">here</a> to return to the tracker.</p>\n";
    PageEnd(m_body, m_tracker, m_start);
    return true;
  }
  m_body += "<p>Are you sure you want to delete the torrent " + shown + "?</p>\n";
  // The text can go into the link because HexToHash has accepted it by this point; a text it
  // rejects has already ended the page above.
  m_body += "<p><a href=\"/index.html?del=" + shown + "&ok=1\">YES</a>\n";
  m_body += " | <a href=\"javascript:history.back()\">NO</a></p>\n";
  PageTail(m_body);
  return true;
}

void CIndexPage::BuildRows() {
  // Room for every torrent is taken at once, so the rows are not moved while the vector grows.
  m_rows.reserve(m_tracker.m_peersTable.TorrentCount());
  for (const auto& [hash, swarm] : m_tracker.m_peersTable.torrents()) {
    TorrentRow& row = m_rows.emplace_back();
    // FillRow looks up the other tables by row.info_hash, so the hash must be stored before the
    // call.
    row.info_hash = hash;
    FillRow(row, swarm);
  }
}

void CIndexPage::FillRow(TorrentRow& row, const CSwarm& swarm) const {
  const std::string& hash = row.info_hash;
  // A foreign swarm keeps its row, but with the defaults: the name "unknown" and zero counts. None
  // of the tables below are consulted for it.
  if (swarm.IsForeign()) return;
  swarm.ForEachPeer([&](const PeerView& peer) {
    const std::optional<int64_t> left = peer.Long(PeerField::kLeft);
    // A peer without a usable left value counts as neither seeder nor leecher.
    if (!left) return;
    if (*left == 0) {
      ++row.seeders;
      return;
    }
    // The first leecher sets both ends of the range. Starting from the default 0 instead, min_left
    // would stay 0 for positive values, so leechers may only be raised after this test. Peers with
    // 0, 300 and 100 bytes left give one seeder, two leechers, a range of 100 to 300 and a sum of
    // 400.
    if (row.leechers == 0) {
      row.min_left = row.max_left = *left;
    } else {
      row.min_left = std::min(row.min_left, *left);
      row.max_left = std::max(row.max_left, *left);
    }
    ++row.leechers;
    row.average_left = SaturatingAdd(row.average_left, *left);
  });

  if (m_allowed) {
    const auto* entry = m_tracker.m_allowed->GetItemAs<CAtomList>(hash);
    // An entry counts only when it has exactly six items; the first five are read here in the
    // order file name, name, added, size, number of files. A null item, or a number of another
    // atom type, leaves its field at the default.
    if (entry && entry->GetValuePtr().size() == 6) {
      const auto& items = entry->GetValuePtr();
      if (items[0]) row.file_name = items[0]->ToString();
      if (items[1]) row.SetName(items[1]->ToString());
      if (items[2]) row.added = items[2]->ToString();
      if (const auto* size = AtomAs<CAtomLong>(items[3].get())) row.size = size->GetValue();
      if (const auto* files = AtomAs<CAtomInt>(items[4].get())) row.files = files->GetValue();
    }
    if (m_settings.allowComments && m_tracker.m_comments) {
      if (const auto* list = m_tracker.m_comments->GetItemAs<CAtomList>(hash)) {
        row.comments = static_cast<int32_t>(
            std::min<std::size_t>(list->GetValuePtr().size(), static_cast<std::size_t>(INT32_MAX)));
      }
    }
  }
  if (m_tracker.m_completed) {
    if (const auto* completed = m_tracker.m_completed->GetItemAs<CAtomLong>(hash)) {
      // Keeps the low 32 bits of the stored count: 4294967301, which is 2^32 + 5, becomes 5.
      row.completed = static_cast<int32_t>(static_cast<uint32_t>(completed->GetValue()));
      if (m_allowed && m_settings.showTransferred) {
        // Needs row.size, so this block has to stay below the one that reads the allowed entry. A
        // product too large for 64 bits stops at the end of the range.
        row.transferred = SaturatingMultiply(row.completed, row.size);
      }
    }
  }
  if (const auto* record = m_tracker.m_tags->GetItemAs<CAtomDicti>(hash)) {
    if (const CAtom* tag = record->GetItem("tag")) row.tag = tag->ToString();
    // Read after the allowed entry, so a name in the tag record replaces the one found there.
    if (const CAtom* name = record->GetItem("name")) row.SetName(name->ToString());
    if (const CAtom* uploader = record->GetItem("uploader")) row.uploader = uploader->ToString();
    if (const CAtom* link = record->GetItem("infolink")) row.info_link = link->ToString();
  }
  if (m_settings.showAverageLeft) {
    // Turns the sum into the mean: 400 over two leechers is 200, which for a size of 1000 gives 20
    // percent. The test avoids a division by zero when there are only seeders. With the column off
    // the sum stays undivided, but then neither SortRows nor Row reads it.
    if (row.leechers > 0) row.average_left /= row.leechers;
    if (row.size > 0) row.average_left_percent = PercentOf(row.average_left, row.size);
  }
}

// Turns the sort code into a key and a direction. Code 14, for example, is key 4, the added date,
// in descending order. A code whose column is switched off leaves the rows in table order; it does
// not fall back to newest first.
void CIndexPage::SortRows() {
  const bool names = m_allowed && m_settings.showNames;
  const bool added = m_allowed && m_settings.showAdded;
  int code = 0;
  if (m_settings.allowSort && !m_query.sort.empty()) code = AtoI(m_query.sort);
  // Out-of-range numbers are treated like a missing sort. Code 0 matches no case below, so the
  // rows then stay as BuildRows left them.
  if (code < 1 || code > 20) code = added ? 14 : 0;  // the default: newest first

  // A key of the row and whether the code applies; codes above 10 reverse codes 1 to 10.
  using Key = std::function<bool(const TorrentRow&, const TorrentRow&)>;
  // Wraps a field getter into a less-than on two rows. The getter is copied into the returned
  // function, because the lambda passed in is gone once the call is over.
  auto by = [](auto field) -> Key {
    return [field](const TorrentRow& a, const TorrentRow& b) { return field(a) < field(b); };
  };
  Key key;
  bool applies = false;
  bool descending = code > 10;
  switch (code > 10 ? code - 10 : code) {
    case 1:
      applies = names;
      // The explicit reference return type matters: without it the lambda would return a copy of
      // the string, two for each comparison.
      key = by([](const TorrentRow& r) -> const std::string& { return r.name_lower; });
      break;
    case 2:
      applies = true;
      key = by([](const TorrentRow& r) { return r.seeders; });
      break;
    case 3:
      applies = true;
      key = by([](const TorrentRow& r) { return r.leechers; });
      break;
    case 4:
      applies = added;
      key = by([](const TorrentRow& r) -> const std::string& { return r.added; });
      break;
    case 5:
      applies = m_allowed && m_settings.showSize;
      key = by([](const TorrentRow& r) { return r.size; });
      break;
    case 6:
      applies = m_allowed && m_settings.showNumFiles;
      key = by([](const TorrentRow& r) { return r.files; });
      break;
    case 7:
      applies = m_allowed && m_settings.allowComments;
      key = by([](const TorrentRow& r) { return r.comments; });
      break;
    case 8:
      applies = m_settings.showAverageLeft;
      if (m_allowed) {
        key = by([](const TorrentRow& r) { return r.average_left_percent; });
        // With progress shown, ascending progress is descending left.
        if (m_progress) descending = !descending;
      } else {
        key = by([](const TorrentRow& r) { return r.average_left; });
      }
      break;
    case 9:
      applies = m_settings.showCompleted;
      key = by([](const TorrentRow& r) { return r.completed; });
      break;
    case 10:
      applies = m_allowed && m_settings.showTransferred;
      key = by([](const TorrentRow& r) { return r.transferred; });
      break;
    default:
      break;
  }
  // Also covers code 0, for which key is empty and must not be called.
  if (!applies) return;
  // Equal keys keep the info hash order.
  StableSortRows(m_rows, key, descending);
}

void CIndexPage::TagBar() {
  m_body += "<p align=\"center\">";
  m_body +=
      "<p class=\"clearfilter\"><a href=\"/index.html\">Clear Filter and Search Results</a></p>\n";
  const bool feeds = (m_settings.rssFileMode == 1 || m_settings.rssFileMode == 2) &&
                     !m_settings.rssOnlineDir.empty();
  bool first = true;
  for (const TagCategory& category : m_tracker.m_tagCategories) {
    if (!first) m_body += " <span class=\"pipe\">|</span> ";
    first = false;
    // The link keeps the sort and the search but no page number, so choosing a tag starts at the
    // first page of the new selection.
    m_body += "<a title=\"" + HtmlAttrEscape(category.name) +
              "\" href=\"/index.html?filter=" + UrlEscape(category.name) + m_query.SortPart() +
              m_query.SearchPart() + "\">";
    if (!category.image.empty()) {
      m_body += "<img class=\"tag\" src=\"" + category.image + "\" border=\"0\">";
    } else {
      m_body += HtmlEscape(category.name);
    }
    m_body += "</a>";
    if (feeds) {
      m_body += "<span class=\"dash\">&nbsp;-&nbsp;</span><a class=\"rss\" href=\"" +
                m_settings.rssOnlineDir + TagFeedFileName(m_settings.rssFile, category.name) +
                "\">RSS</a>";
    }
  }
  m_body += "</p>\n";
}

// Prints the matching rows from start on, at most perPage of them. With 20 rows a page and start
// 40, the first 40 matches are skipped, the next 20 printed and the rest only counted. A perPage
// of 0 or less means no limit, with start at 0.
void CIndexPage::Table(uint64_t start) {
  std::size_t shown = 0;
  uint64_t skipped = 0;
  bool head = false;
  for (const TorrentRow& row : m_rows) {
    // The tag has to equal the filter exactly, while the search below finds its text anywhere in
    // the name, ignoring case.
    if (!m_query.filter.empty() && row.tag != m_query.filter) continue;
    if (!m_query.lowered.empty() && row.name_lower.find(m_query.lowered) == std::string::npos) {
      continue;
    }
    ++m_matched;
    // Goes on instead of breaking out of the loop once the page is full, because m_matched must
    // still count the later matches for PageLine.
    if (m_settings.perPage > 0 && shown >= static_cast<std::size_t>(m_settings.perPage)) continue;
    // The head waits for the first match, so a search without results writes no table at all. A
    // page beyond the last match still gets the head, with no rows under it.
    if (!head) {
      TableHead();
      head = true;
    }
    if (skipped != start) {
      ++skipped;
      continue;
    }
    Row(row, shown);
    ++shown;
  }
  if (head) m_body += "</table>\n";
}

// Adds the current search and filter to both links of a column head, so that sorting keeps the
// selection. The descending code is the ascending one plus 10, as SortRows expects.
void CIndexPage::Pair(int ascending, int descending) {
  SortLinkPair(m_body, m_tracker, "/index.html?sort=", ascending, descending,
               m_query.SearchPart() + m_query.FilterPart());
}

// Row writes its cells in the same order and under the same conditions. A column added, moved or
// made conditional here has to change there too, or the cells end up under the wrong heads.
void CIndexPage::TableHead() {
  const TrackerSettings& s = m_settings;
  m_body += "<table summary=\"files\">\n<tr>";
  if (!m_tracker.m_tagCategories.empty()) m_body += "<th>Tag</th>";
  if (s.showInfoHash) m_body += "<th class=\"hash\">Info Hash</th>";
  if (m_allowed && s.showNames) {
    m_body += "<th class=\"name\">Name";
    Pair(1, 11);
    m_body += "</th>";
  }
  if (m_allowed && s.allowTorrentDownloads && (m_user.access & ACCESS_DL)) {
    m_body += "<th class=\"download\">Torrent</th>\n";
  }
  if (m_allowed && s.allowComments) {
    m_body += "<th class=\"number\">Comments";
    Pair(7, 17);
    m_body += "</th>";
  }
  if (m_allowed && s.showAdded) {
    m_body += "<th class=\"date\">Added";
    Pair(4, 14);
    m_body += "</th>";
  }
  if (m_allowed && s.showSize) {
    m_body += "<th class=\"bytes\">Size";
    Pair(5, 15);
    m_body += "</th>";
  }
  if (m_allowed && s.showNumFiles) {
    m_body += "<th class=\"number\">Files";
    Pair(6, 16);
    m_body += "</th>";
  }
  m_body += "<th class=\"number\">SDs";
  Pair(2, 12);
  m_body += "</th><th class=\"number\">DLs";
  Pair(3, 13);
  m_body += "</th>";
  if (s.showCompleted) {
    m_body += "<th class=\"number\">Completed";
    Pair(9, 19);
    m_body += "</th>";
  }
  if (m_allowed && s.showTransferred) {
    m_body += "<th class=\"bytes\">Transferred";
    Pair(10, 20);
    m_body += "</th>";
  }
  if (s.showMinLeft) {
    m_body += m_progress ? "<th class=\"percent\">Min Progress</th>"
                         : "<th class=\"percent\">Min Left</th>";
  }
  if (s.showAverageLeft) {
    m_body += m_progress ? "<th class=\"percent\">Average Progress"
                         : "<th class=\"percent\">Average Left";
    Pair(8, 18);
    m_body += "</th>";
  }
  if (s.showMaxLeft) {
    m_body += m_progress ? "<th class=\"percent\">Max Progress</th>"
                         : "<th class=\"percent\">Max Left</th>";
  }
  if (s.showUploader) m_body += "<th class=\"name\">Uploader</th>";
  if (s.allowInfoLink) m_body += "<th class=\"infolink\">Info Link</th>";
  if (m_allowed && (m_user.access & ACCESS_EDIT)) m_body += "<th>Admin</th>";
  m_body += "</tr>\n";
}

// Tests the same setting as StatsLinkClose, so calling the two as a pair keeps the anchor balanced
// and leaves plain text when the stats page is off.
void CIndexPage::StatsLinkOpen(const TorrentRow& row) {
  if (m_settings.showStats) {
    m_body += "<a class=\"stats\" href=\"/stats.html?info_hash=" + HashToHex(row.info_hash) + "\">";
  }
}

void CIndexPage::StatsLinkClose() {
  if (m_settings.showStats) m_body += "</a>";
}

// Whether a stored info link may become a link: a script URL would run in the reader's session.
bool IsWebLink(std::string_view link) {
  const std::string lowered = LowerCase(link.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

void CIndexPage::Row(const TorrentRow& row, std::size_t shown) {
  const TrackerSettings& s = m_settings;
  const std::string hex = HashToHex(row.info_hash);
  // shown is the row's position among those printed on this page, counted from 0, not its place in
  // m_rows.
  m_body += RowOpen(shown);
  if (!m_tracker.m_tagCategories.empty()) {
    m_body += "<td class=\"tag\">";
    TagLink(row);
    m_body += "</td>";
  }
  if (s.showInfoHash) {
    m_body += "<td class=\"hash\">";
    StatsLinkOpen(row);
    m_body += hex;
    StatsLinkClose();
    m_body += "</td>";
  }
  if (m_allowed && s.showNames) {
    m_body += "<td class=\"name\">";
    StatsLinkOpen(row);
    m_body += HtmlEscape(row.name);
    StatsLinkClose();
    m_body += "</td>";
  }
  if (m_allowed && s.allowTorrentDownloads && (m_user.access & ACCESS_DL)) {
    m_body += "<td class=\"download\"><a class=\"download\" href=\"";
    if (!s.externalTorrentDir.empty()) {
      m_body += s.externalTorrentDir + UrlEscapeStrict(row.file_name);
    } else {
      m_body += "/torrents/" + UrlEscapeStrict(row.file_name) + "?info_hash=" + hex;
    }
    m_body += "\">DL</a></td>";
  }
  if (m_allowed && s.allowComments) {
    m_body += "<td class=\"number\"><a href=\"/comments.html?info_hash=" + hex + "\">" +
              std::to_string(row.comments) + "</a></td>";
  }
  if (m_allowed && s.showAdded) {
    // "2005-03-14 09:26:53" shows as "03-14 09:26"; a text too short to cut is shown whole.
    const std::string_view added = row.added;
    m_body += "<td class=\"date\">";
    // Drops the first five characters, the year and its dash, and the last three, the seconds and
    // their colon: of 19 characters, 11 are kept from position 5. The length test also keeps the
    // unsigned subtraction from wrapping.
    m_body += HtmlEscape(added.size() >= 8 ? added.substr(5, added.size() - 8) : added);
    m_body += "</td>";
  }
  if (m_allowed && s.showSize) m_body += "<td class=\"bytes\">" + BytesToText(row.size) + "</td>";
  if (m_allowed && s.showNumFiles) {
    m_body += "<td class=\"number\">" + std::to_string(row.files) + "</td>";
  }
  m_body += "<td class=\"number_";
  m_body += CountColour(row.seeders);
  m_body += "\">" + std::to_string(row.seeders) + "</td><td class=\"number_";
  m_body += CountColour(row.leechers);
  m_body += "\">" + std::to_string(row.leechers) + "</td>";
  if (s.showCompleted) m_body += "<td class=\"number\">" + std::to_string(row.completed) + "</td>";
  if (m_allowed && s.showTransferred) {
    m_body += "<td class=\"bytes\">" + BytesToText(row.transferred) + "</td>";
  }
  const bool noSize = row.size <= 0;
  if (s.showMinLeft) {
    // The least progress belongs to the peer with the most left, so min and max trade places when
    // progress is shown. With a size of 1000 and 100 to 300 bytes left, the min cell reads 10%
    // left or 70% progress, and the max cell 30% or 90%.
    LeftCell(row, row.min_left,
             noSize       ? 0
             : m_progress ? 100 - PercentOf(row.max_left, row.size)
                          : PercentOf(row.min_left, row.size),
             false);
  }
  if (s.showAverageLeft) {
    LeftCell(row, row.average_left,
             m_progress ? 100 - row.average_left_percent : row.average_left_percent, true);
  }
  if (s.showMaxLeft) {
    LeftCell(row, row.max_left,
             noSize       ? 0
             : m_progress ? 100 - PercentOf(row.min_left, row.size)
                          : PercentOf(row.max_left, row.size),
             false);
  }
  if (s.showUploader) m_body += "<td class=\"name\">" + HtmlEscape(row.uploader) + "</td>";
  if (s.allowInfoLink) {
    m_body += "<td class=\"infolink\">";
    if (!row.info_link.empty() && IsWebLink(row.info_link)) {
      m_body += "<a href=\"" + HtmlAttrEscape(row.info_link) + "\">Link</a>";
    }
    m_body += "</td>";
  }
  if (m_allowed && (m_user.access & ACCESS_EDIT)) {
    m_body += "<td>[<a href=\"/index.html?del=" + hex + "\">Delete</a>]</td>";
  }
  m_body += "</tr>\n";
}

void CIndexPage::TagLink(const TorrentRow& row) {
  m_body += "<a title=\"" + HtmlAttrEscape(row.tag) +
            "\" href=\"/index.html?filter=" + UrlEscape(row.tag) + m_query.SortPart() +
            m_query.SearchPart() + "\">";
  // Only a category with an image is accepted, so a tag without one, or one that is no longer a
  // category, is written as text.
  const auto image =
      std::find_if(m_tracker.m_tagCategories.begin(), m_tracker.m_tagCategories.end(),
                   [&](const TagCategory& c) { return c.name == row.tag && !c.image.empty(); });
  if (image != m_tracker.m_tagCategories.end()) {
    m_body += "<img src=\"" + image->image + "\" border=\"0\"/>";
  } else {
    m_body += HtmlEscape(row.tag);
  }
  m_body += "</a>";
}

// A min, average or max cell: bytes without an allowed table, otherwise value as a percentage
// (with a progress bar for the average).
void CIndexPage::LeftCell(const TorrentRow& row, int64_t bytes, int64_t value, bool bar) {
  m_body += "<td class=\"percent\">";
  // Without leechers the left fields are still 0, which would read as a real value, so the cell
  // says N/A instead.
  if (row.leechers == 0) {
    m_body += "N/A";
  } else if (!m_allowed) {
    m_body += BytesToText(bytes);
  } else {
    m_body += std::to_string(value) + "%";
    if (bar) ProgressBar(m_body, m_tracker, value);
  }
  m_body += "</td>";
}

void CIndexPage::SearchForm() {
  m_body += "<span class=\"search_index\"><form method=\"get\" action=\"/index.html\">\n";
  // Submitting a GET form replaces the query of its address, so the sort and filter survive a
  // search only as hidden fields. The page number is left out, and the results start at the first
  // page.
  if (!m_query.sort.empty()) {
    m_body += "<input name=\"sort\" type=hidden value=\"" + HtmlAttrEscape(m_query.sort) + "\">\n";
  }
  if (!m_query.filter.empty()) {
    m_body +=
        "<input name=\"filter\" type=hidden value=\"" + HtmlAttrEscape(m_query.filter) + "\">\n";
  }
  m_body +=
      "Search <input name=\"search\" type=text size=40> <a href=\"/index.html\">Clear "
      "Search</a>\n</form></span>\n";
}

void CIndexPage::PageLine(uint64_t start) {
  const uint64_t perPage = static_cast<uint64_t>(m_settings.perPage);
  m_body += "<p class=\"pagenum_bottom\">";
  // Here k is the first row of each page. With 25 matches and 10 a page it takes 0, 10 and 20,
  // giving the labels 1 to 3 and the links page=0 to page=2. The loop needs a perPage above 0 to
  // advance, which Serve checks before the call.
  for (uint64_t k = 0; k < m_matched; k += perPage) {
    m_body += " ";
    // The page being viewed is the one whose first row is start; it is written as a bare number.
    if (k != start) {
      m_body += "<a href=\"/index.html?page=" + std::to_string(k / perPage) + m_query.SortPart() +
                m_query.SearchPart() + m_query.FilterPart() + "\">";
    }
    m_body += std::to_string(k / perPage + 1);
    if (k != start) m_body += "</a>";
    m_body += " ";
    if (k + perPage < m_matched) m_body += "|";
  }
  m_body += "</p>\n";
}

void ServeIndex(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user) {
  // The page object lives for this one statement, and its rows go with it; the references it holds
  // are to the caller's objects, which outlast it.
  CIndexPage(tracker, request, response, user).Serve();
}

}  // namespace

void InstallIndexPage(CTracker& tracker) { tracker.SetPage(Page::kIndex, ServeIndex); }
