// The tracker's side of the database: the statistics export (the per-torrent seeder, leecher and
// completion counts written to the table "torrents" for outside programs and, with the peers in
// the database, for scrape), and the installing of what the database thread has read.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

// With the peers in "dstate" the counts are computed by the server, through the work tables.
std::vector<std::string> StatementsInDatabase(bool hashesFromPeers) {
  return {
      "TRUNCATE TABLE hashes",
      hashesFromPeers ? "INSERT INTO hashes (bhash) SELECT DISTINCT bhash FROM dstate"
                      : "INSERT INTO hashes (bhash) SELECT bhash FROM allowed",
      "TRUNCATE TABLE seeders",
      "INSERT INTO seeders (bhash) SELECT bhash FROM hashes",
      "REPLACE INTO seeders (bhash,bseeders) SELECT bhash,COUNT(*) FROM dstate WHERE bleft=0 "
      "GROUP BY bhash",
      "TRUNCATE TABLE leechers",
      "INSERT INTO leechers (bhash) SELECT bhash FROM hashes",
      "REPLACE INTO leechers (bhash,bleechers) SELECT bhash,COUNT(*) FROM dstate WHERE bleft!=0 "
      "GROUP BY bhash",
      "TRUNCATE TABLE torrents",
      "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) SELECT "
      "hashes.bhash,bseeders,bleechers,bcompleted FROM hashes LEFT JOIN seeders USING(bhash) "
      "LEFT JOIN leechers USING(bhash) LEFT JOIN completed USING(bhash)",
  };
}

}  // namespace

void CTracker::RefreshStats() {
  if (gbDebug) LogMessage("mysql - refreshing stats\n");
  // At a million peers the server takes a few hundred milliseconds over the export; an export
  // that has not finished by the next one's time is not run twice over.
  if (m_database.StatsBusy()) {
    LogMessage("mysql warning - the last statistics export is still running, skipping this one\n");
    return;
  }
  if (m_settings.mysqlOverrideDState) {
    m_database.QueueStatements(StatementsInDatabase(!m_settings.allowedDir.empty() ||
                                                    m_settings.mysqlRefreshAllowedInterval < 1));
    // Scrape answers from the exported table: read it back once this export is in.
    if (m_settings.mysqlRefreshStatsInterval > 0) m_database.QueueTorrentsRead();
    return;
  }
  std::vector<StatsRow> rows = StatsRowsFromMemory();
  // Nothing to write leaves the last export in place.
  if (rows.empty()) return;
  m_database.QueueStatsRows(std::move(rows), m_settings.ttraderSupport == 1);
}

std::vector<StatsRow> CTracker::StatsRowsFromMemory() const {
  // A key that is not a 20-byte hash has no place in the table and would fail its statement;
  // a torrent whose value is no dictionary has no counts.
  std::vector<StatsRow> rows;
  rows.reserve(m_peersTable.TorrentCount());
  for (const auto& [hash, swarm] : m_peersTable.torrents()) {
    if (swarm.IsForeign() || hash.size() != 20) continue;
    const SwarmCounts counts = swarm.Counts();
    const auto* completed = m_completed->GetItemAs<CAtomLong>(hash);
    rows.push_back({hash, counts.seeders, counts.leechers, completed ? completed->GetValue() : 0});
  }
  return rows;
}

void CTracker::InstallDatabaseResults() {
  DatabaseResults results = m_database.TakeResults();
  if (results.IsEmpty()) return;
  for (DStateRead& read : results.dstate) m_dstateCopies.Install(std::move(read));
  if (results.allowed) {
    auto table = std::make_unique<CAtomDicti>();
    for (auto& [hash, name] : results.allowed->rows) {
      auto entry = std::make_unique<CAtomList>();
      entry->AddItem(std::make_unique<CAtomString>());
      entry->AddItem(std::make_unique<CAtomString>(std::move(name)));
      entry->AddItem(std::make_unique<CAtomString>());
      entry->AddItem(std::make_unique<CAtomLong>(0));
      entry->AddItem(std::make_unique<CAtomInt>(0));
      entry->AddItem(std::make_unique<CAtomString>());
      table->SetItem(hash, std::move(entry));
    }
    // A read that failed (the database restarting, say) says nothing about the list: the last
    // good table stays rather than refusing every torrent until the next refresh. The first
    // refresh still leaves a table, so a database that is down at start admits nothing.
    if (results.allowed->ok || !m_allowed) m_allowed = std::move(table);
  }
  // A failed read keeps the statistics scrape had.
  if (results.torrents && results.torrents->ok) m_databaseTorrents = results.torrents->table;
}

void CTracker::WaitForDatabase() {
  m_database.Idle();
  InstallDatabaseResults();
}
