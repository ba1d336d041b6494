// Where the feed of one tag category lives. The feeds write it and the index page links to it,
// so both take the name from here.
#pragma once

#include <string>
#include <string_view>

// The file name of a tag's feed within the feed's directory: the file-name part of rssFile (the
// text after its last "/" or "\"), split at its last "." into base and extension (dot included;
// none without a "."), as base + "-" + tag + extension. "feeds/rss.xml" and the tag Music give
// "rss-Music.xml"; "feed" gives "feed-Music". A "." in the directory part is never taken for the
// extension.
std::string TagFeedFileName(std::string_view rssFile, std::string_view tag);
// The path the tag's feed is written to: the directory part of rssFile (up to and including its
// last "/" or "\") + TagFeedFileName. "feeds/rss.xml" and Music give "feeds/rss-Music.xml".
std::string TagFeedPath(std::string_view rssFile, std::string_view tag);
