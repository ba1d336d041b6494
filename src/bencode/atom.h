// The value model of every structured thing the tracker handles: torrent files, state files,
// tracker answers, link messages, upload forms. Five concrete classes mirror bencode's four types
// (two integer widths). Atoms live on the heap and are handled through CAtom pointers; a
// container owns its children through std::unique_ptr and hands out borrowed raw pointers.
// Code that reads a table tests each atom's dynamic type (As<T>) and treats a wrong type like a
// missing entry. Atoms have no locks: each tree belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class AtomKind : uint8_t { kInt, kLong, kString, kList, kDicti };

class CAtom {
 public:
  virtual ~CAtom() = default;
  CAtom(const CAtom&) = delete;
  CAtom& operator=(const CAtom&) = delete;

  AtomKind Kind() const { return m_kind; }
  bool IsLong() const { return m_kind == AtomKind::kLong; }
  bool IsList() const { return m_kind == AtomKind::kList; }
  bool IsDicti() const { return m_kind == AtomKind::kDicti; }

  // Exact length of the bencoded form, computed without encoding.
  virtual int64_t EncodedLength() const = 0;
  // Length of ToString for numbers and strings; 0 for containers.
  virtual int64_t Length() const = 0;
  // Decimal text for numbers, the bytes for strings, empty for containers.
  virtual std::string ToString() const = 0;
  // Deep copy.
  virtual std::unique_ptr<CAtom> Clone() const = 0;

  // The atom as T when it is one, else null: the dynamic type test of every table read.
  template <typename T>
  T* As() {
    return m_kind == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <typename T>
  const T* As() const {
    return m_kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit CAtom(AtomKind kind) : m_kind(kind) {}

 private:
  const AtomKind m_kind;
};

// Convenience for nullable pointers: AtomAs<CAtomDicti>(dict.GetItem("peers")).
template <typename T>
T* AtomAs(CAtom* atom) {
  return atom ? atom->As<T>() : nullptr;
}
template <typename T>
const T* AtomAs(const CAtom* atom) {
  return atom ? atom->As<T>() : nullptr;
}

// 32-bit integer; made by the program, never by the decoder.
class CAtomInt final : public CAtom {
 public:
  static constexpr AtomKind kKind = AtomKind::kInt;
  CAtomInt() : CAtomInt(0) {}
  explicit CAtomInt(int32_t value) : CAtom(kKind), m_value(value) {}
  CAtomInt(const CAtomInt& other) : CAtomInt(other.m_value) {}

  int32_t GetValue() const { return m_value; }
  void SetValue(int32_t value) { m_value = value; }

  int64_t EncodedLength() const override;
  int64_t Length() const override;
  std::string ToString() const override;
  std::unique_ptr<CAtom> Clone() const override;

 private:
  int32_t m_value;
};

// 64-bit integer; every decoded integer is one.
class CAtomLong final : public CAtom {
 public:
  static constexpr AtomKind kKind = AtomKind::kLong;
  CAtomLong() : CAtomLong(0) {}
  explicit CAtomLong(int64_t value) : CAtom(kKind), m_value(value) {}
  CAtomLong(const CAtomLong& other) : CAtomLong(other.m_value) {}

  int64_t GetValue() const { return m_value; }
  void SetValue(int64_t value) { m_value = value; }

  int64_t EncodedLength() const override;
  int64_t Length() const override;
  std::string ToString() const override;
  std::unique_ptr<CAtom> Clone() const override;

 private:
  int64_t m_value;
};

// Byte string; may hold zero bytes.
class CAtomString final : public CAtom {
 public:
  static constexpr AtomKind kKind = AtomKind::kString;
  CAtomString() : CAtom(kKind) {}
  explicit CAtomString(std::string value) : CAtom(kKind), m_value(std::move(value)) {}
  CAtomString(const CAtomString& other) : CAtomString(other.m_value) {}

  const std::string& GetValue() const { return m_value; }
  void SetValue(std::string value) { m_value = std::move(value); }

  int64_t EncodedLength() const override;
  int64_t Length() const override;
  std::string ToString() const override;
  std::unique_ptr<CAtom> Clone() const override;

 private:
  std::string m_value;
};

class CAtomList final : public CAtom {
 public:
  static constexpr AtomKind kKind = AtomKind::kList;
  using Items = std::vector<std::unique_ptr<CAtom>>;

  CAtomList() : CAtom(kKind) {}
  explicit CAtomList(Items items);
  // Deep copy; a null element is skipped with "error copying list - found invalid atom, ignoring".
  CAtomList(const CAtomList& other);

  // Direct access to the held sequence (reorder, filter, or erase in place).
  Items& GetValuePtr() { return m_items; }
  const Items& GetValuePtr() const { return m_items; }
  // Borrowed copies of the element pointers.
  std::vector<CAtom*> GetValue() const;
  void SetValue(Items items) { m_items = std::move(items); }

  void AddItem(std::unique_ptr<CAtom> item);
  // Deletes the first element that is this very object; nothing if it is not an element.
  void DelItem(const CAtom* item);

  bool IsEmpty() const { return m_items.empty(); }
  void Clear() { m_items.clear(); }
  // Uniform in-place shuffle from the process's seeded pseudo-random generator.
  void Randomize();

  int64_t EncodedLength() const override;
  int64_t Length() const override { return 0; }
  std::string ToString() const override { return {}; }
  std::unique_ptr<CAtom> Clone() const override;

 private:
  Items m_items;
};

class CAtomDicti final : public CAtom {
 public:
  static constexpr AtomKind kKind = AtomKind::kDicti;
  // std::string compares as unsigned bytes: the key order bencode requires.
  using Items = std::map<std::string, std::unique_ptr<CAtom>, std::less<>>;

  CAtomDicti() : CAtom(kKind) {}
  // Deep copy; a null value is skipped with "error copying dictionary - found invalid atom,
  // ignoring".
  CAtomDicti(const CAtomDicti& other);

  // The mutable form counts as a change (see Generation): whoever asks for it may reorder,
  // replace or erase entries. Readers holding a non-const pointer should read through
  // std::as_const.
  Items& GetValuePtr() {
    Touch();
    return m_items;
  }
  const Items& GetValuePtr() const { return m_items; }

  // Changes whenever this dictionary's own entries may have changed (an entry set or deleted,
  // the entries cleared, the mutable entries handed out) and is never repeated, not even by
  // another dictionary: a typed index kept beside a table compares it to tell that the table is
  // still the one it mirrors. Changes inside a child atom do not count here.
  uint64_t Generation() const { return m_generation; }

  // Borrowed; null (or the given default) when absent.
  CAtom* GetItem(std::string_view key) const;
  CAtom* GetItem(std::string_view key, CAtom* fallback) const;
  // Typed lookup: null when absent or of another class.
  template <typename T>
  T* GetItemAs(std::string_view key) const {
    return AtomAs<T>(GetItem(key));
  }
  // Stores the atom under the key, deleting an old value; returns the stored atom (borrowed).
  CAtom* SetItem(std::string_view key, std::unique_ptr<CAtom> value);
  void DelItem(std::string_view key);

  bool IsEmpty() const { return m_items.empty(); }
  void Clear() {
    Touch();
    m_items.clear();
  }

  int64_t EncodedLength() const override;
  int64_t Length() const override { return 0; }
  std::string ToString() const override { return {}; }
  std::unique_ptr<CAtom> Clone() const override;

 private:
  static uint64_t NextGeneration();
  void Touch() { m_generation = NextGeneration(); }

  Items m_items;
  uint64_t m_generation = NextGeneration();
};
