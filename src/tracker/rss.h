// The RSS 2.0 document of one feed, built from plain values so that it can be checked byte for
// byte without a tracker, and the run that writes the feeds. CTracker (rss.cc) gathers each
// feed's newest items from its tables into an RssRun on the main thread, a slice of torrents at
// a time; WriteRssRun renders and writes the files, on the writer thread.
//
// Every text is held as the tracker stores it and escaped only where it is written, with
// XmlEscape: a line break stays a character (an HTML "<br>" is no XML), control bytes that XML
// forbids are dropped, and no ">" survives, so nothing can end the CDATA description early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One torrent of a feed. Texts are raw bytes; the allowed-entry fields are empty (or 0) when the
// torrent has no registered entry, the tag fields when it has no tag record.
struct RssItem {
  std::string hashText;  // 40 lower-case hex digits; empty without an allowed entry
  std::string name;      // the tag record's name when set, else the torrent's own
  std::string fileName;
  std::string added;  // "YYYY-MM-DD HH:MM:SS" as stored
  int64_t size = 0;
  int64_t files = 0;
  std::string tag;
  std::string uploader;
  std::string infoLink;
  int64_t torrentFileSize = 0;  // bytes of the torrent file in the allowed directory, or 0
};

// The channel and the settings that shape every item.
struct RssChannel {
  std::string charset;
  std::string title;
  std::string link;  // the base of every link: ends in "/"
  std::string description;
  std::string imageUrl;  // empty: no image
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  std::string copyright;
  std::string pubDate;  // RFC 822, the moment the feed is written
  std::string language;
  int32_t ttl = 0;
  std::string version;             // the generator is "VORB " + version
  std::string externalTorrentDir;  // when set, download links point here instead
  bool showUploader = false;
  bool allowComments = false;
};

// The whole document of the feed of tag (empty: all torrents) with the given items in order.
// Items whose added text is shorter than a full date get no pubDate.
std::string BuildRssFeed(const RssChannel& channel, std::string_view tag,
                         const std::vector<RssItem>& items);

// A torrent picked for a feed, with what orders it: the newest added text first, then the raw
// info hash, so that a feed is the same bytes every time.
struct RssPick {
  std::string hash;  // the 20 raw bytes
  RssItem item;      // without torrentFileSize, which the writer reads
};

// The feeds of one run: their items as the tables held them when each torrent was gathered, and
// every setting the rendering needs, so that writing touches nothing of the tracker. Built and
// filled by the main thread, then handed whole to the writer thread.
struct RssRun {
  struct Feed {
    std::string tag;   // empty: all torrents
    std::string path;  // the file it replaces
    // While gathering a heap of at most `quota` picks with the oldest on top; newest first
    // once written.
    std::vector<RssPick> picks;
  };
  std::vector<Feed> feeds;
  std::size_t quota = 0;  // items per feed; SIZE_MAX for no limit
  RssChannel channel;     // its pubDate is taken as each feed is written
  std::string allowedDir;
  std::optional<std::string> cursor;  // the last torrent gathered
};

// Orders each feed's picks newest first, reads the size of each torrent file, renders every feed
// and replaces its file through the crash-safe writer; a feed that cannot be written is logged
// and the others are still written. Touches only the run, the files and the log.
void WriteRssRun(RssRun& run);
