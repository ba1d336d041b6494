// The statistics export: the per-torrent seeder, leecher and completion counts written to the
// database table "torrents" for outside programs (and, with the peers in the database, for
// scrape).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/mysql.h"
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
  // The statements run on the background writer: at a million peers the server takes a few
  // hundred milliseconds over them, and nothing would be answered meanwhile. An export that has
  // not finished by the next one's time is not run twice over.
  if (m_writer.Busy(CBackgroundWriter::Job::kStatsExport)) {
    LogMessage("mysql warning - the last statistics export is still running, skipping this one\n");
    return;
  }
  std::vector<std::string> statements =
      m_settings.mysqlOverrideDState
          ? StatementsInDatabase(!m_settings.allowedDir.empty() ||
                                 m_settings.mysqlRefreshAllowedInterval < 1)
          : StatementsFromMemory();
  if (statements.empty()) return;
  m_writer.Start(CBackgroundWriter::Job::kStatsExport, [statements = std::move(statements)] {
    for (const std::string& statement : statements) CMySQLQuery query(statement);
  });
}

std::vector<std::string> CTracker::StatementsFromMemory() const {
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
  if (rows.empty()) return {};

  std::string statement =
      "INSERT INTO torrents (bhash,bseeders,bleechers,bcompleted) VALUES" + rows;
  if (m_settings.ttraderSupport == 1) {
    statement +=
        " ON DUPLICATE KEY UPDATE bseeders=VALUES(bseeders), bleechers=VALUES(bleechers), "
        "bcompleted=VALUES(bcompleted) ;";
    return {std::move(statement)};
  }
  return {"TRUNCATE TABLE torrents", std::move(statement)};
}
