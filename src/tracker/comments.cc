// The comments table: info hash -> the torrent's thread, a list of comment records, oldest first.
// A thread comes into being with its first comment, never by being looked at, so requests for
// made-up hashes cannot grow the table or its file.
#include <ctime>
#include <utility>

#include "tracker/state_file.h"
#include "tracker/tracker.h"

namespace {

// The local time in asctime's layout without its line break: "Tue Mar  5 14:07:09 2024".
std::string CommentTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return std::string(text, length);
}

}  // namespace

void CTracker::SaveComments() {
  // Without a file name the comments live in memory only, and that is no failure to report.
  if (m_settings.commentsFile.empty()) return;
  SaveStateFile(m_settings.commentsFile, *m_comments);
}

bool CTracker::AddComment(const std::string& hash, const std::string& ip, const std::string& name,
                          const std::string& text) {
  CAtom* entry = m_comments->GetItem(hash);
  if (!entry) entry = m_comments->SetItem(hash, std::make_unique<CAtomList>());
  auto* thread = entry->As<CAtomList>();
  if (!thread) return false;

  auto comment = std::make_unique<CAtomDicti>();
  comment->SetItem("ip", std::make_unique<CAtomString>(ip));
  if (!name.empty()) comment->SetItem("name", std::make_unique<CAtomString>(name));
  comment->SetItem("comment", std::make_unique<CAtomString>(text));
  comment->SetItem("time", std::make_unique<CAtomString>(CommentTimeNow()));
  thread->AddItem(std::move(comment));
  SaveComments();
  return true;
}

bool CTracker::DeleteComment(const std::string& hash, std::size_t index) {
  auto* thread = m_comments->GetItemAs<CAtomList>(hash);
  if (!thread || index >= thread->GetValuePtr().size()) return false;
  auto& items = thread->GetValuePtr();
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  SaveComments();
  return true;
}

void CTracker::DeleteComments(const std::string& hash) {
  m_comments->DelItem(hash);
  SaveComments();
}
