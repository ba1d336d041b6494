// The RSS feeds: the newest torrents, newest first, as RSS 2.0 files for a web server (or the
// tracker's own "/files/") to serve. Each run rebuilds every feed from the current tables; nothing
// is kept between runs. Picking the items means visiting every torrent, which at hundreds of
// thousands of torrents holds the main thread for hundreds of milliseconds: the periodic work
// therefore gathers a slice of torrents per pass, copying only each feed's newest items, and
// leaves rendering and writing to the writer thread.
#include "tracker/rss.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/feed_name.h"
#include "tracker/tracker.h"
#include "tracker/version.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"
#include "util/time.h"

namespace {

// The shortest added text that holds every field DateFromText reads.
constexpr std::size_t kFullDateLength = 19;

std::string TextOf(const CAtom* atom) { return atom ? atom->ToString() : std::string(); }

int64_t NumberOf(const CAtom* atom) {
  if (const auto* value = AtomAs<CAtomLong>(atom)) return value->GetValue();
  if (const auto* value = AtomAs<CAtomInt>(atom)) return value->GetValue();
  return 0;
}

void AppendElement(std::string& out, std::string_view name, std::string_view escaped) {
  out += '<';
  out += name;
  out += '>';
  out += escaped;
  out += "</";
  out += name;
  out += ">\n";
}

void AppendCategory(std::string& out, const std::string& link, std::string_view tag) {
  out += "<category domain=\"" + XmlEscape(link + "index.html?filter=" + UrlEscape(tag)) + "\">" +
         XmlEscape(tag) + "</category>\n";
}

std::string DownloadLink(const RssChannel& channel, const RssItem& item) {
  if (!channel.externalTorrentDir.empty()) {
    return UrlEscapeLink(channel.externalTorrentDir + item.fileName);
  }
  return UrlEscapeLink(channel.link + "torrents/" + item.fileName + "?info_hash=" + item.hashText);
}

// Only web links become links, as on the index page: a stored "javascript:" link (from an old tag
// file, say) must not turn into one that a reader shows.
bool IsWebLink(std::string_view link) {
  const std::string lowered = LowerCase(link.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// The description is HTML inside CDATA: every text in it is escaped, so no "]]>" can appear.
std::string Description(const RssChannel& channel, const RssItem& item, const std::string& link) {
  std::string out = "<description><![CDATA[Name: " + XmlEscape(item.name) +
                    "<br/>\nInfo_hash: " + item.hashText + "<br/>\nTorrent: <a href=\"" + link +
                    "\">" + link + "</a>";
  if (!item.uploader.empty() && channel.showUploader) {
    out += "<br/>\nUploader: " + XmlEscape(item.uploader);
  }
  if (!item.tag.empty()) out += "<br/>\nTag: " + XmlEscape(item.tag);
  out += "<br/>\nSize: " + BytesToText(item.size) + "<br/>\nFiles: " + std::to_string(item.files);
  if (!item.infoLink.empty() && IsWebLink(item.infoLink)) {
    const std::string info = XmlEscape(item.infoLink);
    out += "<br/>\nInfo: <a href=\"" + info + "\">" + info + "</a>";
  }
  return out + "]]></description>\n";
}

void AppendItem(std::string& out, const RssChannel& channel, const RssItem& item) {
  const std::string link = XmlEscape(DownloadLink(channel, item));
  out += "<item>\n";
  AppendElement(out, "title", XmlEscape(item.name));
  AppendElement(out, "link", link);
  out += Description(channel, item, link);
  if (channel.allowComments) {
    AppendElement(out, "comments",
                  XmlEscape(channel.link + "comments.html?info_hash=" + item.hashText));
  }
  if (!item.tag.empty()) AppendCategory(out, channel.link, item.tag);
  out += "<enclosure url=\"" + link + "\" type=\"application/x-bittorrent\" length=\"" +
         std::to_string(item.torrentFileSize) + "\" />\n";
  out += "<guid isPermaLink=\"true\">" +
         XmlEscape(channel.link + "stats.html?info_hash=" + item.hashText) + "</guid>\n";
  // A torrent without a full added text (one without an allowed entry) has no date to give.
  if (item.added.size() >= kFullDateLength) AppendElement(out, "pubDate", DateFromText(item.added));
  out += "</item>\n";
}

// Finds the entries of a table for keys that come in ascending order, as the peers table's do:
// mostly a step or two along the table instead of a search from its root each time.
class CAscendingFinder {
 public:
  CAscendingFinder(const CAtomDicti* table, std::string_view from) : m_table(table) {
    if (m_table) m_at = m_table->GetValuePtr().lower_bound(from);
  }

  const CAtom* Find(std::string_view key) {
    if (!m_table) return nullptr;
    const CAtomDicti::Items& items = m_table->GetValuePtr();
    // A table with many keys between two asked for is searched instead of walked.
    for (int steps = 0; m_at != items.end() && m_at->first < key; ++steps) {
      if (steps == kMostSteps) {
        m_at = items.lower_bound(key);
        break;
      }
      ++m_at;
    }
    if (m_at == items.end() || m_at->first != key) return nullptr;
    return m_at->second.get();
  }

 private:
  static constexpr int kMostSteps = 8;
  const CAtomDicti* m_table;
  CAtomDicti::Items::const_iterator m_at;
};

// The text of an atom without a copy when it is a string, as the added texts and tags are.
std::string_view TextView(const CAtom* atom, std::string& buffer) {
  if (const auto* text = AtomAs<CAtomString>(atom)) return text->GetValue();
  buffer = TextOf(atom);
  return buffer;
}

// Newest first; equal texts in the table's (hash) order.
bool Newer(const RssPick& a, const RssPick& b) {
  if (a.item.added != b.item.added) return a.item.added > b.item.added;
  return a.hash < b.hash;
}

bool NewerThan(std::string_view addedA, std::string_view hashA, const RssPick& b) {
  if (addedA != b.item.added) return addedA > b.item.added;
  return hashA < b.hash;
}

RssItem ItemOf(const std::string& hash, const CAtomList* entry, const CAtomDicti* tagRecord) {
  RssItem item;
  if (entry) {
    const CAtomList::Items& fields = entry->GetValuePtr();
    item.hashText = HashToHex(hash);
    item.fileName = TextOf(fields[0].get());
    item.name = TextOf(fields[1].get());
    item.added = TextOf(fields[2].get());
    item.size = NumberOf(fields[3].get());
    item.files = NumberOf(fields[4].get());
  }
  if (tagRecord) {
    item.tag = TextOf(tagRecord->GetItem("tag"));
    if (const CAtom* name = tagRecord->GetItem("name")) item.name = name->ToString();
    item.uploader = TextOf(tagRecord->GetItem("uploader"));
    item.infoLink = TextOf(tagRecord->GetItem("infolink"));
  }
  return item;
}

// Keeps the torrent in the feed when it is among the quota newest seen so far; its texts are
// copied only then. The heap's top is the oldest kept, the one a newer torrent replaces.
template <typename MakeItem>
void Offer(RssRun::Feed& feed, std::size_t quota, const std::string& hash, std::string_view added,
           const MakeItem& makeItem) {
  std::vector<RssPick>& picks = feed.picks;
  if (picks.size() >= quota) {
    if (quota == 0 || !NewerThan(added, hash, picks.front())) return;
    std::pop_heap(picks.begin(), picks.end(), Newer);
    picks.pop_back();
  }
  picks.push_back(RssPick{hash, makeItem()});
  std::push_heap(picks.begin(), picks.end(), Newer);
}

RssChannel ChannelOf(const TrackerSettings& settings) {
  RssChannel channel;
  channel.charset = gstrCharSet;
  channel.title = settings.rssChannelTitle;
  channel.link = settings.rssChannelLink;
  channel.description = settings.rssChannelDescription;
  channel.imageUrl = settings.rssChannelImageUrl;
  channel.imageWidth = settings.rssChannelImageWidth;
  channel.imageHeight = settings.rssChannelImageHeight;
  channel.copyright = settings.rssChannelCopyright;
  channel.language = settings.rssChannelLanguage;
  channel.ttl = settings.rssChannelTtl;
  channel.version = std::string(TRACKER_VERSION);
  channel.externalTorrentDir = settings.externalTorrentDir;
  channel.showUploader = settings.showUploader;
  channel.allowComments = settings.allowComments;
  return channel;
}

// A run of no feed yet, with the settings every feed shares.
std::unique_ptr<RssRun> EmptyRun(const TrackerSettings& settings) {
  auto run = std::make_unique<RssRun>();
  const int32_t limit = settings.rssLimit;
  run->quota = limit == 0 ? SIZE_MAX : static_cast<std::size_t>(std::max(limit, 0));
  run->channel = ChannelOf(settings);
  run->allowedDir = settings.allowedDir;
  return run;
}

// The feed of tag; an empty tag (a category named "") is the feed of all torrents.
void AddFeed(RssRun& run, const TrackerSettings& settings, const std::string& tag) {
  run.feeds.push_back(
      {tag, tag.empty() ? settings.rssFile : TagFeedPath(settings.rssFile, tag), {}});
}

}  // namespace

std::string BuildRssFeed(const RssChannel& channel, std::string_view tag,
                         const std::vector<RssItem>& items) {
  const std::string link = XmlEscape(channel.link);
  const std::string title = XmlEscape(channel.title);
  const std::string description = XmlEscape(channel.description);

  std::string out = "<?xml version=\"1.0\" encoding=\"" + XmlEscape(channel.charset) + "\" ?>\n";
  out += "<rss version=\"2.0\">\n<channel>\n";
  AppendElement(out, "title", tag.empty() ? title : title + " - " + XmlEscape(tag));
  AppendElement(out, "link", link);
  AppendElement(out, "description", description);
  if (!tag.empty()) AppendCategory(out, channel.link, tag);

  if (!channel.imageUrl.empty()) {
    // An image among the tracker's own files is named relative to the channel.
    const std::string url = channel.imageUrl.starts_with("/files/")
                                ? channel.link + channel.imageUrl.substr(1)
                                : channel.imageUrl;
    out += "<image>\n";
    AppendElement(out, "url", XmlEscape(url));
    AppendElement(out, "title", title);
    AppendElement(out, "description", description);
    AppendElement(out, "link", link);
    if (channel.imageWidth != 0) AppendElement(out, "width", std::to_string(channel.imageWidth));
    if (channel.imageHeight != 0) AppendElement(out, "height", std::to_string(channel.imageHeight));
    out += "</image>\n";
  }
  if (!channel.copyright.empty()) AppendElement(out, "copyright", XmlEscape(channel.copyright));

  AppendElement(out, "pubDate", channel.pubDate);
  AppendElement(out, "language", XmlEscape(channel.language));
  AppendElement(out, "ttl", std::to_string(channel.ttl));
  AppendElement(out, "generator", "VORB " + XmlEscape(channel.version));

  for (const RssItem& item : items) AppendItem(out, channel, item);
  out += "</channel>\n</rss>";
  return out;
}

void WriteRssRun(RssRun& run) {
  for (RssRun::Feed& feed : run.feeds) {
    std::sort_heap(feed.picks.begin(), feed.picks.end(), Newer);
    std::vector<RssItem> items;
    items.reserve(feed.picks.size());
    for (RssPick& pick : feed.picks) {
      RssItem& item = items.emplace_back(std::move(pick.item));
      item.torrentFileSize = StringToInt64(FileSizeText(run.allowedDir + item.fileName));
    }
    feed.picks.clear();
    run.channel.pubDate = DateNow();
    if (!WriteFileAtomically(feed.path, BuildRssFeed(run.channel, feed.tag, items))) {
      LogMessage("tracker warning - unable to open %s for writing\n", feed.path.c_str());
    }
  }
}

std::unique_ptr<RssRun> CTracker::StartRssRun() const {
  const int32_t mode = m_settings.rssFileMode;
  if (m_settings.rssFile.empty() || (mode != 0 && mode != 1 && mode != 2)) return nullptr;
  std::unique_ptr<RssRun> run = EmptyRun(m_settings);
  if (mode == 0 || mode == 2) {
    if (gbDebug) LogMessage("tracker - dumping RSS\n");
    AddFeed(*run, m_settings, "");
  }
  if (mode == 1 || mode == 2) {
    for (const TagCategory& category : m_tagCategories) {
      if (gbDebug) LogMessage("tracker - dumping RSS for %s\n", category.name.c_str());
      AddFeed(*run, m_settings, category.name);
    }
    if (m_tagCategories.empty() && mode == 1) {
      LogMessage("warning - no tags to dump RSS files per category, try changing to mode 0 or 2\n");
    }
  }
  return run;
}

bool CTracker::GatherRss(RssRun& run, std::size_t budget) const {
  const CPeersTable::Torrents& torrents = m_peersTable.torrents();
  auto it = run.cursor ? torrents.upper_bound(*run.cursor) : torrents.begin();
  const auto first = it;
  // The finders start where this slice does: between slices the tables may have changed.
  const std::string_view from = run.cursor ? std::string_view(*run.cursor) : std::string_view();
  CAscendingFinder allowed(m_allowed.get(), from);
  CAscendingFinder tags(m_tags.get(), from);
  std::string addedBuffer;
  std::string tagBuffer;
  for (std::size_t visited = 0; it != torrents.end() && visited < budget; ++it, ++visited) {
    const std::string& hash = it->first;
    const CAtomList* entry = AtomAs<CAtomList>(allowed.Find(hash));
    if (entry && entry->GetValuePtr().size() != 6) entry = nullptr;
    const CAtomDicti* tagRecord = AtomAs<CAtomDicti>(tags.Find(hash));
    const std::string_view added =
        entry ? TextView(entry->GetValuePtr()[2].get(), addedBuffer) : std::string_view();
    const std::string_view tag =
        tagRecord ? TextView(tagRecord->GetItem("tag"), tagBuffer) : std::string_view();
    const auto makeItem = [&] { return ItemOf(hash, entry, tagRecord); };
    for (RssRun::Feed& feed : run.feeds) {
      // The raw tag: the record holds the category's own bytes, whatever they need escaped.
      if (feed.tag.empty() || feed.tag == tag) Offer(feed, run.quota, hash, added, makeItem);
    }
  }
  if (it == torrents.end()) return true;
  if (it != first) run.cursor = std::prev(it)->first;
  return false;
}

void CTracker::DumpRSS() {
  if (m_settings.rssFile.empty()) return;
  // Written now from the tables as they are: a run still being gathered would only be older.
  m_rssRun.reset();
  m_writer.Idle();
  if (std::unique_ptr<RssRun> run = StartRssRun()) {
    GatherRss(*run, SIZE_MAX);
    WriteRssRun(*run);
  }
  m_timers.nextDumpRss = UptimeAfter(int64_t{m_settings.rssInterval} * 60);
}

void CTracker::DumpRSSFeed(const std::string& tag) {
  m_writer.Idle();
  std::unique_ptr<RssRun> run = EmptyRun(m_settings);
  AddFeed(*run, m_settings, tag);
  GatherRss(*run, SIZE_MAX);
  WriteRssRun(*run);
}
