// CDStateCopies: with the peers in the database, the per-torrent copies of "dstate" that the
// announce answers draw their peers from, so that no answer waits for the server. A copy is made
// when a torrent is first announced here and read at once; after that it is read again at most
// once a second, and only while announces keep asking for it. The database thread does the
// reading (database_thread.h); the main thread installs each read when it arrives.
//
// What this tracker recorded itself is in its answers at once, before the database has it: each
// copy keeps the announces and stops recorded since the read it holds was asked for, and lays
// them over the rows. A read holds every write queued before it was asked for, so at each
// install the local entries it covers are dropped and the later ones stay.
//
// Kept apart from the peers table, which stays empty in this mode: the pages show no peers and
// the dfile holds none. Main thread only; owned by the tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/database_thread.h"
#include "tracker/peer_list_cache.h"

class CSwarm;

class CDStateCopies {
 public:
  // A copy is read again no sooner than this after its last read was asked for.
  static constexpr int64_t kRefreshMs = 1000;

  // An announce asks for the torrent's peers: makes its copy when there is none and marks it
  // asked for. True when a read is due now (a new copy, or the last read asked for at least
  // kRefreshMs ago and answered); the caller then asks the database thread and calls Requested.
  bool Ask(std::string_view hash, int64_t nowMs);
  void Requested(std::string_view hash, int64_t nowMs);

  // What this tracker recorded, with the sequence number of its write; nothing happens for a
  // torrent without a copy. An announce's row keeps the first 15 bytes of its address; a stop
  // removes the row only when the address it comes from is the row's, whole.
  void RecordAnnounce(std::string_view hash, std::string_view peerId, std::string_view ip,
                      int64_t port, uint64_t seq);
  void RecordStop(std::string_view hash, std::string_view peerId, std::string_view ip,
                  uint64_t seq);

  // A finished read. A failed one keeps the rows the copy had.
  void Install(DStateRead read);

  // Appends the torrent's peers, rows and local entries merged, to the hand-out list.
  void AppendTo(std::string_view hash, CSwarm& list) const;
  // The peers AppendTo would give, for tests.
  std::vector<CachedPeer> Peers(std::string_view hash) const;

  // The expiry pass: drops the copies no announce asked for since the last pass.
  void DropUnasked();
  std::size_t Size() const { return m_copies.size(); }

 private:
  struct Local {
    CachedPeer peer;     // the row as the write makes it; unused for a stop
    std::string stopIp;  // for a stop: the address it must match
    bool stopped = false;
    uint64_t seq = 0;
  };
  struct Copy {
    std::vector<CachedPeer> rows;
    std::map<std::string, Local, std::less<>> local;
    int64_t requestedMs = 0;
    bool reading = false;
    bool asked = true;
  };
  template <typename Fn>
  void ForEachPeer(const Copy& copy, Fn&& fn) const;

  std::map<std::string, Copy, std::less<>> m_copies;
};
