#include "tracker/dstate_copies.h"

#include <utility>

#include "tracker/peers_table.h"

bool CDStateCopies::Ask(std::string_view hash, int64_t nowMs) {
  auto it = m_copies.find(hash);
  if (it == m_copies.end()) {
    m_copies.try_emplace(std::string(hash));
    return true;
  }
  Copy& copy = it->second;
  copy.asked = true;
  return !copy.reading && nowMs - copy.requestedMs >= kRefreshMs;
}

void CDStateCopies::Requested(std::string_view hash, int64_t nowMs) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return;
  it->second.reading = true;
  it->second.requestedMs = nowMs;
}

void CDStateCopies::RecordAnnounce(std::string_view hash, std::string_view peerId,
                                   std::string_view ip, int64_t port, uint64_t seq) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return;
  Local& local = it->second.local[std::string(peerId)];
  local.peer = CachedPeer(peerId, ip.substr(0, 15), port);
  local.stopIp.clear();
  local.stopped = false;
  local.seq = seq;
}

void CDStateCopies::RecordStop(std::string_view hash, std::string_view peerId, std::string_view ip,
                               uint64_t seq) {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return;
  auto& locals = it->second.local;
  const auto found = locals.find(peerId);
  // An announce of ours from another address keeps its row, as the deletion would.
  if (found != locals.end() && !found->second.stopped && found->second.peer.Ip() != ip) return;
  Local& local = found != locals.end() ? found->second : locals[std::string(peerId)];
  local.peer = CachedPeer();
  local.stopIp = std::string(ip);
  local.stopped = true;
  local.seq = seq;
}

void CDStateCopies::Install(DStateRead read) {
  const auto it = m_copies.find(read.hash);
  if (it == m_copies.end()) return;  // dropped by expiry meanwhile
  Copy& copy = it->second;
  copy.reading = false;
  if (!read.ok) return;
  copy.rows = std::move(read.peers);
  std::erase_if(copy.local, [&](const auto& entry) { return entry.second.seq <= read.requestSeq; });
}

template <typename Fn>
void CDStateCopies::ForEachPeer(const Copy& copy, Fn&& fn) const {
  for (const CachedPeer& row : copy.rows) {
    if (!copy.local.empty()) {
      const auto local = copy.local.find(row.PeerId());
      if (local != copy.local.end() &&
          (!local->second.stopped || local->second.stopIp == row.Ip())) {
        continue;
      }
    }
    fn(row);
  }
  for (const auto& [peerId, local] : copy.local) {
    if (!local.stopped) fn(local.peer);
  }
}

void CDStateCopies::AppendTo(std::string_view hash, CSwarm& list) const {
  const auto it = m_copies.find(hash);
  if (it == m_copies.end()) return;
  ForEachPeer(it->second, [&](const CachedPeer& peer) { list.AppendEntry(peer); });
}

std::vector<CachedPeer> CDStateCopies::Peers(std::string_view hash) const {
  std::vector<CachedPeer> peers;
  const auto it = m_copies.find(hash);
  if (it != m_copies.end()) {
    ForEachPeer(it->second, [&](const CachedPeer& peer) { peers.push_back(peer); });
  }
  return peers;
}

void CDStateCopies::DropUnasked() {
  std::erase_if(m_copies, [](const auto& entry) { return !entry.second.asked; });
  for (auto& [hash, copy] : m_copies) copy.asked = false;
}
