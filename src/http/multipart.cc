#include "http/multipart.h"

#include <string>
#include <utility>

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

  auto parts = std::make_unique<CAtomList>();
  std::size_t position = 0;
  while (true) {
    const std::size_t found = body.find(boundary, position);
    if (found == std::string_view::npos) return parts;
    const std::size_t after = found + boundary.size();
    if (body.substr(after, 2) == "--") return parts;

    // Skip the line break after the delimiter line. A body that ends there lacks only the
    // closing "--": the parts before it are whole.
    if (after + 2 >= body.size()) return parts;
    const std::size_t partStart = after + 2;
    const std::size_t next = body.find(boundary, partStart);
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

    // Searching again from the part's start finds the boundary that closed it.
    position = partStart;
  }
}
