#include "bencode/bencode.h"

#include <climits>
#include <utility>

#include "util/file.h"
#include "util/log.h"
#include "util/number.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t DecimalDigits(uint64_t value) {
  int64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// A decoded atom and its canonical encoded length, which is where the next element starts.
// Carrying the length up avoids walking every subtree again at each level.
struct Decoded {
  std::unique_ptr<CAtom> atom;
  int64_t length = 0;
};

// Per-call memory that keeps decoding linear in the input. Positions only move forward during
// one decode, so each cache is refreshed by scanning fresh bytes only.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : m_data(data) {}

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

  // End of the run of digits that contains pos (npos when the run reaches the end of the data).
  std::size_t DigitRunEnd(std::size_t pos) {
    if (pos < m_runStart || pos >= m_runEnd) {
      std::size_t end = pos;
      while (end < m_data.size() && IsDigit(m_data[end])) ++end;
      m_runStart = pos;
      m_runEnd = end;
    }
    return m_runEnd == m_data.size() ? std::string_view::npos : m_runEnd;
  }

  // The digits from pos to end read like atoi. Leading zeros are skipped through a cached
  // pointer so a long run of zeros is scanned once, however often it is entered.
  int32_t DigitsValue(std::size_t pos, std::size_t end) {
    if (m_nonZero < pos || m_nonZeroEnd != end) {
      m_nonZero = pos;
      m_nonZeroEnd = end;
      while (m_nonZero < end && m_data[m_nonZero] == '0') ++m_nonZero;
    }
    // More than ten significant digits is past any 32-bit length: saturate without reading them.
    if (end - m_nonZero > 10) return INT32_MAX;
    return AtoI(m_data.substr(m_nonZero, end - m_nonZero));
  }

  std::string_view m_data;
  bool m_lastESearched = false;
  std::size_t m_lastE = std::string_view::npos;
  std::size_t m_runStart = 0;
  std::size_t m_runEnd = 0;
  std::size_t m_nonZero = 0;
  std::size_t m_nonZeroEnd = std::string_view::npos;
};

Decoded Decoder::Element(std::size_t pos, int depth) {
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
  // Parsing stops at the first non-digit, which is never past that "e".
  const int64_t value = StringToInt64(m_data.substr(pos + 1));
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
  const int64_t length = DecimalDigits(magnitude) + (value < 0 ? 1 : 0) + 2;
  return {std::make_unique<CAtomLong>(value), length};
}

Decoded Decoder::String(std::size_t pos) {
  const std::size_t separator = DigitRunEnd(pos);
  if (separator == std::string_view::npos) {
    LogMessage("error decoding string - couldn't find \":\", halting decode\n");
    return {};
  }
  // Whatever non-digit ends the length is taken as the ":".
  const int32_t declared = DigitsValue(pos, separator);
  const std::size_t available = m_data.size() - separator - 1;
  const std::size_t n =
      declared > 0 ? std::min<std::size_t>(static_cast<std::size_t>(declared), available) : 0;
  auto atom = std::make_unique<CAtomString>(std::string(m_data.substr(separator + 1, n)));
  const int64_t length = static_cast<int64_t>(n) + DecimalDigits(n) + 1;
  return {std::move(atom), length};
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
    at += static_cast<std::size_t>(item.length);
    length += item.length;
    list->AddItem(std::move(item.atom));
  }
  return {std::move(list), length};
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
    at += static_cast<std::size_t>(key.length);
    if (at >= m_data.size()) break;  // a key at the very end without a value is dropped
    Decoded value = Element(at, depth);
    if (!value.atom) {
      LogMessage("error decoding dictionary - error decoding value, discarding dictionary\n");
      return {};
    }
    at += static_cast<std::size_t>(value.length);
    // A repeated key replaces the earlier value; the length counts what the dictionary holds.
    if (const CAtom* old = dicti->GetItem(keyString->GetValue())) {
      length -= key.length + old->EncodedLength();
    }
    length += key.length + value.length;
    dicti->SetItem(keyString->GetValue(), std::move(value.atom));
  }
  return {std::move(dicti), length};
}

void EncodeStringTo(std::string_view bytes, std::string& out) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

}  // namespace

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
      EncodeStringTo(static_cast<const CAtomString&>(atom).GetValue(), out);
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
        EncodeStringTo(key, out);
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
  if (!FileExists(name)) {
    LogMessage("warning - unable to open %s for reading\n", name.c_str());
    return nullptr;
  }
  return Decode(FileRead(name), 0);
}

std::string FailureBody(std::string_view message) {
  std::string body = "d14:failure reason";
  EncodeStringTo(message, body);
  body += 'e';
  return body;
}
