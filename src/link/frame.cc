/*
 * Turns messages into "length|type|payload" frames and back, and handles some payloads those
 * frames can carry. ParseLinkFrame works on a caller-owned receive buffer: it removes one complete
 * frame per call and leaves a partial one for later bytes, so a caller drains the buffer by
 * calling until the result is no longer kMessage. Announce payloads are bencoded dictionaries that
 * become an AnnounceRecord only when all required keys are present. The remaining functions make a
 * random nonce, wrap one in a bencoded dictionary and mix one into a password digest. No state is
 * kept between calls.
 */
#include "link/frame.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bencode/bencode.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/md5.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits from pos up to the first non-digit: its position, or npos when the buffer ends
// first; more than kMaxLinkDigits digits is reported as oversized through tooLong.
std::size_t DigitsEnd(const std::string& buffer, std::size_t pos, bool& tooLong) {
  std::size_t end = pos;
  while (end < buffer.size() && IsDigit(buffer[end])) {
    // Checked only when another digit follows, so exactly kMaxLinkDigits digits still pass; an
    // endless run of digits is refused instead of being buffered forever.
    if (end - pos == kMaxLinkDigits) {
      tooLong = true;
      return std::string::npos;
    }
    ++end;
  }
  return end < buffer.size() ? end : std::string::npos;
}

// At most kMaxLinkDigits digits: fits in 64 bits without overflow.
int64_t DecimalValue(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

const CAtom* Item(const CAtomDicti& dictionary, std::string_view key) {
  return dictionary.GetItem(key);
}

// Accepts both integer atom classes; any other kind gives nullopt, which makes DecodeLinkAnnounce
// reject the record.
std::optional<int64_t> IntegerValue(const CAtom* atom) {
  if (const auto* value = AtomAs<CAtomLong>(atom)) return value->GetValue();
  if (const auto* value = AtomAs<CAtomInt>(atom)) return value->GetValue();
  return std::nullopt;
}

char HexDigit(unsigned value) { return "0123456789abcdef"[value & 15]; }

bool ReadRandom(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues from
    // got; any other error goes on to the device below.
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == size) return true;
  // Kernels without getrandom still have the device.
  UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.Valid()) return false;
  // Starts over, overwriting whatever getrandom delivered before it failed.
  got = 0;
  while (got < size) {
    const ssize_t n = ::read(device.Get(), out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

LinkMessage MakeLinkMessage(int32_t type, std::string payload) {
  LinkMessage message;
  // Taken before the move below, which leaves payload's size unspecified.
  message.length = static_cast<int32_t>(payload.size());
  message.type = type;
  message.payload = std::move(payload);
  return message;
}

std::string EncodeLinkFrame(const LinkMessage& message) {
  // The prefix comes from the payload itself, not message.length, so it matches the bytes sent
  // even if that field is stale.
  std::string frame = std::to_string(message.payload.size());
  frame += '|';
  frame += std::to_string(message.type);
  frame += '|';
  frame += message.payload;
  return frame;
}

// Leaves buffer and message untouched unless it returns kMessage. For "5|3|hello", first is 1,
// second is 3 and the payload starts at 4, so 9 bytes are erased.
LinkParse ParseLinkFrame(std::string& buffer, LinkMessage& message) {
  if (buffer.empty()) return LinkParse::kNeedMore;
  if (!IsDigit(buffer[0])) return LinkParse::kBadStart;

  bool tooLong = false;
  const std::size_t first = DigitsEnd(buffer, 0, tooLong);
  if (tooLong) return LinkParse::kOversized;
  if (first == std::string::npos) return LinkParse::kNeedMore;
  const int64_t length = DecimalValue(std::string_view(buffer).substr(0, first));
  // Refused as soon as the length is known, before any of the payload has to be buffered.
  if (length > kMaxLinkPayload) return LinkParse::kOversized;

  const std::size_t second = DigitsEnd(buffer, first + 1, tooLong);
  if (tooLong) return LinkParse::kOversized;
  if (second == std::string::npos) return LinkParse::kNeedMore;

  const std::size_t payloadStart = second + 1;
  const auto payloadSize = static_cast<std::size_t>(length);
  // The subtraction cannot wrap: second lies inside the buffer, so payloadStart is at most its
  // size.
  if (buffer.size() - payloadStart < payloadSize) return LinkParse::kNeedMore;

  const int64_t type = DecimalValue(std::string_view(buffer).substr(first + 1, second - first - 1));
  // Clamped because the digits may exceed 32 bits; a plain cast could turn a huge type into a
  // different, valid-looking one.
  message.type = static_cast<int32_t>(std::min<int64_t>(type, std::numeric_limits<int32_t>::max()));
  message.length = static_cast<int32_t>(length);
  message.payload = buffer.substr(payloadStart, payloadSize);
  buffer.erase(0, payloadStart + payloadSize);
  return LinkParse::kMessage;
}

std::optional<AnnounceRecord> DecodeLinkAnnounce(std::string_view payload) {
  const std::unique_ptr<CAtom> atom = Decode(payload);
  const auto* dictionary = AtomAs<CAtomDicti>(atom.get());
  if (!dictionary) return std::nullopt;

  const CAtom* infoHash = Item(*dictionary, "info_hash");
  const CAtom* ip = Item(*dictionary, "ip");
  const CAtom* peerId = Item(*dictionary, "peer_id");
  const std::optional<int64_t> port = IntegerValue(Item(*dictionary, "port"));
  const std::optional<int64_t> uploaded = IntegerValue(Item(*dictionary, "uploaded"));
  const std::optional<int64_t> downloaded = IntegerValue(Item(*dictionary, "downloaded"));
  const std::optional<int64_t> left = IntegerValue(Item(*dictionary, "left"));
  if (!infoHash || !ip || !peerId || !port || !uploaded || !downloaded || !left) {
    return std::nullopt;
  }

  AnnounceRecord record;
  record.ip = ip->ToString();
  if (record.ip.size() > 15) return std::nullopt;
  record.info_hash = infoHash->ToString();
  record.peer_id = peerId->ToString();
  // The only optional key: without it the record keeps its default event.
  if (const CAtom* event = Item(*dictionary, "event")) record.event = event->ToString();
  // Keeps the low 32 bits, so 4294967297 becomes 1 and -1 stays -1.
  record.port = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*port)));
  record.uploaded = *uploaded;
  record.downloaded = *downloaded;
  record.left = *left;
  return record;
}

std::string EncodeLinkInfo(std::string_view nonce) {
  CAtomDicti info;
  info.SetItem("nonce", std::make_unique<CAtomString>(std::string(nonce)));
  return Encode(&info);
}

std::string LinkPasswordProof(std::string_view password, const std::optional<std::string>& nonce) {
  std::string text(password);
  // A nonce that is present but empty still adds the colon, so its digest input differs from that
  // of no nonce.
  if (nonce) {
    text += ':';
    text += *nonce;
  }
  return MD5Digest(text);
}

// Gives 32 lowercase hex digits, high half of each byte first: 0xA7 becomes "a7". Returns nullopt
// when neither random source delivers, so callers must check.
std::optional<std::string> MakeLinkNonce() {
  unsigned char bytes[16];
  if (!ReadRandom(bytes, sizeof bytes)) {
    LogMessage("link error - unable to read the system's random source (error %d)\n", errno);
    return std::nullopt;
  }
  std::string nonce;
  for (unsigned char byte : bytes) {
    nonce += HexDigit(byte >> 4);
    nonce += HexDigit(byte);
  }
  return nonce;
}
