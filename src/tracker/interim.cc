// Interim forms of the operations that the announce, torrent, ban and feed code builds out.
// Each does the least that is still true to its name, so that construction and Update run
// their full sequence today; the real versions replace these definitions.
#include "tracker/tracker.h"
#include "util/globals.h"

void CTracker::AddUniquePeer(const std::string& ip) {
  if (auto* count = m_uniqueIps->GetItemAs<CAtomInt>(ip)) {
    count->SetValue(count->GetValue() + 1);
  } else {
    m_uniqueIps->SetItem(ip, std::make_unique<CAtomInt>(1));
  }
}

void CTracker::RemoveUniquePeer(const std::string& ip) {
  auto* count = m_uniqueIps->GetItemAs<CAtomInt>(ip);
  if (count && count->GetValue() >= 2) {
    count->SetValue(count->GetValue() - 1);
  } else {
    m_uniqueIps->DelItem(ip);
  }
}

void CTracker::CountUniquePeers() {
  m_uniqueIps = std::make_unique<CAtomDicti>();
  for (const auto& [hash, torrent] : m_peers->GetValuePtr()) {
    const auto* peers = AtomAs<CAtomDicti>(torrent.get());
    if (!peers) continue;
    for (const auto& [peerId, record] : peers->GetValuePtr()) {
      const auto* peer = AtomAs<CAtomDicti>(record.get());
      if (!peer) continue;
      if (const CAtom* ip = peer->GetItem("ip")) AddUniquePeer(ip->ToString());
    }
  }
}

// Until announces are recorded, nothing queues link announces either.
void CTracker::ApplyAnnounce(const AnnounceRecord&) {}

// Writes no feed yet, but keeps the feed timer as configured.
void CTracker::DumpRSS() {
  if (m_settings.rssFile.empty()) return;
  m_timers.nextDumpRss = GetUptime() + static_cast<uint32_t>(m_settings.rssInterval) * 60u;
}
