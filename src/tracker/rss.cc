// The RSS feeds: the newest torrents, newest first, as RSS 2.0 files for a web server (or the
// tracker's own "/files/") to serve. Each run rebuilds every feed from the current tables; nothing
// is kept between runs.
#include "tracker/rss.h"

#include <algorithm>
#include <cstdint>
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

// A torrent of the peers table as the feeds first see it: only what picking needs. The texts
// are read from the tables once the torrent is among a feed's items.
struct Candidate {
  const std::string* hash;
  const CAtomList* entry;      // its allowed entry of six items, or null
  const CAtomDicti* tagEntry;  // its tag record, or null
  std::string added;
  std::string tag;
};

std::vector<Candidate> Candidates(const CTracker& tracker) {
  std::vector<Candidate> candidates;
  candidates.reserve(tracker.m_peersTable.TorrentCount());
  for (const auto& [hash, swarm] : tracker.m_peersTable.torrents()) {
    Candidate& candidate = candidates.emplace_back(Candidate{&hash, nullptr, nullptr, {}, {}});
    if (tracker.m_allowed) {
      const auto* entry = tracker.m_allowed->GetItemAs<CAtomList>(hash);
      if (entry && entry->GetValuePtr().size() == 6) {
        candidate.entry = entry;
        candidate.added = TextOf(entry->GetValuePtr()[2].get());
      }
    }
    candidate.tagEntry = tracker.m_tags->GetItemAs<CAtomDicti>(hash);
    if (candidate.tagEntry) candidate.tag = TextOf(candidate.tagEntry->GetItem("tag"));
  }
  return candidates;
}

RssItem ItemOf(const CTracker& tracker, const Candidate& candidate) {
  RssItem item;
  if (candidate.entry) {
    const CAtomList::Items& fields = candidate.entry->GetValuePtr();
    item.hashText = HashToHex(*candidate.hash);
    item.fileName = TextOf(fields[0].get());
    item.name = TextOf(fields[1].get());
    item.added = candidate.added;
    item.size = NumberOf(fields[3].get());
    item.files = NumberOf(fields[4].get());
  }
  if (const CAtomDicti* tag = candidate.tagEntry) {
    item.tag = candidate.tag;
    if (const CAtom* name = tag->GetItem("name")) item.name = name->ToString();
    item.uploader = TextOf(tag->GetItem("uploader"));
    item.infoLink = TextOf(tag->GetItem("infolink"));
  }
  const std::string size = FileSizeText(tracker.m_settings.allowedDir + item.fileName);
  item.torrentFileSize = StringToInt64(size);
  return item;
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
  channel.pubDate = DateNow();
  channel.language = settings.rssChannelLanguage;
  channel.ttl = settings.rssChannelTtl;
  channel.version = std::string(TRACKER_VERSION);
  channel.externalTorrentDir = settings.externalTorrentDir;
  channel.showUploader = settings.showUploader;
  channel.allowComments = settings.allowComments;
  return channel;
}

// The feed of tag (empty: all) from the candidates: the newest by added text, at most
// vorb_rss_limit of them (0: all), written in one piece through the crash-safe writer.
void WriteFeed(const CTracker& tracker, const std::string& tag,
               const std::vector<Candidate>& candidates) {
  std::vector<const Candidate*> picked;
  picked.reserve(tag.empty() ? candidates.size() : 0);
  for (const Candidate& candidate : candidates) {
    // The raw tag: the record holds the category's own bytes, whatever they need escaped.
    if (tag.empty() || candidate.tag == tag) picked.push_back(&candidate);
  }
  const int32_t limit = tracker.m_settings.rssLimit;
  const std::size_t quota = limit <= 0 ? (limit == 0 ? picked.size() : 0)
                                       : std::min(picked.size(), static_cast<std::size_t>(limit));
  // Newest first; equal texts keep the table's (hash) order, so a feed is the same bytes every
  // time. Only the quota is ordered: a big table costs a pass, not a sort.
  std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(quota),
                    picked.end(), [](const Candidate* a, const Candidate* b) {
                      if (a->added != b->added) return a->added > b->added;
                      return *a->hash < *b->hash;
                    });

  std::vector<RssItem> items;
  items.reserve(quota);
  for (std::size_t i = 0; i < quota; ++i) items.push_back(ItemOf(tracker, *picked[i]));

  const std::string document = BuildRssFeed(ChannelOf(tracker.m_settings), tag, items);
  const std::string& rssFile = tracker.m_settings.rssFile;
  const std::string path = tag.empty() ? rssFile : TagFeedPath(rssFile, tag);
  if (!WriteFileAtomically(path, document)) {
    LogMessage("tracker warning - unable to open %s for writing\n", path.c_str());
  }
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

void CTracker::DumpRSS() {
  if (m_settings.rssFile.empty()) return;
  const int32_t mode = m_settings.rssFileMode;
  if (mode == 0 || mode == 1 || mode == 2) {
    // Gathered once for every feed of this run.
    const std::vector<Candidate> candidates = Candidates(*this);
    if (mode == 0 || mode == 2) {
      if (gbDebug) LogMessage("tracker - dumping RSS\n");
      WriteFeed(*this, "", candidates);
    }
    if (mode == 1 || mode == 2) {
      for (const TagCategory& category : m_tagCategories) {
        if (gbDebug) LogMessage("tracker - dumping RSS for %s\n", category.name.c_str());
        WriteFeed(*this, category.name, candidates);
      }
      if (m_tagCategories.empty() && mode == 1) {
        LogMessage(
            "warning - no tags to dump RSS files per category, try changing to mode 0 or 2\n");
      }
    }
  }
  m_timers.nextDumpRss = UptimeAfter(int64_t{m_settings.rssInterval} * 60);
}

void CTracker::DumpRSSFeed(const std::string& tag) { WriteFeed(*this, tag, Candidates(*this)); }
