/*
 * Checks how bencode atoms report their size and text, and how lists and dictionaries store,
 * replace, copy, remove and shuffle what they own. Many checks compare the encoded text, because
 * one string shows content, order and nesting together. Where identity matters, the tests keep raw
 * pointers to atoms that a container owns. Each test builds its own atoms, so none depends on
 * another having run.
 */
#include "bencode/atom.h"

#include <gtest/gtest.h>

#include "bencode/bencode.h"

namespace {

TEST(Atom, EncodedLengthMatchesTheEncoding) {
  auto dicti = std::make_unique<CAtomDicti>();
  dicti->SetItem("a", std::make_unique<CAtomInt>(1));
  auto list = std::make_unique<CAtomList>();
  list->AddItem(std::make_unique<CAtomString>(std::string(10, 'x')));
  list->AddItem(std::make_unique<CAtomLong>(-7));

  struct Case {
    const CAtom* atom;
    int64_t length;
  };
  const CAtomInt zero(0), minusFive(-5), intMin(INT32_MIN);
  const CAtomLong big(int64_t{1} << 40), longMin(INT64_MIN);
  const CAtomString empty, ten(std::string(10, 'x'));
  const CAtomList emptyList;
  const CAtomDicti emptyDicti;
  // The lengths can be counted by hand: INT32_MIN has 11 characters plus "i" and "e", which makes
  // 13; ten bytes take "10:" in front, also 13; the list is 13 + 4 for "i-7e" + 2 = 19.
  const Case kCases[] = {
      {&zero, 3},       {&minusFive, 4},  {&intMin, 13},    {&big, 15},
      {&longMin, 22},   {&empty, 2},      {&ten, 13},       {&emptyList, 2},
      {&emptyDicti, 2}, {dicti.get(), 8}, {list.get(), 19},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Encode(c.atom));
    EXPECT_EQ(c.atom->EncodedLength(), c.length);
    // The real encoding is held against the same number, so the computed length and the encoder
    // can't drift apart together.
    EXPECT_EQ(static_cast<int64_t>(Encode(c.atom).size()), c.length);
  }
}

TEST(Atom, NumbersAsText) {
  EXPECT_EQ(CAtomInt(-1).ToString(), "-1");
  EXPECT_EQ(CAtomInt(-1).Length(), 2);
  // 4294967296 is 2 to the power of 32, the first value that no longer fits in 32 bits.
  EXPECT_EQ(CAtomLong(4294967296).ToString(), "4294967296");
  // The explicit size keeps the zero byte in the string; it must count as a byte and not end the
  // text.
  EXPECT_EQ(CAtomString(std::string("a\0b", 3)).Length(), 3);
  EXPECT_EQ(CAtomList().ToString(), "");
}

TEST(Atom, SetItemTwiceKeepsOneEntryWithTheSecondValue) {
  CAtomDicti dicti;
  dicti.SetItem("k", std::make_unique<CAtomInt>(1));
  CAtom* second = dicti.SetItem("k", std::make_unique<CAtomString>("two"));
  EXPECT_EQ(dicti.GetValuePtr().size(), 1u);
  EXPECT_EQ(dicti.GetItem("k"), second);
  EXPECT_EQ(dicti.GetItemAs<CAtomInt>("k"), nullptr);  // a wrong type reads as missing
  ASSERT_NE(dicti.GetItemAs<CAtomString>("k"), nullptr);
  EXPECT_EQ(dicti.GetItemAs<CAtomString>("k")->GetValue(), "two");
  CAtomLong fallback(5);
  // For an absent key the caller gets back its own fallback pointer, here an atom on the stack.
  EXPECT_EQ(dicti.GetItem("absent", &fallback), &fallback);
  dicti.DelItem("absent");
  dicti.DelItem("k");
  EXPECT_TRUE(dicti.IsEmpty());
}

TEST(Atom, DeepCopyIsIndependent) {
  CAtomList outer;
  auto inner = std::make_unique<CAtomList>();
  auto leaf = std::make_unique<CAtomDicti>();
  leaf->SetItem("x", std::make_unique<CAtomString>("y"));
  inner->AddItem(std::move(leaf));
  outer.AddItem(std::move(inner));
  const std::string before = Encode(&outer);

  CAtomList copy(outer);
  // The innermost dictionary is emptied before the outer list, so a copy sharing any level with
  // the original would encode differently.
  outer.GetValuePtr()[0]->As<CAtomList>()->GetValuePtr()[0]->As<CAtomDicti>()->Clear();
  outer.Clear();
  EXPECT_EQ(Encode(&copy), before);
}

TEST(Atom, CopySkipsInvalidElementsWithAMessage) {
  CAtomList list;
  list.AddItem(nullptr);
  list.AddItem(std::make_unique<CAtomInt>(3));
  // The message goes to standard output, so it is captured; the search starts at "]" because other
  // text may stand before it.
  testing::internal::CaptureStdout();
  CAtomList copy(list);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("] error copying list - found invalid atom, ignoring\n"),
            std::string::npos);
  EXPECT_EQ(Encode(&copy), "li3ee");

  CAtomDicti dicti;
  dicti.SetItem("a", nullptr);
  testing::internal::CaptureStdout();
  CAtomDicti dictiCopy(dicti);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "] error copying dictionary - found invalid atom, ignoring\n"),
            std::string::npos);
  EXPECT_TRUE(dictiCopy.IsEmpty());
}

TEST(Atom, DelItemRemovesThatVeryElement) {
  CAtomList list;
  list.AddItem(std::make_unique<CAtomInt>(1));
  // Added through the vector itself to get hold of the pointer. It stays valid when the vector
  // grows, since only the unique_ptr moves and not the atom.
  CAtomInt* second =
      static_cast<CAtomInt*>(list.GetValuePtr().emplace_back(std::make_unique<CAtomInt>(1)).get());
  list.AddItem(std::make_unique<CAtomInt>(2));
  const CAtomInt stranger(1);
  // An equal value outside the list must remove nothing: elements are matched by address.
  list.DelItem(&stranger);
  EXPECT_EQ(list.GetValuePtr().size(), 3u);
  list.DelItem(second);
  ASSERT_EQ(list.GetValue().size(), 2u);
  EXPECT_NE(list.GetValue()[1], second);
  EXPECT_EQ(Encode(&list), "li1ei2ee");
}

TEST(Atom, RandomizeIsAPermutation) {
  // Empty and one-element lists are the edge cases, where a shuffle has nothing to swap.
  CAtomList one;
  one.Randomize();
  EXPECT_TRUE(one.IsEmpty());
  one.AddItem(std::make_unique<CAtomInt>(7));
  one.Randomize();
  EXPECT_EQ(Encode(&one), "li7ee");

  CAtomList many;
  for (int i = 0; i < 50; ++i) many.AddItem(std::make_unique<CAtomInt>(i));
  const std::string before = Encode(&many);
  many.Randomize();
  EXPECT_NE(Encode(&many), before);  // 1 in 50! that a shuffle leaves the order
  std::vector<int> seen;
  for (CAtom* item : many.GetValue()) seen.push_back(item->As<CAtomInt>()->GetValue());
  // Sorted, the values must be 0 to 49 again, which shows that none was lost or doubled.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
