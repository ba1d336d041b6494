#include "bencode/bencode.h"

#include <climits>
#include <optional>
#include <utility>

#include "util/file.h"
#include "util/log.h"
#include "util/number.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int64_t DecimalDigits(uint64_t value) {
  int64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// A decoded atom and its canonical encoded length, which is where the next element starts.
// Carrying the length up avoids walking every subtree again at each level. end is where the
// element's bytes really end; it is kept only by a complete decode, where the two can differ
// only by the keys a dictionary repeats, and those fail.
struct Decoded {
  std::unique_ptr<CAtom> atom;
  int64_t length = 0;
  std::size_t end = 0;
};

// Work allowed for one decode, per input byte plus a little. Canonical input needs under two
// units a byte: one per element, one per byte scanned or copied. Non-canonical input can make a
// container resume inside bytes an earlier element already walked (a repeated dictionary key
// drops a value but not the walk through it); nested, that doubles the walk at every level, so a
// few hundred hostile bytes would keep the main thread busy for years without this cap.
constexpr uint64_t kWorkPerByte = 8;
constexpr uint64_t kWorkSlack = 4096;

// Per-call memory that keeps decoding linear in the input. Positions usually move forward, but a
// container can resume inside what an earlier element walked, so every cache is checked against
// the exact range it describes, and the work budget bounds whatever is walked again.
class Decoder {
 public:
  // complete: every container must be closed and every integer, length and string written
  // exactly as the encoder writes it, so that the bytes walked are the bytes decoded.
  explicit Decoder(std::string_view data, bool complete = false)
      : m_data(data), m_complete(complete), m_budget(kWorkPerByte * data.size() + kWorkSlack) {}

  Decoded Element(std::size_t pos, int depth);
  Decoded Int(std::size_t pos);
  Decoded String(std::size_t pos);
  Decoded List(std::size_t pos, int depth);
  Decoded Dicti(std::size_t pos, int depth);

 private:
  // Whether an "e" exists at or after pos. The integer's value never depends on where that "e"
  // is (the number ends at the first non-digit), so one search for the last "e" answers all.
  bool HasEAtOrAfter(std::size_t pos) {
    if (!m_lastESearched) {
      m_lastE = m_data.rfind('e');
      m_lastESearched = true;
    }
    return m_lastE != std::string_view::npos && m_lastE >= pos;
  }

  // First non-digit at or after pos, or the end of the data. [m_runStart, m_runEnd) is a run of
  // digits ending at m_runEnd; a scan that reaches its start jumps to its end, so a run is read
  // once however often, and from wherever, it is entered.
  std::size_t DigitRunEnd(std::size_t pos) {
    if (pos >= m_runStart && pos < m_runEnd) return m_runEnd;
    std::size_t end = pos;
    while (end < m_data.size() && IsDigit(m_data[end])) {
      if (end == m_runStart && m_runStart < m_runEnd) {
        end = m_runEnd;
        break;
      }
      ++end;
    }
    m_work += end - pos;
    m_runStart = pos;
    m_runEnd = end;
    return end;
  }

  // First byte in [pos, end) that is not "0", or end. Cached like the digit run: [m_zeroFrom,
  // m_nonZero) holds only zeros within the run that ends at m_zeroEnd.
  std::size_t FirstNonZero(std::size_t pos, std::size_t end) {
    if (end == m_zeroEnd && pos >= m_zeroFrom && pos <= m_nonZero) return m_nonZero;
    std::size_t at = pos;
    while (at < end && m_data[at] == '0') {
      if (end == m_zeroEnd && at == m_zeroFrom) {
        at = m_nonZero;
        break;
      }
      ++at;
    }
    m_work += at - pos;
    m_zeroFrom = pos;
    m_nonZero = at;
    m_zeroEnd = end;
    return at;
  }

  // The digits from pos to end read like atoi.
  int32_t DigitsValue(std::size_t pos, std::size_t end) {
    const std::size_t first = FirstNonZero(pos, end);
    // More than ten significant digits is past any 32-bit length: saturate without reading them.
    if (end - first > 10) return INT32_MAX;
    return AtoI(m_data.substr(first, end - first));
  }

  // Where the element ends in a complete decode: the container reached the end of the data
  // without its "e".
  Decoded Unclosed(const char* what) {
    LogMessage("error decoding %s - input ends before its \"e\", halting decode\n", what);
    return {};
  }

  std::string_view m_data;
  const bool m_complete;
  bool m_lastESearched = false;
  std::size_t m_lastE = std::string_view::npos;
  std::size_t m_runStart = 0;
  std::size_t m_runEnd = 0;
  std::size_t m_zeroFrom = 0;
  std::size_t m_nonZero = 0;
  std::size_t m_zeroEnd = std::string_view::npos;
  uint64_t m_work = 0;
  const uint64_t m_budget;
};

Decoded Decoder::Element(std::size_t pos, int depth) {
  if (++m_work > m_budget) {
    LogMessage("error decoding - input too complex, halting decode\n");
    return {};
  }
  if (pos >= m_data.size()) {
    LogMessage("error decoding - out of range\n");
    return {};
  }
  const char c = m_data[pos];
  if (c == 'i') return Int(pos);
  if (IsDigit(c)) return String(pos);
  if (c == 'l' || c == 'd') {
    if (depth >= kMaxDecodeDepth) {
      LogMessage("error decoding - nesting deeper than %d levels, halting decode\n",
                 kMaxDecodeDepth);
      return {};
    }
    return c == 'l' ? List(pos, depth + 1) : Dicti(pos, depth + 1);
  }
  LogMessage("error decoding - found unexpected character %u, halting decode\n",
             static_cast<unsigned>(static_cast<unsigned char>(c)));
  return {};
}

Decoded Decoder::Int(std::size_t pos) {
  if (!HasEAtOrAfter(pos)) {
    LogMessage("error decoding long - couldn't find \"e\", halting decode\n");
    return {};
  }
  // Parsing stops at the first non-digit, which is never past that "e". The charge covers every
  // byte the parse can read: white space, signs and digits.
  std::size_t scanned = pos + 1;
  while (scanned < m_data.size() && (IsDigit(m_data[scanned]) || IsCSpace(m_data[scanned]) ||
                                     m_data[scanned] == '+' || m_data[scanned] == '-')) {
    ++scanned;
  }
  m_work += scanned - pos;
  const int64_t value = StringToInt64(m_data.substr(pos + 1));
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
  const int64_t length = DecimalDigits(magnitude) + (value < 0 ? 1 : 0) + 2;
  const std::size_t end = pos + static_cast<std::size_t>(length);
  if (m_complete && (end > m_data.size() || m_data[end - 1] != 'e' ||
                     m_data.substr(pos + 1, end - pos - 2) != std::to_string(value))) {
    LogMessage("error decoding long - not written as \"i%lld\", halting decode\n",
               static_cast<long long>(value));
    return {};
  }
  return {std::make_unique<CAtomLong>(value), length, end};
}

Decoded Decoder::String(std::size_t pos) {
  const std::size_t separator = DigitRunEnd(pos);
  if (separator >= m_data.size()) {
    LogMessage("error decoding string - couldn't find \":\", halting decode\n");
    return {};
  }
  // Whatever non-digit ends the length is taken as the ":".
  const int32_t declared = DigitsValue(pos, separator);
  const std::size_t available = m_data.size() - separator - 1;
  const std::size_t n =
      declared > 0 ? std::min<std::size_t>(static_cast<std::size_t>(declared), available) : 0;
  if (m_complete) {
    if (static_cast<std::size_t>(declared) > available) {
      LogMessage("error decoding string - input ends before its %d bytes, halting decode\n",
                 declared);
      return {};
    }
    // Leading zeros would make the canonical length, by which positions advance, differ.
    if (m_data[separator] != ':' || separator - pos != static_cast<std::size_t>(DecimalDigits(n))) {
      LogMessage("error decoding string - malformed length, halting decode\n");
      return {};
    }
  }
  m_work += n;
  auto atom = std::make_unique<CAtomString>(std::string(m_data.substr(separator + 1, n)));
  const int64_t length = static_cast<int64_t>(n) + DecimalDigits(n) + 1;
  return {std::move(atom), length, separator + 1 + n};
}

Decoded Decoder::List(std::size_t pos, int depth) {
  auto list = std::make_unique<CAtomList>();
  int64_t length = 2;
  std::size_t at = pos + 1;
  while (at < m_data.size()) {
    if (m_data[at] == 'e') break;
    Decoded item = Element(at, depth);
    if (!item.atom) {
      LogMessage("error decoding list - error decoding list item, discarding list\n");
      return {};
    }
    at = m_complete ? item.end : at + static_cast<std::size_t>(item.length);
    length += item.length;
    list->AddItem(std::move(item.atom));
  }
  if (m_complete && at >= m_data.size()) return Unclosed("list");
  return {std::move(list), length, at + 1};
}

Decoded Decoder::Dicti(std::size_t pos, int depth) {
  auto dicti = std::make_unique<CAtomDicti>();
  int64_t length = 2;
  std::size_t at = pos + 1;
  while (at < m_data.size()) {
    if (m_data[at] == 'e') break;
    Decoded key = Element(at, depth);
    const CAtomString* keyString = key.atom ? key.atom->As<CAtomString>() : nullptr;
    if (!keyString) {
      LogMessage("error decoding dictionary - error decoding key, discarding dictionary\n");
      return {};
    }
    at = m_complete ? key.end : at + static_cast<std::size_t>(key.length);
    if (at >= m_data.size()) break;  // a key at the very end without a value is dropped
    Decoded value = Element(at, depth);
    if (!value.atom) {
      LogMessage("error decoding dictionary - error decoding value, discarding dictionary\n");
      return {};
    }
    at = m_complete ? value.end : at + static_cast<std::size_t>(value.length);
    // A repeated key replaces the earlier value; the length counts what the dictionary holds.
    if (const CAtom* old = dicti->GetItem(keyString->GetValue())) {
      if (m_complete) {
        // The encoder never repeats a key: one value would be lost without a word.
        LogMessage("error decoding dictionary - repeated key, discarding dictionary\n");
        return {};
      }
      length -= key.length + old->EncodedLength();
    }
    length += key.length + value.length;
    dicti->SetItem(keyString->GetValue(), std::move(value.atom));
  }
  if (m_complete && at >= m_data.size()) return Unclosed("dictionary");
  return {std::move(dicti), length, at + 1};
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void AppendInteger(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

void EncodeTo(const CAtom& atom, std::string& out) {
  switch (atom.Kind()) {
    case AtomKind::kInt:
      out += 'i';
      out += std::to_string(static_cast<const CAtomInt&>(atom).GetValue());
      out += 'e';
      break;
    case AtomKind::kLong:
      out += 'i';
      out += std::to_string(static_cast<const CAtomLong&>(atom).GetValue());
      out += 'e';
      break;
    case AtomKind::kString:
      AppendString(out, static_cast<const CAtomString&>(atom).GetValue());
      break;
    case AtomKind::kList:
      out += 'l';
      for (const auto& item : static_cast<const CAtomList&>(atom).GetValuePtr()) {
        if (item) EncodeTo(*item, out);
      }
      out += 'e';
      break;
    case AtomKind::kDicti:
      out += 'd';
      for (const auto& [key, value] : static_cast<const CAtomDicti&>(atom).GetValuePtr()) {
        if (!value) continue;
        AppendString(out, key);
        EncodeTo(*value, out);
      }
      out += 'e';
      break;
  }
}

std::string Encode(const CAtom* atom) {
  std::string out;
  if (atom) {
    out.reserve(static_cast<std::size_t>(atom->EncodedLength()));
    EncodeTo(*atom, out);
  }
  return out;
}

std::string EncodeInt(const CAtomInt& atom) { return Encode(&atom); }
std::string EncodeLong(const CAtomLong& atom) { return Encode(&atom); }
std::string EncodeString(const CAtomString& atom) { return Encode(&atom); }
std::string EncodeList(const CAtomList& atom) { return Encode(&atom); }
std::string EncodeDicti(const CAtomDicti& atom) { return Encode(&atom); }

std::unique_ptr<CAtom> Decode(std::string_view data, std::size_t pos) {
  return Decoder(data).Element(pos, 0).atom;
}

std::unique_ptr<CAtom> DecodeComplete(std::string_view data) {
  Decoded decoded = Decoder(data, true).Element(0, 0);
  if (!decoded.atom) return nullptr;
  if (decoded.end != data.size()) {
    LogMessage("error decoding - %zu bytes after the end, halting decode\n",
               data.size() - decoded.end);
    return nullptr;
  }
  return std::move(decoded.atom);
}

std::unique_ptr<CAtom> DecodeInt(std::string_view data, std::size_t pos) {
  if (pos >= data.size()) return nullptr;
  return Decoder(data).Int(pos).atom;
}

std::unique_ptr<CAtom> DecodeString(std::string_view data, std::size_t pos) {
  if (pos >= data.size()) return nullptr;
  return Decoder(data).String(pos).atom;
}

std::unique_ptr<CAtom> DecodeList(std::string_view data, std::size_t pos) {
  if (pos >= data.size()) return nullptr;
  return Decoder(data).List(pos, 1).atom;
}

std::unique_ptr<CAtom> DecodeDicti(std::string_view data, std::size_t pos) {
  if (pos >= data.size()) return nullptr;
  return Decoder(data).Dicti(pos, 1).atom;
}

std::unique_ptr<CAtom> DecodeFile(const std::string& name) {
  const std::optional<RegularFile> file = ReadRegularFile(name);
  if (!file) {
    LogMessage("warning - unable to open %s for reading\n", name.c_str());
    return nullptr;
  }
  return Decode(file->bytes, 0);
}

std::string FailureBody(std::string_view message) {
  std::string body = "d14:failure reason";
  AppendString(body, message);
  body += 'e';
  return body;
}
