// The RSS 2.0 document of one feed, built from plain values so that it can be checked byte for
// byte without a tracker. CTracker::DumpRSSFeed (rss.cc) fills these from its tables, picks the
// items and writes the file.
//
// Every text is held as the tracker stores it and escaped only where it is written, with
// XmlEscape: a line break stays a character (an HTML "<br>" is no XML), control bytes that XML
// forbids are dropped, and no ">" survives, so nothing can end the CDATA description early.
#pragma once

#include <cstdint>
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
