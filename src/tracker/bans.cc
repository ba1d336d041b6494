// The client and IP ban lists: plain-text files read whole, one entry per run of bytes between
// delimiters, tested by the announce path.
#include <string>
#include <string_view>

#include "tracker/tracker.h"
#include "util/file.h"
#include "util/ipv6.h"
#include "util/text.h"

namespace {

// Every maximal run of bytes not in delimiters, in file order; duplicates are kept.
void Tokenise(std::string_view bytes, std::string_view delimiters, CAtomList& list) {
  std::size_t start = bytes.find_first_not_of(delimiters);
  while (start != std::string_view::npos) {
    std::size_t end = bytes.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = bytes.size();
    list.AddItem(std::make_unique<CAtomString>(std::string(bytes.substr(start, end - start))));
    start = bytes.find_first_not_of(delimiters, end);
  }
}

// A client pattern may hold blanks (user agents do); IP entries may share a line.
constexpr std::string_view kClientDelimiters = "\n\r";
constexpr std::string_view kIPDelimiters = "\n\r ";

}  // namespace

void CTracker::ParseClientBans() {
  m_clientBans->Clear();
  // A missing file logs the reader's warning and leaves the list empty.
  Tokenise(FileRead(m_settings.banFile), kClientDelimiters, *m_clientBans);
}

void CTracker::ParseIPBans() {
  m_ipBans->Clear();
  Tokenise(FileRead(m_settings.ipBanFile), kIPDelimiters, *m_ipBans);
  if (!m_settings.ipv6) return;
  // An IPv6 address has many spellings; the announce compares the canonical one.
  for (auto& item : m_ipBans->GetValuePtr()) {
    auto* entry = AtomAs<CAtomString>(item.get());
    if (!entry || entry->GetValue().find(':') == std::string::npos) continue;
    if (std::optional<std::string> canonical = CanonicalIPv6(entry->GetValue())) {
      entry->SetValue(std::move(*canonical));
    }
  }
}

bool CTracker::IsClientBanned(const std::string& text, bool raw) const {
  if (!m_clientBans) return false;
  // Peer ids are compared in their URL-escaped form, the form the ban file spells them in.
  const std::string subject = raw ? text : UrlEscape(text);
  if (subject.empty()) return false;
  for (const auto& item : m_clientBans->GetValuePtr()) {
    const auto* pattern = AtomAs<CAtomString>(item.get());
    if (pattern && std::string_view(subject).starts_with(pattern->GetValue())) return true;
  }
  return false;
}

bool CTracker::IsIPBanned(const std::string& ip) const {
  if (!m_ipBans) return false;
  for (const auto& item : m_ipBans->GetValuePtr()) {
    const auto* entry = AtomAs<CAtomString>(item.get());
    if (entry && entry->GetValue() == ip) return true;
  }
  return false;
}
