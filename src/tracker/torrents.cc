// Torrent files and the allowed table: the info hash, the allowed entries, the scan of the
// allowed directory, single files added after an upload, and the table kept in the database.
#include "tracker/torrents.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bencode/bencode.h"
#include "db/mysql.h"
#include "tracker/sha1.h"
#include "tracker/tracker.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

constexpr std::string_view kTorrentSuffix = ".torrent";

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The names ending in ".torrent" of the regular files in directory, in byte order so that a
// scan is the same every time (of two files with one info dictionary, the later name wins);
// nullopt when the directory cannot be read.
std::optional<std::vector<std::string>> ListTorrents(const std::string& directory) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    // readdir tells the end of the directory from a failure only by errno.
    errno = 0;
    const dirent* found = ::readdir(dir);
    if (found == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return std::nullopt;
      break;
    }
    const std::string_view name(found->d_name);
    if (!name.ends_with(kTorrentSuffix)) continue;
    struct stat st {};
    if (::stat((directory + std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The report of one fault, after the caller's prefix and the file's name.
const char* FaultText(TorrentFault fault) {
  switch (fault) {
    case TorrentFault::kNotDictionary:
      return "is not a valid bencoded dictionary or unable to decode";
    case TorrentFault::kNoInfo:
      return "doesn't have an info key or info is not a valid bencoded dictionary";
    case TorrentFault::kIncomplete:
      return "has an incomplete or invalid info key";
    case TorrentFault::kNone:
      break;
  }
  return "";
}

}  // namespace

std::string InfoHash(const CAtom* torrent) {
  const auto* dictionary = AtomAs<CAtomDicti>(torrent);
  if (dictionary == nullptr) return {};
  const auto* info = dictionary->GetItemAs<CAtomDicti>("info");
  if (info == nullptr) return {};
  return SHA1Digest(Encode(info));
}

std::string AllowedDate(std::time_t modified) {
  std::tm local{};
  if (::localtime_r(&modified, &local) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

DescribedTorrent DescribeTorrent(const CAtom* torrent, const std::string& fileName,
                                 const std::string& date) {
  DescribedTorrent described;
  const auto* dictionary = AtomAs<CAtomDicti>(torrent);
  if (dictionary == nullptr) {
    described.fault = TorrentFault::kNotDictionary;
    return described;
  }
  const auto* info = dictionary->GetItemAs<CAtomDicti>("info");
  if (info == nullptr) {
    described.fault = TorrentFault::kNoInfo;
    return described;
  }
  const CAtom* name = info->GetItem("name");
  const auto* length = info->GetItemAs<CAtomLong>("length");
  const auto* files = info->GetItemAs<CAtomList>("files");
  if (name == nullptr || (length == nullptr && files == nullptr)) {
    described.fault = TorrentFault::kIncomplete;
    return described;
  }

  int64_t size = 0;
  int32_t fileCount = 1;
  if (length != nullptr) {
    size = length->GetValue();
  } else {
    // Every element counts as a file; only dictionaries with an integer length add to the size.
    for (const auto& item : files->GetValuePtr()) {
      const auto* file = AtomAs<CAtomDicti>(item.get());
      const auto* fileLength = file ? file->GetItemAs<CAtomLong>("length") : nullptr;
      if (fileLength != nullptr) size = SaturatingAdd(size, fileLength->GetValue());
    }
    fileCount = static_cast<int32_t>(
        std::min<std::size_t>(files->GetValuePtr().size(),
                              static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  }
  const CAtom* comment = dictionary->GetItem("comment");

  described.infoHash = SHA1Digest(Encode(info));
  described.entry = std::make_unique<CAtomList>();
  described.entry->AddItem(std::make_unique<CAtomString>(fileName));
  described.entry->AddItem(std::make_unique<CAtomString>(name->ToString()));
  described.entry->AddItem(std::make_unique<CAtomString>(date));
  described.entry->AddItem(std::make_unique<CAtomLong>(size));
  described.entry->AddItem(std::make_unique<CAtomInt>(fileCount));
  described.entry->AddItem(std::make_unique<CAtomString>(comment ? comment->ToString() : ""));
  return described;
}

namespace {

// Describes the torrent file path (named name in its directory) into table. A faulty file is
// reported as prefix + shown + its fault and, with vorb_delete_invalid, archived or deleted.
// With keep_dead a described torrent gets an empty peer dictionary so that it is listed and
// scraped before its first announce.
void DescribeInto(CTracker& tracker, CAtomDicti& table, const std::string& path,
                  const std::string& name, const std::optional<RegularFile>& file,
                  const char* prefix, const std::string& shown) {
  std::unique_ptr<CAtom> decoded;
  if (file) {
    decoded = Decode(file->bytes, 0);
  } else {
    LogMessage("warning - unable to open %s for reading\n", path.c_str());
  }
  DescribedTorrent described =
      DescribeTorrent(decoded.get(), name, file ? AllowedDate(file->modified) : std::string());
  if (described.fault != TorrentFault::kNone) {
    LogMessage("%s%s %s, skipping\n", prefix, shown.c_str(), FaultText(described.fault));
    if (tracker.m_settings.deleteInvalid) {
      if (!tracker.m_settings.archiveDir.empty()) {
        FileArchive(path, tracker.m_settings.archiveDir + name);
      } else {
        FileDelete(path);
      }
    }
    return;
  }
  table.SetItem(described.infoHash, std::move(described.entry));
  if (tracker.m_settings.keepDead) tracker.m_peersTable.GetOrCreate(described.infoHash);
}

}  // namespace

void CTracker::ParseAllowed(const std::string& directory) {
  // The server passes below run Update and request handlers; none may start a second scan.
  if (m_parsingAllowed) return;
  m_parsingAllowed = true;

  // Built aside and swapped in at the end, so requests served meanwhile see the old table.
  auto table = std::make_unique<CAtomDicti>();
  const std::optional<std::vector<std::string>> names = ListTorrents(directory);
  if (!names || names->empty()) {
    LogMessage("error parsing torrents - unable to open %s or no torrents found\n",
               directory.c_str());
  }
  if (!names && m_allowed) {
    // A directory that cannot be read (unmounted, a passing I/O error) says nothing about which
    // torrents are allowed: the last good table stays rather than refusing every announce until
    // the next scan. At construction there is none, and the empty table below stands.
    m_parsingAllowed = false;
    return;
  }
  if (names) {
    for (const std::string& name : *names) {
      // Keep serving connections through a long scan (no pass runs while the constructor
      // scans: the server does not own this tracker yet).
      if (m_server != nullptr) m_server->ServePass();
      const std::string path = directory + name;
      DescribeInto(*this, *table, path, name, ReadRegularFile(path), "error parsing torrents - ",
                   name);
    }
  }
  m_allowed = std::move(table);
  m_parsingAllowed = false;
}

void CTracker::ParseTorrent(const std::string& path) {
  if (!m_allowed) return;
  const std::optional<RegularFile> file = ReadRegularFile(path);
  if (!file) {
    LogMessage("error parsing torrent - unable to open %s for reading\n", path.c_str());
    return;
  }
  DescribeInto(*this, *m_allowed, path, FileNameOf(path), file, "error parsing torrent - ", path);
}

void CTracker::RefreshAllowedFromDatabase() {
  if (gbDebug) LogMessage("mysql - refreshing allowed\n");
  // "SELECT bhash,bname FROM allowed" runs on the database thread; the new table replaces the
  // old one when its rows arrive (InstallDatabaseResults).
  m_database.QueueAllowedRead();
  m_timers.nextRefreshAllowed = UptimeAfter(m_settings.mysqlRefreshAllowedInterval);
}
