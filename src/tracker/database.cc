// The statistics export: the per-torrent seeder, leecher and completion counts written to the
// database table "torrents" for outside programs (and, with the peers in the database, for
// scrape).
#include <cstdint>
#include <string>

#include "db/mysql.h"
#include "tracker/tracker.h"
#include "util/globals.h"
#include "util/log.h"

namespace {

// With the peers in "dstate" the counts are computed by the server, through the work tables.
void RefreshStatsInDatabase(bool hashesFromPeers) {
  const char* const kStatements[] = {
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
  for (const char* statement : kStatements) CMySQLQuery query(statement);
}

}  // namespace

void CTracker::RefreshStats() {
  if (gbDebug) LogMessage("mysql - refreshing stats\n");

  if (m_settings.mysqlOverrideDState) {
    RefreshStatsInDatabase(!m_settings.allowedDir.empty() ||
                           m_settings.mysqlRefreshAllowedInterval < 1);
    return;
  }

  // One multi-row statement from memory. Rows are joined by exactly the torrents written, so a
  // table whose last entry is no dictionary cannot leave a dangling comma that fails the whole
  // export. A key that is not a 20-byte hash has no place in the table and would fail it too.
  std::string rows;
  for (const auto& [hash, swarm] : m_peersTable.torrents()) {
    if (swarm.IsForeign() || hash.size() != 20) continue;
    const SwarmCounts counts = swarm.Counts();
    const int64_t seeders = counts.seeders;
    const int64_t leechers = counts.leechers;
    const auto* completed = m_completed->GetItemAs<CAtomLong>(hash);
    if (!rows.empty()) rows += ',';
    rows += " ('" + EscapeSQL(hash) + "'," + std::to_string(seeders) + "," +
            std::to_string(leechers) + "," + std::to_string(completed ? completed->GetValue() : 0) +
            ")";
  }
  // Nothing to write leaves the last export in place.
  if (rows.empty()) return;

  std::string statement =
      "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) VALUES" + rows;
  if (m_settings.ttraderSupport == 1) {
    statement +=
        " ON DUPLICATE KEY UPDATE bseeders=VALUES(bseeders), bleechers=VALUES(bleechers), "
        "bcompleted=VALUES(bcompleted) ;";
  } else {
    CMySQLQuery truncate("TRUNCATE TABLE torrents");
  }
  CMySQLQuery insert(statement);
}
