// "/scrape": seeder, leecher and completion counts for one torrent or for all, from the peers and
// completed tables, or from the database's exported statistics when the database holds the
// peers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bencode/bencode.h"
#include "http/response.h"
#include "metrics/metrics.h"
#include "tracker/tracker.h"
#include "util/number.h"
#include "util/time.h"

namespace {

// A full scrape is kept at least this long, and ten times as long as it took to build, so that
// clients asking for it over and over cost the main thread at most a tenth of its time.
constexpr int64_t kFullScrapeKeepMs = 2000;

struct TorrentCounts {
  int64_t complete = 0;
  int64_t incomplete = 0;
  std::optional<int64_t> downloaded;
};

// The name of an allowed torrent: the second of the six elements of its entry.
const CAtom* AllowedName(const CTracker& tracker, std::string_view hash) {
  if (!tracker.m_allowed) return nullptr;
  const auto* entry = tracker.m_allowed->GetItemAs<CAtomList>(hash);
  if (!entry || entry->GetValuePtr().size() != 6) return nullptr;
  return entry->GetValuePtr()[1].get();
}

// One statistics dictionary, keys in byte order, written straight into the answer: a full scrape
// of a large tracker then builds no tree of atoms.
void AppendStatistics(std::string& out, const TorrentCounts& counts, const CAtom* name) {
  out += "d8:complete";
  AppendInteger(out, counts.complete);
  if (counts.downloaded) {
    out += "10:downloaded";
    AppendInteger(out, *counts.downloaded);
  }
  out += "10:incomplete";
  AppendInteger(out, counts.incomplete);
  if (name) {
    out += "4:name";
    AppendString(out, name->ToString());
  }
  out += 'e';
}

// Peer records whose "left" is missing or not an integer count on neither side.
TorrentCounts CountPeers(const CTracker& tracker, const std::string& hash, const CSwarm& swarm) {
  const SwarmCounts peers = swarm.Counts();
  TorrentCounts counts;
  counts.complete = peers.seeders;
  counts.incomplete = peers.leechers;
  if (tracker.m_completed) {
    if (const auto* completed = tracker.m_completed->GetItemAs<CAtomLong>(hash)) {
      counts.downloaded = completed->GetValue();
    }
  }
  return counts;
}

void AppendTorrent(std::string& out, const CTracker& tracker, const std::string& hash,
                   const CSwarm& swarm) {
  AppendString(out, hash);
  AppendStatistics(out, CountPeers(tracker, hash, swarm), AllowedName(tracker, hash));
}

// The exported statistics as the database thread last read them: scrape never waits for the
// server.
void AppendDatabaseRows(std::string& out, const CTracker& tracker, const std::string& hash) {
  if (!tracker.m_databaseTorrents) return;
  const ExportedTable& table = *tracker.m_databaseTorrents;
  auto append = [&](const std::string& key, const ExportedCounts& exported) {
    TorrentCounts counts;
    counts.complete = exported.seeders;
    counts.incomplete = exported.leechers;
    counts.downloaded = exported.completed;
    AppendString(out, key);
    AppendStatistics(out, counts, AllowedName(tracker, key));
  };
  if (!hash.empty()) {
    const auto it = table.find(hash);
    if (it != table.end()) append(it->first, it->second);
    return;
  }
  for (const auto& [key, exported] : table) append(key, exported);
}

}  // namespace

void CTracker::ServeScrape(const HttpRequest& request, HttpResponse& response, const UserInfo&) {
  const metrics::Transport transport =
      request.transport == Transport::kUdp ? metrics::Transport::kUdp : metrics::Transport::kHttp;
  if (!m_settings.allowScrape) {
    response.status = "403 Forbidden";
    metrics::CountScrape(transport, response.status);
    return;
  }
  metrics::CountScrape(transport, {});
  response.status = "200 OK";
  response.headers.emplace("Content-Type", "text/plain");

  static const std::string kNoHash;
  const auto param = request.params.find("info_hash");
  const std::string& hash = param == request.params.end() ? kNoHash : param->second;
  const int64_t started = MonotonicMs();
  if (hash.empty() && m_fullScrape && started < m_fullScrapeUntilMs) {
    response.sharedBody = m_fullScrape;
    return;
  }

  // The answer's two keys in byte order: "files", then "flags".
  std::string& body = response.body;
  body = "d5:filesd";
  if (m_settings.mysqlOverrideDState && m_settings.mysqlRefreshStatsInterval > 0) {
    AppendDatabaseRows(body, *this, hash);
  } else if (!hash.empty()) {
    // A torrent whose state-file value is no dictionary has no statistics.
    const CSwarm* swarm = std::as_const(m_peersTable).Find(hash);
    if (swarm && !swarm->IsForeign()) AppendTorrent(body, *this, hash, *swarm);
  } else {
    for (const auto& [key, swarm] : m_peersTable.torrents()) {
      if (!swarm.IsForeign()) AppendTorrent(body, *this, key, swarm);
    }
  }
  body += "e5:flagsd20:min_request_interval";
  AppendInteger(body, m_settings.minRequestInterval);
  body += "ee";
  if (hash.empty()) {
    const int64_t built = MonotonicMs();
    m_fullScrape = std::make_shared<const CSharedBody>(std::move(body));
    body.clear();
    m_fullScrapeUntilMs = built + std::max(kFullScrapeKeepMs, 10 * (built - started));
    response.sharedBody = m_fullScrape;
  }
}
