/*
 * Checks, row by row, how a tag is worked into a feed's file name: a hyphen and the tag go before
 * the last extension, or at the end where there is none. TagFeedPath must give that same name
 * behind the unchanged directory.
 */
#include "tracker/feed_name.h"

#include <gtest/gtest.h>

namespace {

TEST(TagFeed, NameAndPathOfATagsFeed) {
  struct Case {
    std::string_view rssFile, tag, name, path;
  };
  const Case kCases[] = {
      {"rss.xml", "Movies", "rss-Movies.xml", "rss-Movies.xml"},
      {"feeds/rss.xml", "Music", "rss-Music.xml", "feeds/rss-Music.xml"},
      {"feeds\\rss.xml", "Music", "rss-Music.xml", "feeds\\rss-Music.xml"},
      {"feed", "Movies", "feed-Movies", "feed-Movies"},
      {"a.d/feed", "TV", "feed-TV", "a.d/feed-TV"},  // a dot in the directory is no extension
      {"feeds/rss.2.xml", "TV", "rss.2-TV.xml", "feeds/rss.2-TV.xml"},
      {"/var/www/.rss", "TV", "-TV.rss", "/var/www/-TV.rss"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rssFile);
    EXPECT_EQ(TagFeedFileName(c.rssFile, c.tag), c.name);
    EXPECT_EQ(TagFeedPath(c.rssFile, c.tag), c.path);
  }
}

}  // namespace
