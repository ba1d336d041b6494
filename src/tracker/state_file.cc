#include "tracker/state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "bencode/bencode.h"
#include "util/file.h"
#include "util/log.h"

namespace {

// Enough numbered names for an operator who never cleans up; past them the newest damage
// overwrites the last one rather than staying in place to be destroyed by the next save.
constexpr int kMaxAsideNames = 100;

std::string AsideName(const std::string& name) {
  std::string aside = name + ".bad";
  for (int i = 1; i < kMaxAsideNames && PathExists(aside); ++i) {
    aside = name + ".bad." + std::to_string(i);
  }
  return aside;
}

void MoveAside(const std::string& name) {
  const std::string aside = AsideName(name);
  if (std::rename(name.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    LogMessage(
        "tracker error - unable to decode %s and unable to move it to %s (error %d); move it "
        "away by hand before the next save overwrites it, then restart\n",
        name.c_str(), aside.c_str(), error);
    return;
  }
  LogMessage(
      "tracker error - unable to decode %s, moved it to %s; restore it or remove it and "
      "restart\n",
      name.c_str(), aside.c_str());
}

}  // namespace

bool PathExists(const std::string& name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0;
}

LoadedStateFile LoadStateFile(const std::string& name,
                              const std::function<bool(const CAtomDicti&)>& usable) {
  LoadedStateFile loaded;
  if (name.empty()) {
    loaded.table = std::make_unique<CAtomDicti>();
    return loaded;
  }
  // Checked first: the reader reports a missing file and an unreadable one the same way.
  const bool exists = PathExists(name);
  const std::optional<RegularFile> file = ReadRegularFile(name);
  if (!file) LogMessage("warning - unable to open %s for reading\n", name.c_str());
  // Only a whole encoding counts: a file cut short or with a length changed would otherwise
  // give part of its table, and the next save would write that part over the rest.
  std::unique_ptr<CAtom> decoded = file ? DecodeComplete(file->bytes) : nullptr;
  if (decoded && decoded->IsDicti() && (!usable || usable(*decoded->As<CAtomDicti>()))) {
    loaded.table.reset(static_cast<CAtomDicti*>(decoded.release()));
    loaded.status = StateFileStatus::kLoaded;
    return loaded;
  }
  loaded.table = std::make_unique<CAtomDicti>();
  if (exists) {
    MoveAside(name);
    loaded.status = StateFileStatus::kDamaged;
  }
  return loaded;
}

bool SaveStateFile(const std::string& name, const CAtom& table, NewFileMode mode) {
  if (name.empty() || !WriteFileAtomically(name, Encode(&table), mode)) {
    LogMessage("tracker warning - unable to open %s for writing\n", name.c_str());
    return false;
  }
  return true;
}
