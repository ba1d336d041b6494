// The tracker link's wire format, as pure functions: a frame is the payload length in decimal,
// "|", the message type in decimal, "|", then the payload. Nothing here touches a socket, so the
// parser is tested and fuzzed on bytes alone. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tracker/tracker.h"

inline constexpr int32_t LINK_VERSION = 1;
inline constexpr int32_t LINK_INFO = 2;
inline constexpr int32_t LINK_PASSWORD = 3;
inline constexpr int32_t LINK_READY = 4;
inline constexpr int32_t LINK_ANNOUNCE = 7;
inline constexpr int32_t LINK_CLOSE = 99;

// The greeting both sides send first, and the only version there is.
inline constexpr std::string_view kLinkGreeting = "TrackerLINK Ver. 0.1";

// Caps on what a peer may make us hold before a frame is complete. Ten digits hold every 32-bit
// value; 64 KiB is some 400 times the largest announce, so only a broken or hostile peer gets
// near it, and the receive buffer never holds more than one capped frame plus one read.
inline constexpr std::size_t kMaxLinkDigits = 10;
inline constexpr int64_t kMaxLinkPayload = 64 * 1024;

// One link message. length always equals payload.size(); the parser sets it and MakeLinkMessage
// keeps it so. type 0 means "no message".
struct LinkMessage {
  int32_t length = 0;
  int32_t type = 0;
  std::string payload;
};

LinkMessage MakeLinkMessage(int32_t type, std::string payload);

// The frame of message: its payload's true length, whatever length says.
std::string EncodeLinkFrame(const LinkMessage& message);

enum class LinkParse {
  kNeedMore,   // no complete frame yet; nothing was taken from the buffer
  kMessage,    // one frame taken from the front of the buffer
  kBadStart,   // the buffer does not start with a digit
  kOversized,  // more than kMaxLinkDigits digits, or a length above kMaxLinkPayload
};

// Takes the next complete frame off the front of buffer into message. On anything but kMessage
// the buffer is left as it was. The two separators may be any non-digit; a type with no digits
// is 0, one beyond 32 bits saturates.
[[nodiscard]] LinkParse ParseLinkFrame(std::string& buffer, LinkMessage& message);

// The announce dictionary of a LINK_ANNOUNCE payload as a record, or nullopt when the payload
// is not a dictionary, lacks one of "info_hash", "ip", "port", "uploaded", "downloaded",
// "left" and "peer_id", has a counter that is not an integer, or has an address longer than
// 15 characters (no dotted IPv4 address is: a longer one would be stored for every peer).
// The port keeps its low 32 bits; a missing "event" is empty.
std::optional<AnnounceRecord> DecodeLinkAnnounce(std::string_view payload);

// The LINK_INFO payload: a dictionary whose one key "nonce" holds nonce.
std::string EncodeLinkInfo(std::string_view nonce);
// The 16-byte proof a secondary sends: MD5 of password + ":" + nonce, or of the bare password
// when the primary's dictionary has no string "nonce" (nullopt).
std::string LinkPasswordProof(std::string_view password, const std::optional<std::string>& nonce);

// 32 lower-case hex digits from the system's secure random source, or nullopt (logged) when it
// cannot be read.
std::optional<std::string> MakeLinkNonce();
