#include "config/config.h"

#include <memory>
#include <mutex>

#include "util/file.h"
#include "util/log.h"
#include "util/number.h"

namespace {

using ConfigMap = std::map<std::string, std::string, std::less<>>;

std::mutex gConfigLock;
ConfigMap gConfig;

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseConfigLine(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;

  // Only the space separates; a tab belongs to the key or value. The key ends at the first
  // space after its start, so "key=value" yields the key "key=value" (the value is still taken
  // from after the "=").
  const std::size_t valueStart = line.find_first_not_of(' ', equals + 1);
  if (valueStart == std::string_view::npos) return std::nullopt;
  // The "=" itself is not a space, so the key always starts somewhere and is never empty.
  const std::size_t keyStart = line.find_first_not_of(' ');
  std::size_t keyEnd = line.find(' ', keyStart);
  if (keyEnd == std::string_view::npos) keyEnd = line.size();

  return std::make_pair(std::string(line.substr(keyStart, keyEnd - keyStart)),
                        std::string(line.substr(valueStart)));
}

ConfigMap ConfigParse(std::string_view contents) {
  ConfigMap entries;
  std::size_t pos = 0;
  while (pos < contents.size()) {
    std::size_t end = contents.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? contents.size() : end + 1;
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(pos, end - pos);
    pos = next;

    // An over-long line keeps its first characters; the rest of the physical line is dropped
    // rather than read as a line of its own.
    if (line.size() > kMaxConfigLine) line = line.substr(0, kMaxConfigLine);
    // The file is text: a line written on Windows ends in CR LF, and the CR is no part of it.
    // Every trailing CR goes, so no value ends in one and whatever ConfigWrite writes reads back
    // the same.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (auto entry = ParseConfigLine(line)) {
      entries.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
  }
  return entries;
}

void ConfigRead(const std::string& fileName) {
  {
    std::scoped_lock lock(gConfigLock);
    gConfig.clear();
  }
  // A directory, a FIFO or a file that cannot be read gives the one warning that matters.
  const std::optional<RegularFile> contents = ReadRegularFile(fileName);
  if (!contents) {
    LogMessage("config warning - unable to open %s for reading\n", fileName.c_str());
    return;
  }
  ConfigMap entries = ConfigParse(contents->bytes);
  std::scoped_lock lock(gConfigLock);
  gConfig = std::move(entries);
}

void ConfigWrite(const std::string& fileName) {
  std::string text;
  {
    std::scoped_lock lock(gConfigLock);
    for (const auto& [key, value] : gConfig) {
      text += key;
      text += " = ";
      text += value;
      text += '\n';
    }
  }
  // Written whole to a temporary file and renamed, so a crash never leaves a cut-off file. It
  // holds the database and link passwords, so a new one is readable by its owner alone.
  if (!WriteFileAtomically(fileName, text, NewFileMode::kPrivate)) {
    LogMessage("config warning - unable to open %s for writing\n", fileName.c_str());
  }
}

std::string ConfigGetString(std::string_view key, std::string_view fallback) {
  std::scoped_lock lock(gConfigLock);
  const auto it = gConfig.find(key);
  if (it == gConfig.end()) return std::string(fallback);
  return it->second;
}

int32_t ConfigGetInt(std::string_view key, int32_t fallback) {
  std::scoped_lock lock(gConfigLock);
  const auto it = gConfig.find(key);
  if (it == gConfig.end()) return fallback;
  return AtoI(it->second);
}

void ConfigSetString(std::string_view key, std::string value) {
  std::scoped_lock lock(gConfigLock);
  const auto it = gConfig.find(key);
  if (it != gConfig.end()) {
    it->second = std::move(value);
  } else {
    gConfig.emplace(std::string(key), std::move(value));
  }
}

void ConfigSetInt(std::string_view key, int32_t value) {
  ConfigSetString(key, std::to_string(value));
}

void ConfigDelete(std::string_view key) {
  std::scoped_lock lock(gConfigLock);
  const auto it = gConfig.find(key);
  if (it != gConfig.end()) gConfig.erase(it);
}
