// Describes arbitrary bytes as a torrent file. A described torrent has a 20-byte info hash and an
// allowed entry of six elements of the documented classes, and its info hash survives a
// re-encoding: the hash is over the canonical form, whatever the file's own bytes were.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bencode/bencode.h"
#include "tracker/torrents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<CAtom> torrent = Decode(input, 0);
  const DescribedTorrent described = DescribeTorrent(torrent.get(), "f.torrent", "");
  if ((described.fault == TorrentFault::kNotDictionary) != !(torrent && torrent->IsDicti())) {
    std::abort();
  }
  if (described.fault != TorrentFault::kNone) {
    if (described.entry || !described.infoHash.empty()) std::abort();
    return 0;
  }
  if (described.infoHash.size() != 20 || described.infoHash != InfoHash(torrent.get())) {
    std::abort();
  }
  const auto& items = described.entry->GetValuePtr();
  if (items.size() != 6 || !items[0]->As<CAtomString>() || !items[1]->As<CAtomString>() ||
      !items[2]->As<CAtomString>() || !items[3]->As<CAtomLong>() || !items[4]->As<CAtomInt>() ||
      !items[5]->As<CAtomString>()) {
    std::abort();
  }
  const std::unique_ptr<CAtom> again = Decode(Encode(torrent.get()), 0);
  if (InfoHash(again.get()) != described.infoHash) std::abort();
  return 0;
}
