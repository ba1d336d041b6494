// The tracker's scheduled work and the two state files it writes itself (dfile and tags).
//
// Update runs at the end of every server pass, so a pass with nothing due must cost only a few
// clock reads. Each step reads the clock anew and is independent of the others: a task that
// fails does not stop the later ones.
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bencode/bencode.h"
#include "metrics/metrics.h"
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

// Slots of peer records copied (or visited by the expiry) per pass while a snapshot or an expiry
// pass is under way: a few milliseconds of the main thread. A million peers take about eight
// passes.
constexpr std::size_t kSnapshotSlice = 131072;

// Torrents the RSS feeds visit per pass while they are gathered: each costs a walk along three
// tables (about a microsecond), so a slice holds the main thread a millisecond or two, and
// 200,000 torrents take some 200 passes (20 s on an idle tracker, far less under load).
constexpr std::size_t kRssSlice = 1024;

// Peers and torrents removed by an expiry pass from which it hands the freed memory back to the
// system: some megabytes.
constexpr std::size_t kTrimFrom = 50000;

}  // namespace

void CTracker::Update() {
  // 0. What the database thread has read since the last pass.
  InstallDatabaseResults();

  // 1. The allowed list: from the directory when there is one, else from the database.
  if (!m_settings.allowedDir.empty()) {
    if (m_settings.parseAllowedInterval > 0 && Due(m_timers.nextParseAllowed) &&
        !m_parsingAllowed) {
      if (gbDebug) LogMessage("tracker - parsing torrents (%s)\n", m_settings.allowedDir.c_str());
      // The server passes that a long scan runs call Update again; the far timer keeps them from
      // starting a second scan.
      m_timers.nextParseAllowed = UptimeAfter(9999);
      const metrics::TaskTimer timer(metrics::Task::kParseAllowed);
      ParseAllowed(m_settings.allowedDir);
      m_timers.nextParseAllowed = UptimeAfter(int64_t{m_settings.parseAllowedInterval} * 60);
    }
  } else if (m_settings.mysqlRefreshAllowedInterval > 0 && Due(m_timers.nextRefreshAllowed)) {
    const metrics::TaskTimer timer(metrics::Task::kRefreshAllowed);
    RefreshAllowedFromDatabase();
    m_timers.nextRefreshAllowed = UptimeAfter(m_settings.mysqlRefreshAllowedInterval);
  }

  // 2. The statistics export.
  if (m_settings.mysqlRefreshStatsInterval > 0 && Due(m_timers.nextRefreshStats)) {
    const metrics::TaskTimer timer(metrics::Task::kRefreshStats);
    RefreshStats();
    m_timers.nextRefreshStats = UptimeAfter(m_settings.mysqlRefreshStatsInterval);
  }

  // 3. The dfile: its peers copied in slices, then encoded and written by the writer thread.
  // While the last one is still being written the task stays due.
  if (!m_dfileSnapshot && Due(m_timers.nextSaveDFile) &&
      !m_writer.Busy(CBackgroundWriter::Job::kDFile)) {
    if (gbDebug) LogMessage("tracker - saving dfile (%s)\n", m_settings.dFile.c_str());
    m_dfileSnapshot = std::make_unique<SnapshotInProgress>();
    m_timers.nextSaveDFile = UptimeAfter(m_settings.saveDFileInterval);
  }
  if (m_dfileSnapshot) {
    const int64_t started = metrics::NowNs();
    const bool done =
        m_peersTable.SnapshotSome(m_dfileSnapshot->peers, m_dfileSnapshot->cursor, kSnapshotSlice);
    if (done) {
      m_writer.Start(CBackgroundWriter::Job::kDFile,
                     DFileJob(std::make_shared<CPeersSnapshot>(std::move(m_dfileSnapshot->peers))));
      m_dfileSnapshot.reset();
    }
    metrics::AddTaskTime(metrics::Task::kSaveDFile, metrics::NowNs() - started);
    if (done) metrics::FinishTaskRun(metrics::Task::kSaveDFile);
  }

  // 4. Static files and ban lists. Without any static file name the ban lists are read once, at
  // construction.
  const bool anyStatic = !m_settings.staticHeaderFile.empty() ||
                         !m_settings.staticFooterFile.empty() ||
                         !m_settings.robotsTxtFile.empty() || !m_settings.favicon.empty();
  if (anyStatic && Due(m_timers.nextRefreshStatic)) {
    const metrics::TaskTimer timer(metrics::Task::kRefreshStatic);
    RefreshStatic();
    m_timers.nextRefreshStatic = UptimeAfter(int64_t{m_settings.refreshStaticInterval} * 60);
  }

  // 5. Expiry, a slice per pass; a pass still under way when the next is due finishes first.
  const bool expiryDue = !m_expiry && Due(m_timers.nextExpire);
  if (expiryDue || m_expiry) {
    const int64_t started = metrics::NowNs();
    if (expiryDue) {
      if (gbDebug) LogMessage("tracker - expiring downloaders\n");
      StartExpiry();
      m_timers.nextExpire = UptimeAfter(m_settings.downloaderTimeoutInterval);
    }
    const bool done = ContinueExpiry(kSnapshotSlice);
    metrics::AddTaskTime(metrics::Task::kExpire, metrics::NowNs() - started);
    if (done) metrics::FinishTaskRun(metrics::Task::kExpire);
  }

  // 6. The XML dump, like the dfile.
  if (!m_settings.dumpXmlFile.empty() && !m_xmlSnapshot && Due(m_timers.nextDumpXml) &&
      !m_writer.Busy(CBackgroundWriter::Job::kXml)) {
    if (gbDebug) LogMessage("tracker - dumping xml\n");
    m_xmlSnapshot = std::make_unique<SnapshotInProgress>();
    m_timers.nextDumpXml = UptimeAfter(m_settings.dumpXmlInterval);
  }
  if (m_xmlSnapshot) {
    const int64_t started = metrics::NowNs();
    SnapshotInProgress& taking = *m_xmlSnapshot;
    const std::size_t from = taking.peers.torrents.size();
    const bool done = m_peersTable.SnapshotSome(taking.peers, taking.cursor, kSnapshotSlice);
    AppendXmlHeads(taking.peers, from, taking.heads);
    if (done) {
      m_writer.Start(CBackgroundWriter::Job::kXml,
                     XmlJob(std::make_shared<CPeersSnapshot>(std::move(taking.peers)),
                            std::make_shared<std::vector<std::string>>(std::move(taking.heads))));
      m_xmlSnapshot.reset();
    }
    metrics::AddTaskTime(metrics::Task::kDumpXml, metrics::NowNs() - started);
    if (done) metrics::FinishTaskRun(metrics::Task::kDumpXml);
  }

  // 7. Announces forwarded by linked trackers: only the allowed list applies to them, and the
  // lengths that every announce must have, since an oversized hash or peer id would be kept per
  // peer and break the statistics export. The queue stays empty unless a link is running.
  if (std::vector<AnnounceRecord> linked = TakeLinkAnnounces(); !linked.empty()) {
    const metrics::TaskTimer timer(metrics::Task::kLinkAnnounces);
    for (const AnnounceRecord& record : linked) {
      if (record.info_hash.size() != 20 || record.peer_id.size() != 20) continue;
      if (m_allowed && !m_allowed->GetItem(record.info_hash)) continue;
      ApplyAnnounce(record);
    }
  }

  // 8. The RSS feeds, like the XML dump: their newest items gathered in slices, then rendered
  // and written by the writer thread. Without a feed file the timer is left alone.
  if (m_settings.rssInterval != 0 && !m_settings.rssFile.empty() && !m_rssRun &&
      Due(m_timers.nextDumpRss) && !m_writer.Busy(CBackgroundWriter::Job::kRss)) {
    m_rssRun = StartRssRun();
    m_timers.nextDumpRss = UptimeAfter(int64_t{m_settings.rssInterval} * 60);
  }
  if (m_rssRun) {
    const int64_t started = metrics::NowNs();
    const bool done = GatherRss(*m_rssRun, kRssSlice);
    if (done) {
      m_writer.Start(CBackgroundWriter::Job::kRss,
                     [run = std::shared_ptr<RssRun>(std::move(m_rssRun))] { WriteRssRun(*run); });
    }
    metrics::AddTaskTime(metrics::Task::kDumpRss, metrics::NowNs() - started);
    if (done) metrics::FinishTaskRun(metrics::Task::kDumpRss);
  }

  // The link's state for the metrics, read once a second: the link code keeps it under its
  // own lock, and nothing else on this path needs it.
  if (const uint32_t now = GetUptime(); now != m_linkStateRead) {
    m_linkStateRead = now;
    const LinkStatus link = ReadLinkStatus(m_linkStatus);
    int64_t up = link.role == LinkRole::kSecondary ? 1 : 0;
    for (const LinkConnectionRow& row : link.connections) up += row.ready ? 1 : 0;
    metrics::SetLinkState(m_linkStatus != nullptr, up);
  }
}

namespace {

// The state dictionary's keys in byte order, with the peers in the place of "peers": what comes
// before them and what comes after, encoded.
struct EncodedState {
  std::string before;
  std::string after;
};

EncodedState EncodeStateAround(const CAtomDicti& state) {
  constexpr std::string_view kPeersKey = "peers";
  EncodedState encoded;
  encoded.before = "d";
  for (const auto& [key, value] : state.GetValuePtr()) {
    if (key == kPeersKey) continue;
    std::string& out = std::string_view(key) < kPeersKey ? encoded.before : encoded.after;
    out += std::to_string(key.size());
    out += ':';
    out += key;
    EncodeTo(*value, out);
  }
  encoded.before += "5:peers";
  encoded.after += 'e';
  return encoded;
}

}  // namespace

std::string CTracker::EncodeState() const {
  const EncodedState around = EncodeStateAround(*m_state);
  std::string out = around.before;
  m_peersTable.EncodeTo(out);
  return out + around.after;
}

std::function<void()> CTracker::DFileJob() const {
  return DFileJob(std::make_shared<CPeersSnapshot>(m_peersTable.Snapshot()));
}

std::function<void()> CTracker::DFileJob(std::shared_ptr<CPeersSnapshot> peers) const {
  auto around = std::make_shared<EncodedState>(EncodeStateAround(*m_state));
  return [name = m_settings.dFile, around, peers] {
    const metrics::TaskTimer timer(metrics::Task::kWriteDFile);
    std::string out = std::move(around->before);
    peers->EncodeTo(out);
    out += around->after;
    if (name.empty() || !WriteFileAtomically(name, out)) {
      LogMessage("tracker warning - unable to open %s for writing\n", name.c_str());
    } else {
      metrics::NoteStateSaved();
    }
  };
}

void CTracker::SaveDFile() {
  m_writer.Idle();
  DFileJob()();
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
  StartExpiry();
  ContinueExpiry(SIZE_MAX);
}

void CTracker::StartExpiry() {
  if (m_settings.mysqlOverrideDState) {
    // The rows carry the database server's clock, so the cut-off is taken there, by the
    // database thread.
    m_database.QueueExpire(m_settings.downloaderTimeoutInterval);
    m_dstateCopies.DropUnasked();
    return;
  }
  // Whoever announced since the previous pass stays; the next pass cuts off at this one.
  m_expiry = ExpiryInProgress{m_timers.lastExpire, std::nullopt};
  m_timers.lastExpire = GetUptime();
}

bool CTracker::ContinueExpiry(std::size_t budget) {
  if (!m_expiry) return true;
  if (!m_peersTable.ExpireSome(m_expiry->before, m_settings.keepDead, m_expiry->cursor, budget,
                               m_expiry->removed)) {
    return false;
  }
  const std::size_t removed = m_expiry->removed;
  m_expiry.reset();
  CountUniquePeers();
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas; without this, the pages of expired peers and
  // torrents stay resident until the heap's top happens to be free. The trim walks every free
  // chunk under the arena's lock (some 75 ms after 200,000 one-peer torrents expired), so it
  // runs only when the pass removed enough to matter.
  if (removed >= kTrimFrom) malloc_trim(0);
#endif
  return true;
}
