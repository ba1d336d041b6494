// Taking a torrent off the tracker: the one removal the index and login pages share.
#include "bencode/atom.h"
#include "tracker/tracker.h"
#include "util/file.h"

void CTracker::RemoveTorrent(const std::string& hash) {
  if (m_allowed) {
    const auto* entry = m_allowed->GetItemAs<CAtomList>(hash);
    if (entry && entry->GetValuePtr().size() == 6 && entry->GetValuePtr()[0]) {
      const std::string fileName = entry->GetValuePtr()[0]->ToString();
      // The database's allowed list names no file: there is nothing to delete or archive.
      if (!fileName.empty()) {
        if (m_settings.archiveDir.empty()) {
          FileDelete(m_settings.allowedDir + fileName);
        } else {
          FileArchive(m_settings.allowedDir + fileName, m_settings.archiveDir + fileName);
        }
      }
    }
    m_allowed->DelItem(hash);
  }
  if (const CSwarm* swarm = m_peersTable.Find(hash)) {
    // The unique-address table counts records; leaving them counted would inflate the info
    // page's figure until the next full recount.
    if (m_settings.countUniquePeers && m_uniqueIps) {
      swarm->ForEachPeer([&](const PeerView& peer) {
        if (std::optional<std::string> ip = peer.Ip()) m_uniqueIps->Remove(*ip);
      });
    }
    m_peersTable.Remove(hash);
  }
  DeleteTag(hash);
}
