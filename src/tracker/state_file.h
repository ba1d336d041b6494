// Reading and writing the tracker's bencoded state files (dfile, tags, comments, users).
//
// A state file that exists but does not give a usable table is never left where the next save
// would overwrite it: it is moved aside to name + ".bad" first (name + ".bad.1" and so on when
// an earlier ".bad" is still there), and the error log says how to recover.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bencode/atom.h"
#include "util/file.h"

enum class StateFileStatus {
  kLoaded,   // the table came from the file
  kAbsent,   // no name, or no file: an empty table, nothing wrong
  kDamaged,  // the file exists but did not decode to a usable table; it was moved aside
};

struct LoadedStateFile {
  std::unique_ptr<CAtomDicti> table;  // never null
  StateFileStatus status = StateFileStatus::kAbsent;
};

// Decodes the whole file into a dictionary (DecodeComplete: a file cut short, with bytes after
// its end or with a changed length counts as damaged, never as part of a table). usable, when
// given, vets a decoded dictionary further (the dfile needs its "peers" and "completed"
// dictionaries); a rejected one counts as damaged. An empty name reads nothing.
LoadedStateFile LoadStateFile(const std::string& name,
                              const std::function<bool(const CAtomDicti&)>& usable = {});

// Encodes the table and replaces the file crash-safely; a file that does not exist yet is
// created with mode (kPrivate for the users file, which holds password digests). On failure logs
// "tracker warning - unable to open %s for writing\n" and returns false; the table is untouched
// and the next save tries again.
bool SaveStateFile(const std::string& name, const CAtom& table,
                   NewFileMode mode = NewFileMode::kShared);

// Whether anything exists under the name (a file the process may be unable to read included).
bool PathExists(const std::string& name);
