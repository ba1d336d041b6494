#include "http/multipart.h"

#include <string>
#include <utility>
#include <vector>

#include "util/log.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kDisposition = "Content-Disposition: ";

// "form-data; name=\"torrent\"; filename=\"a.torrent\"": items without "=" are skipped.
std::unique_ptr<CAtomDicti> ParseDisposition(std::string_view value) {
  auto disposition = std::make_unique<CAtomDicti>();
  while (true) {
    const std::size_t semi = value.find(';');
    const std::string_view item = value.substr(0, semi);
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      // "=" is not a space, so the first non-space character is at or before it.
      const std::size_t start = item.find_first_not_of(' ');
      std::string text(item.substr(equals + 1));
      if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
      disposition->SetItem(item.substr(start, equals - start),
                           std::make_unique<CAtomString>(std::move(text)));
    }
    if (semi == std::string_view::npos) return disposition;
    value.remove_prefix(semi + 1);
  }
}

// Finds the boundary in time linear in the bytes searched (Knuth-Morris-Pratt). A plain search
// costs the body's size times the boundary's when the body nearly matches the boundary at every
// position, and any client may post such a body.
class BoundarySearch {
 public:
  explicit BoundarySearch(std::string_view pattern)
      : m_pattern(pattern), m_border(pattern.size(), 0) {
    // m_border[i]: the length of the longest proper prefix of pattern[0..i] that is also its
    // suffix, where a search resumes after a mismatch at i + 1.
    std::size_t k = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
      while (k > 0 && pattern[i] != pattern[k]) k = m_border[k - 1];
      if (pattern[i] == pattern[k]) ++k;
      m_border[i] = k;
    }
  }

  // The first match at or after from, or npos: what std::string_view::find answers.
  std::size_t Find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::string_view::npos;
    if (m_pattern.empty()) return from;
    std::size_t k = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      while (k > 0 && text[i] != m_pattern[k]) k = m_border[k - 1];
      if (text[i] == m_pattern[k]) ++k;
      if (k == m_pattern.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view m_pattern;
  std::vector<std::size_t> m_border;
};

}  // namespace

std::unique_ptr<CAtomList> DecodeMultipart(std::string_view buffer) {
  constexpr std::string_view kBoundaryKey = "boundary=";
  const std::size_t key = buffer.find(kBoundaryKey);
  if (key == std::string_view::npos) return nullptr;
  const std::size_t boundaryStart = key + kBoundaryKey.size();
  const std::size_t boundaryEnd = buffer.find(kLineEnd, boundaryStart);
  if (boundaryEnd == std::string_view::npos) return nullptr;
  // Taken literally: quotes or further parameters on the line become part of it.
  const std::string_view boundary = buffer.substr(boundaryStart, boundaryEnd - boundaryStart);

  const std::size_t headEnd = buffer.find(kHeadEnd);
  if (headEnd == std::string_view::npos) return nullptr;
  const std::string_view body = buffer.substr(headEnd + kHeadEnd.size());

  const BoundarySearch search(boundary);
  auto parts = std::make_unique<CAtomList>();
  // Each part's closing boundary is the next part's opening one: it is searched for once.
  std::size_t found = search.Find(body, 0);
  while (true) {
    if (found == std::string_view::npos) return parts;
    const std::size_t after = found + boundary.size();
    if (body.substr(after, 2) == "--") return parts;

    // Skip the line break after the delimiter line. A body that ends there lacks only the
    // closing "--": the parts before it are whole.
    if (after + 2 >= body.size()) return parts;
    const std::size_t partStart = after + 2;
    const std::size_t next = search.Find(body, partStart);
    if (next == std::string_view::npos) {
      LogMessage("error decoding HTTP POST request - unexpected end of request\n");
      return nullptr;
    }

    // Up to the "\r\n--" that introduces the next delimiter line; a boundary that follows
    // closer than that leaves an empty segment, which fails below.
    const std::string_view segment =
        next >= partStart + 4 ? body.substr(partStart, next - 4 - partStart) : std::string_view();

    auto part = std::make_unique<CAtomDicti>();
    const std::size_t disposition = segment.find(kDisposition);
    if (disposition == std::string_view::npos) {
      LogMessage("error decoding HTTP POST request - couldn't find Content-Disposition\n");
      return nullptr;
    }
    const std::size_t valueStart = disposition + kDisposition.size();
    const std::size_t valueEnd = segment.find(kLineEnd, valueStart);
    if (valueEnd == std::string_view::npos) {
      LogMessage("error decoding HTTP POST request - malformed Content-Disposition\n");
      return nullptr;
    }
    part->SetItem("disposition",
                  ParseDisposition(segment.substr(valueStart, valueEnd - valueStart)));

    const std::size_t dataStart = segment.find(kHeadEnd);
    if (dataStart == std::string_view::npos) {
      LogMessage("error decoding HTTP POST request - malformed segment\n");
      return nullptr;
    }
    part->SetItem("data", std::make_unique<CAtomString>(
                              std::string(segment.substr(dataStart + kHeadEnd.size()))));
    parts->AddItem(std::move(part));
    found = next;
  }
}
