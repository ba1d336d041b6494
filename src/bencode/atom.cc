/*
 * Sizes, copies and edits atom trees. A container finds its encoded length by asking its children
 * in turn, so a call on the root walks the whole tree. These lengths must match byte for byte what
 * EncodeTo writes, null children left out, because Encode reserves its buffer by them and the
 * decoder corrects its position by them after a repeated key. Dictionary edits made here also take
 * a new generation number, which tells holders of an index that it is stale.
 */
#include "bencode/atom.h"

#include <atomic>
#include <utility>

#include "util/globals.h"
#include "util/log.h"

namespace {

int64_t DecimalDigits(int64_t value) {
  // Counts in the unsigned magnitude so that the most negative value has no overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The minus sign counts as one: -10 starts at 2, its magnitude 10 is divided once, and the
  // result is 3.
  int64_t digits = value < 0 ? 2 : 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits;
}

// A string of n bytes encodes as "<n>:" and the bytes.
int64_t StringEncodedLength(std::size_t n) {
  // Ten bytes take 10 + 2 digits + 1 colon = 13.
  return static_cast<int64_t>(n) + DecimalDigits(static_cast<int64_t>(n)) + 1;
}

}  // namespace

// The 2 is for the "i" and "e" around the digits, so 42 takes 4 bytes.
int64_t CAtomInt::EncodedLength() const { return DecimalDigits(m_value) + 2; }
int64_t CAtomInt::Length() const { return DecimalDigits(m_value); }
std::string CAtomInt::ToString() const { return std::to_string(m_value); }
std::unique_ptr<CAtom> CAtomInt::Clone() const { return std::make_unique<CAtomInt>(*this); }

int64_t CAtomLong::EncodedLength() const { return DecimalDigits(m_value) + 2; }
int64_t CAtomLong::Length() const { return DecimalDigits(m_value); }
std::string CAtomLong::ToString() const { return std::to_string(m_value); }
std::unique_ptr<CAtom> CAtomLong::Clone() const { return std::make_unique<CAtomLong>(*this); }

int64_t CAtomString::EncodedLength() const { return StringEncodedLength(m_value.size()); }
int64_t CAtomString::Length() const { return static_cast<int64_t>(m_value.size()); }
std::string CAtomString::ToString() const { return m_value; }
std::unique_ptr<CAtom> CAtomString::Clone() const { return std::make_unique<CAtomString>(*this); }

CAtomList::CAtomList(Items items) : CAtom(kKind), m_items(std::move(items)) {}

CAtomList::CAtomList(const CAtomList& other) : CAtom(kKind) {
  m_items.reserve(other.m_items.size());
  for (const auto& item : other.m_items) {
    if (!item) {
      LogMessage("error copying list - found invalid atom, ignoring\n");
      continue;
    }
    m_items.push_back(item->Clone());
  }
}

std::vector<CAtom*> CAtomList::GetValue() const {
  std::vector<CAtom*> items;
  items.reserve(m_items.size());
  for (const auto& item : m_items) items.push_back(item.get());
  return items;
}

void CAtomList::AddItem(std::unique_ptr<CAtom> item) { m_items.push_back(std::move(item)); }

// Compares addresses, not contents. The erase destroys the atom, so the caller's pointer dangles
// afterwards.
void CAtomList::DelItem(const CAtom* item) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (it->get() == item) {
      m_items.erase(it);
      return;
    }
  }
}

void CAtomList::Randomize() {
  // For each position from the second on, swap with one drawn from the positions up to it.
  for (std::size_t k = 1; k < m_items.size(); ++k) {
    // The range includes k itself, so an element may stay in place; without that the shuffle would
    // not be uniform.
    std::uniform_int_distribution<std::size_t> pick(0, k);
    std::swap(m_items[k], m_items[pick(gRandom)]);
  }
}

int64_t CAtomList::EncodedLength() const {
  int64_t length = 2;
  for (const auto& item : m_items) {
    if (item) length += item->EncodedLength();
  }
  return length;
}

std::unique_ptr<CAtom> CAtomList::Clone() const { return std::make_unique<CAtomList>(*this); }

// The generation is not copied: its default initializer draws a new one, so an index of the source
// never matches the copy.
CAtomDicti::CAtomDicti(const CAtomDicti& other) : CAtom(kKind) {
  for (const auto& [key, value] : other.m_items) {
    if (!value) {
      LogMessage("error copying dictionary - found invalid atom, ignoring\n");
      continue;
    }
    // The source is walked in key order, so each entry belongs at the end and the hint spares a
    // search.
    m_items.emplace_hint(m_items.end(), key, value->Clone());
  }
}

uint64_t CAtomDicti::NextGeneration() {
  // Shared by every thread that builds atoms (link messages, upload forms); relaxed is enough,
  // only uniqueness matters.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

CAtom* CAtomDicti::GetItem(std::string_view key) const {
  const auto it = m_items.find(key);
  return it == m_items.end() ? nullptr : it->second.get();
}

// A key stored with a null value also gives the fallback.
CAtom* CAtomDicti::GetItem(std::string_view key, CAtom* fallback) const {
  CAtom* item = GetItem(key);
  return item ? item : fallback;
}

CAtom* CAtomDicti::SetItem(std::string_view key, std::unique_ptr<CAtom> value) {
  Touch();
  // Taken before the move, which leaves value null.
  CAtom* stored = value.get();
  const auto it = m_items.find(key);
  if (it != m_items.end()) {
    it->second = std::move(value);
  } else {
    m_items.emplace(std::string(key), std::move(value));
  }
  return stored;
}

void CAtomDicti::DelItem(std::string_view key) {
  const auto it = m_items.find(key);
  if (it != m_items.end()) {
    // Deleting an absent key keeps the generation, so an index stays valid.
    Touch();
    m_items.erase(it);
  }
}

int64_t CAtomDicti::EncodedLength() const {
  int64_t length = 2;
  for (const auto& [key, value] : m_items) {
    if (!value) continue;
    length += StringEncodedLength(key.size()) + value->EncodedLength();
  }
  return length;
}

std::unique_ptr<CAtom> CAtomDicti::Clone() const { return std::make_unique<CAtomDicti>(*this); }
