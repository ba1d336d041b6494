/*
 * Derives a tag feed's name and path from the main feed's path by text alone, without touching the
 * disk.
 */
#include "tracker/feed_name.h"

namespace {

std::size_t FileNameStart(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  // "feeds/rss.xml" has its separator at 5, so the name starts at 6; a path ending in a separator
  // gives an empty name.
  return separator == std::string_view::npos ? 0 : separator + 1;
}

}  // namespace

std::string TagFeedFileName(std::string_view rssFile, std::string_view tag) {
  const std::string_view name = rssFile.substr(FileNameStart(rssFile));
  const std::size_t dot = name.rfind('.');
  const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string out;
  // The 1 is for the hyphen.
  out.reserve(base.size() + 1 + tag.size() + extension.size());
  out.append(base).append("-").append(tag).append(extension);
  return out;
}

std::string TagFeedPath(std::string_view rssFile, std::string_view tag) {
  return std::string(rssFile.substr(0, FileNameStart(rssFile))) + TagFeedFileName(rssFile, tag);
}
