// Reload without restart: the files an operator edits while the tracker runs (the ban lists, the
// static texts and the allowed directory) are read again at once, and one log line says what
// that changed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/tracker.h"
#include "util/log.h"

namespace {

std::vector<std::string> Entries(const CAtomList& list) {
  std::vector<std::string> entries;
  for (const auto& atom : list.GetValuePtr()) entries.push_back(atom->ToString());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> Keys(const CAtomDicti* table) {
  std::vector<std::string> keys;
  if (!table) return keys;
  for (const auto& [key, value] : table->GetValuePtr()) keys.push_back(key);
  return keys;  // a dictionary's keys come sorted
}

// "client bans 3 (+1 -0)": the count after, and how many entries came and went (duplicates
// counted each time they appear).
std::string Change(std::string_view what, const std::vector<std::string>& before,
                   const std::vector<std::string>& after) {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(removed));
  return std::string(what) + " " + std::to_string(after.size()) + " (+" +
         std::to_string(added.size()) + " -" + std::to_string(removed.size()) + ")";
}

}  // namespace

std::string CTracker::Reload() {
  const std::vector<std::string> clientBans = Entries(*m_clientBans);
  const std::vector<std::string> ipBans = Entries(*m_ipBans);
  const std::string header = m_staticHeader;
  const std::string footer = m_staticFooter;
  const std::string robots = m_robots;
  const std::string favicon = m_faviconData;
  const std::vector<std::string> allowed = Keys(m_allowed.get());

  ParseClientBans();
  ParseIPBans();
  LoadStaticTexts();
  // Only the directory: an allowed list from the database follows the database's own timer.
  const bool fromDirectory = !m_settings.allowedDir.empty();
  if (fromDirectory) ParseAllowed(m_settings.allowedDir);

  std::string report = Change("client bans", clientBans, Entries(*m_clientBans)) + ", " +
                       Change("ip bans", ipBans, Entries(*m_ipBans));
  if (fromDirectory) report += ", " + Change("torrents", allowed, Keys(m_allowed.get()));
  const struct {
    std::string_view name;
    const std::string& before;
    const std::string& after;
  } texts[] = {{"static header", header, m_staticHeader},
               {"static footer", footer, m_staticFooter},
               {"robots.txt", robots, m_robots},
               {"favicon", favicon, m_faviconData}};
  for (const auto& text : texts) {
    if (text.before != text.after) report += ", " + std::string(text.name) + " changed";
  }
  LogMessage("tracker - reloaded: %s\n", report.c_str());
  return report;
}
