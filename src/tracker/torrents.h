// Torrent files as the tracker sees them: the info hash that keys every per-torrent table, and
// the allowed entry that describes a torrent to the pages and the announce and scrape answers.
//
// An allowed entry is a CAtomList of exactly six elements: the file's name within its directory
// (string), the info dictionary's "name" (string), the file's modification time in local time as
// "YYYY-MM-DD HH:MM:SS" (string), the total size in bytes (CAtomLong), the number of files
// (CAtomInt) and the top-level "comment" (string, empty when there is none). Readers treat
// anything else as no entry. Entries loaded from the database have an empty file name and date,
// size 0 and file count 0.
//
// CTracker::ParseAllowed, ParseTorrent and RefreshAllowedFromDatabase (torrents.cc) build the
// allowed table from these pieces.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "bencode/atom.h"

// The 20 raw bytes of the SHA-1 digest of the canonical encoding of the torrent's "info"
// dictionary: the tracker's own re-encoding, so a file whose info dictionary is not canonical
// (keys out of order, say) hashes differently from its bytes. Empty when torrent is null, not a
// dictionary, or has no "info" dictionary.
std::string InfoHash(const CAtom* torrent);

// The date element of an allowed entry: the time in local time as "%04d-%02d-%02d %02d:%02d:%02d".
std::string AllowedDate(std::time_t modified);

// Why a torrent cannot be described; each has its own report.
enum class TorrentFault {
  kNone,
  kNotDictionary,  // not bencode, unreadable, or not a dictionary
  kNoInfo,         // no "info", or "info" not a dictionary
  kIncomplete,     // no "name", or neither an integer "length" nor a list "files"
};

struct DescribedTorrent {
  TorrentFault fault = TorrentFault::kNone;
  std::string infoHash;              // set unless faulty
  std::unique_ptr<CAtomList> entry;  // the six elements; set unless faulty
};

// The allowed entry of a decoded torrent (null for a file that did not decode). fileName and
// date become elements 0 and 2 as given.
DescribedTorrent DescribeTorrent(const CAtom* torrent, const std::string& fileName,
                                 const std::string& date);
