// The tracker's scheduled work and the two state files it writes itself (dfile and tags).
//
// Update runs at the end of every server pass, so a pass with nothing due must cost only a few
// clock reads. Each step reads the clock anew and is independent of the others: a task that
// fails does not stop the later ones.
#include <malloc.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "db/mysql.h"
#include "tracker/state_file.h"
#include "tracker/tracker.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/log.h"

uint32_t UptimeAfter(int64_t seconds) {
  const int64_t when = static_cast<int64_t>(GetUptime()) + seconds;
  if (when < 0) return 0;
  if (when > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(when);
}

namespace {

bool Due(uint32_t timer) { return GetUptime() > timer; }

}  // namespace

void CTracker::Update() {
  // 1. The allowed list: from the directory when there is one, else from the database.
  if (!m_settings.allowedDir.empty()) {
    if (m_settings.parseAllowedInterval > 0 && Due(m_timers.nextParseAllowed) &&
        !m_parsingAllowed) {
      if (gbDebug) LogMessage("tracker - parsing torrents (%s)\n", m_settings.allowedDir.c_str());
      // The server passes that a long scan runs call Update again; the far timer keeps them from
      // starting a second scan.
      m_timers.nextParseAllowed = UptimeAfter(9999);
      ParseAllowed(m_settings.allowedDir);
      m_timers.nextParseAllowed = UptimeAfter(int64_t{m_settings.parseAllowedInterval} * 60);
    }
  } else if (m_settings.mysqlRefreshAllowedInterval > 0 && Due(m_timers.nextRefreshAllowed)) {
    RefreshAllowedFromDatabase();
    m_timers.nextRefreshAllowed = UptimeAfter(m_settings.mysqlRefreshAllowedInterval);
  }

  // 2. The statistics export.
  if (m_settings.mysqlRefreshStatsInterval > 0 && Due(m_timers.nextRefreshStats)) {
    RefreshStats();
    m_timers.nextRefreshStats = UptimeAfter(m_settings.mysqlRefreshStatsInterval);
  }

  // 3. The dfile.
  if (Due(m_timers.nextSaveDFile)) {
    if (gbDebug) LogMessage("tracker - saving dfile (%s)\n", m_settings.dFile.c_str());
    SaveDFile();
    m_timers.nextSaveDFile = UptimeAfter(m_settings.saveDFileInterval);
  }

  // 4. Static files and ban lists. Without any static file name the ban lists are read once, at
  // construction.
  const bool anyStatic = !m_settings.staticHeaderFile.empty() ||
                         !m_settings.staticFooterFile.empty() ||
                         !m_settings.robotsTxtFile.empty() || !m_settings.favicon.empty();
  if (anyStatic && Due(m_timers.nextRefreshStatic)) {
    RefreshStatic();
    m_timers.nextRefreshStatic = UptimeAfter(int64_t{m_settings.refreshStaticInterval} * 60);
  }

  // 5. Expiry.
  if (Due(m_timers.nextExpire)) {
    if (gbDebug) LogMessage("tracker - expiring downloaders\n");
    ExpireDownloaders();
    m_timers.nextExpire = UptimeAfter(m_settings.downloaderTimeoutInterval);
  }

  // 6. The XML dump.
  if (!m_settings.dumpXmlFile.empty() && Due(m_timers.nextDumpXml)) {
    if (gbDebug) LogMessage("tracker - dumping xml\n");
    DumpXML();
    m_timers.nextDumpXml = UptimeAfter(m_settings.dumpXmlInterval);
  }

  // 7. Announces forwarded by linked trackers: only the allowed list applies to them, and the
  // lengths that every announce must have, since an oversized hash or peer id would be kept per
  // peer and break the statistics export. The queue stays empty unless a link is running.
  for (const AnnounceRecord& record : TakeLinkAnnounces()) {
    if (record.info_hash.size() != 20 || record.peer_id.size() != 20) continue;
    if (m_allowed && !m_allowed->GetItem(record.info_hash)) continue;
    ApplyAnnounce(record);
  }

  // 8. The RSS feeds; the dump sets its own timer, and does nothing without a feed file.
  if (m_settings.rssInterval != 0 && Due(m_timers.nextDumpRss)) DumpRSS();
}

std::string CTracker::EncodeState() const {
  // The state dictionary's keys in byte order, with the peers table in the place of "peers".
  constexpr std::string_view kPeersKey = "peers";
  std::string out = "d";
  bool peersWritten = false;
  auto writePeers = [&] {
    out += "5:peers";
    m_peersTable.EncodeTo(out);
    peersWritten = true;
  };
  for (const auto& [key, value] : m_state->GetValuePtr()) {
    if (key == kPeersKey) continue;
    if (!peersWritten && std::string_view(key) > kPeersKey) writePeers();
    out += std::to_string(key.size());
    out += ':';
    out += key;
    EncodeTo(*value, out);
  }
  if (!peersWritten) writePeers();
  out += 'e';
  return out;
}

void CTracker::SaveDFile() {
  if (m_settings.dFile.empty() || !WriteFileAtomically(m_settings.dFile, EncodeState())) {
    LogMessage("tracker warning - unable to open %s for writing\n", m_settings.dFile.c_str());
  }
}

// The name is not checked: an empty tag file name fails like any file that cannot be written,
// with its warning.
void CTracker::SaveTags() { SaveStateFile(m_settings.tagFile, *m_tags); }

void CTracker::AddTag(const std::string& hash, const std::string& tag, const std::string& name,
                      const std::string& uploader, const std::string& infolink) {
  if (!m_tags->GetItem(hash)) m_tags->SetItem(hash, std::make_unique<CAtomDicti>());
  if (auto* record = m_tags->GetItemAs<CAtomDicti>(hash)) {
    record->SetItem("tag", std::make_unique<CAtomString>(tag));
    // An empty argument keeps what was set before.
    if (!name.empty()) record->SetItem("name", std::make_unique<CAtomString>(name));
    if (!uploader.empty()) record->SetItem("uploader", std::make_unique<CAtomString>(uploader));
    if (!infolink.empty()) record->SetItem("infolink", std::make_unique<CAtomString>(infolink));
  }
  SaveTags();
}

void CTracker::DeleteTag(const std::string& hash) {
  m_tags->DelItem(hash);
  SaveTags();
}

void CTracker::ExpireDownloaders() {
  if (m_settings.mysqlOverrideDState) {
    // The rows carry the database server's clock, so the cut-off is taken there too.
    CMySQLQuery expire("DELETE FROM dstate WHERE btime<NOW()-INTERVAL " +
                       std::to_string(m_settings.downloaderTimeoutInterval) + " SECOND");
  } else {
    m_peersTable.ExpirePeers(m_timers.lastExpire);
    CountUniquePeers();
    m_timers.lastExpire = GetUptime();
    if (!m_settings.keepDead) m_peersTable.DropDeserted();
  }
  // Announces for ever-new info hashes would otherwise leave one list each for good.
  m_peersTable.DropUnaskedLists();
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas; without this, the pages of expired peers and
  // torrents stay resident until the heap's top happens to be free.
  malloc_trim(0);
#endif
}
