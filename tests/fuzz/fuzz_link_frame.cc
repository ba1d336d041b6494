// Parses arbitrary bytes as the link's stream of frames, as a link connection does. Every frame
// taken re-encodes to a frame that parses back to the same message; a parse that takes nothing
// leaves the buffer as it was; no payload passes the cap; the bytes taken are exactly one frame.
// Every announce payload that becomes a record keeps to the lengths the tracker relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::string before = buffer;
    LinkMessage message;
    const LinkParse result = ParseLinkFrame(buffer, message);
    if (result != LinkParse::kMessage) {
      if (buffer != before) std::abort();
      break;
    }
    if (message.length != static_cast<int32_t>(message.payload.size())) std::abort();
    if (static_cast<int64_t>(message.payload.size()) > kMaxLinkPayload) std::abort();
    if (buffer.size() >= before.size()) std::abort();
    if (before.compare(before.size() - buffer.size(), buffer.size(), buffer) != 0) std::abort();
    // The frame ends with its payload.
    const std::size_t taken = before.size() - buffer.size();
    if (before.compare(taken - message.payload.size(), message.payload.size(), message.payload) !=
        0) {
      std::abort();
    }

    std::string again = EncodeLinkFrame(message);
    LinkMessage reparsed;
    if (ParseLinkFrame(again, reparsed) != LinkParse::kMessage || !again.empty() ||
        reparsed.type != message.type || reparsed.payload != message.payload) {
      std::abort();
    }

    if (const std::optional<AnnounceRecord> record = DecodeLinkAnnounce(message.payload)) {
      if (record->ip.size() > 15) std::abort();
    }
  }
  return 0;
}
