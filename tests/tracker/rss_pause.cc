// Not a test: a driver that measures how long writing the RSS feeds holds the main thread. It
// fills the tables with TORRENTS registered torrents (every one in the peers table, with an
// allowed entry, and tagged round-robin with TAGS categories or none), writes the feeds in mode 2
// (the feed of all torrents and one per category, default limit of 25) and reports:
//   - DumpRSS called directly, as the start and the admin panel call it: the whole time;
//   - the periodic work's rewrite: every Update pass timed until every feed file has been
//     replaced, the longest pass and their sum (the main thread's share) and the time until the
//     last file was in place.
//
//   tracker_rss_pause 200000 10     200,000 torrents, 10 tag categories: 11 feeds
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/defaults.h"
#include "config/process_settings.h"
#include "driver_tools.h"
#include "tracker/tracker.h"

namespace {

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// "2026-MM-DD HH:MM:SS", spread over a year so that the newest are scattered over the table.
std::string Added(long i) {
  const uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 7);
  char text[32];
  std::snprintf(text, sizeof text, "2026-%02d-%02d %02d:%02d:%02d", int(x % 12) + 1,
                int(x / 12 % 28) + 1, int(x / 336 % 24), int(x / 8064 % 60), int(x / 483840 % 60));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TORRENTS TAGS\n", argv[0]);
    return 2;
  }
  const long torrents = std::max(1L, std::atol(argv[1]));
  const int tags = std::max(0, std::atoi(argv[2]));

  std::string pattern = (std::filesystem::temp_directory_path() / "vorb-rss-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  ConfigRead("no-such-vorb.cfg");
  ConfigSetDefaults();
  ReadProcessSettings();
  for (const char* key : {"dfile", "vorb_tag_file", "vorb_users_file", "vorb_comments_file"}) {
    ConfigSetString(key, "");
  }
  ConfigSetString("vorb_rss_file", (dir / "rss.xml").string());
  ConfigSetInt("vorb_rss_file_mode", 2);
  ConfigSetString("allowed_dir", (dir / "torrents").string());
  ConfigSetInt("parse_allowed_interval", 0);
  // The statistics export would run in the first pass; only the feeds are measured here.
  ConfigSetInt("mysql_refresh_stats_interval", 0);
  std::filesystem::create_directory(dir / "torrents");
  std::vector<std::string> files = {(dir / "rss.xml").string()};
  for (int t = 1; t <= tags; ++t) {
    ConfigSetString("vorb_tag" + std::to_string(t), "Tag" + std::to_string(t) + "|");
    files.push_back((dir / ("rss-Tag" + std::to_string(t) + ".xml")).string());
  }
  auto tracker = std::make_unique<CTracker>(nullptr);

  tracker->m_allowed = std::make_unique<CAtomDicti>();
  for (long i = 0; i < torrents; ++i) {
    const std::string hash = DriverHash(i);
    tracker->m_peersTable.Import(hash, std::make_unique<CAtomDicti>());
    auto entry = std::make_unique<CAtomList>();
    entry->AddItem(std::make_unique<CAtomString>("torrent-" + std::to_string(i) + ".torrent"));
    entry->AddItem(std::make_unique<CAtomString>("Torrent number " + std::to_string(i)));
    entry->AddItem(std::make_unique<CAtomString>(Added(i)));
    entry->AddItem(std::make_unique<CAtomLong>(1000000 + i));
    entry->AddItem(std::make_unique<CAtomInt>(1 + int(i % 7)));
    entry->AddItem(std::make_unique<CAtomString>(""));
    tracker->m_allowed->SetItem(hash, std::move(entry));
    // One torrent in tags + 1 has no tag record, as a torrent found in the allowed directory.
    if (const long tag = i % (tags + 1); tag != 0) {
      auto record = std::make_unique<CAtomDicti>();
      record->SetItem("tag", std::make_unique<CAtomString>("Tag" + std::to_string(tag)));
      record->SetItem("uploader", std::make_unique<CAtomString>("user" + std::to_string(i % 97)));
      tracker->m_tags->SetItem(hash, std::move(record));
    }
  }
  std::printf("%ld torrents, %d tag categories, %zu feeds; load average %s\n", torrents, tags,
              files.size(), LoadAverage().c_str());

  {
    const auto start = std::chrono::steady_clock::now();
    tracker->Update();
    std::printf("a pass with no feed due: %.2f ms\n", MillisecondsSince(start));
  }
  std::vector<double> direct;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    tracker->DumpRSS();
    direct.push_back(MillisecondsSince(start));
  }
  std::sort(direct.begin(), direct.end());
  std::printf("DumpRSS, 5 runs: min %.1f ms, median %.1f ms, max %.1f ms\n", direct.front(),
              direct[2], direct.back());

  for (int run = 0; run < 5; ++run) {
    for (const std::string& file : files) std::filesystem::remove(file);
    tracker->m_timers.nextDumpRss = 0;
    const auto start = std::chrono::steady_clock::now();
    double longest = 0;
    double sum = 0;
    int passes = 0;
    for (bool written = false; !written;) {
      const auto pass = std::chrono::steady_clock::now();
      tracker->Update();
      const double took = MillisecondsSince(pass);
      longest = std::max(longest, took);
      sum += took;
      ++passes;
      written = std::all_of(files.begin(), files.end(),
                            [](const std::string& file) { return std::filesystem::exists(file); });
      if (!written) ::usleep(100);  // a server pass waits for its sockets in between
    }
    std::printf(
        "periodic rewrite: %d passes, longest %.2f ms, sum %.1f ms; last file after %.1f ms\n",
        passes, longest, sum, MillisecondsSince(start));
  }

  tracker.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
