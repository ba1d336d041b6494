#include "bencode/bencode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

#include "util/number.h"

namespace {

// Decodes and returns the canonical re-encoding ("" for null) and what was logged.
struct Outcome {
  std::string encoded;
  std::string log;
};

Outcome DecodeLogged(std::string_view data, std::size_t pos = 0) {
  testing::internal::CaptureStdout();
  std::unique_ptr<CAtom> atom = Decode(data, pos);
  Outcome outcome{atom ? Encode(atom.get()) : "", testing::internal::GetCapturedStdout()};
  // Strip the time stamps: keep the messages only.
  std::string messages;
  std::size_t at = 0;
  while ((at = outcome.log.find("] ", at)) != std::string::npos) {
    const std::size_t end = outcome.log.find('\n', at);
    messages += outcome.log.substr(at + 2, end - at - 1);
    at = end;
  }
  outcome.log = messages;
  return outcome;
}

// The decoding rules written out the slow, obvious way: a forward search for every "e", every
// length re-read from its first digit, every advance by EncodedLength. The decoder's caches must
// give exactly its results and messages on inputs that make containers resume mid-element.
class LiteralDecoder {
 public:
  std::string log;

  std::unique_ptr<CAtom> Decode(std::string_view d, std::size_t pos, int depth = 0) {
    if (pos >= d.size()) return Fail("error decoding - out of range\n");
    const char c = d[pos];
    if (c == 'i') {
      const std::size_t e = d.find('e', pos);
      if (e == std::string_view::npos) {
        return Fail("error decoding long - couldn't find \"e\", halting decode\n");
      }
      return std::make_unique<CAtomLong>(StringToInt64(d.substr(pos + 1, e - pos - 1)));
    }
    if (c >= '0' && c <= '9') {
      std::size_t sep = pos;
      while (sep < d.size() && d[sep] >= '0' && d[sep] <= '9') ++sep;
      if (sep == d.size()) {
        return Fail("error decoding string - couldn't find \":\", halting decode\n");
      }
      const int32_t n = AtoI(d.substr(pos, sep - pos));
      return std::make_unique<CAtomString>(std::string(d.substr(sep + 1, n)));
    }
    if (c == 'l' || c == 'd') {
      if (depth == kMaxDecodeDepth) {
        return Fail("error decoding - nesting deeper than 512 levels, halting decode\n");
      }
      return c == 'l' ? List(d, pos, depth + 1) : Dicti(d, pos, depth + 1);
    }
    return Fail("error decoding - found unexpected character " +
                std::to_string(static_cast<unsigned char>(c)) + ", halting decode\n");
  }

 private:
  std::unique_ptr<CAtom> Fail(const std::string& message) {
    log += message;
    return nullptr;
  }

  std::unique_ptr<CAtom> List(std::string_view d, std::size_t pos, int depth) {
    auto list = std::make_unique<CAtomList>();
    for (std::size_t at = pos + 1; at < d.size() && d[at] != 'e';) {
      std::unique_ptr<CAtom> item = Decode(d, at, depth);
      if (!item) return Fail("error decoding list - error decoding list item, discarding list\n");
      at += item->EncodedLength();
      list->AddItem(std::move(item));
    }
    return list;
  }

  std::unique_ptr<CAtom> Dicti(std::string_view d, std::size_t pos, int depth) {
    auto dicti = std::make_unique<CAtomDicti>();
    for (std::size_t at = pos + 1; at < d.size() && d[at] != 'e';) {
      std::unique_ptr<CAtom> key = Decode(d, at, depth);
      if (!key || !key->As<CAtomString>()) {
        return Fail("error decoding dictionary - error decoding key, discarding dictionary\n");
      }
      at += key->EncodedLength();
      if (at >= d.size()) break;
      std::unique_ptr<CAtom> value = Decode(d, at, depth);
      if (!value) {
        return Fail("error decoding dictionary - error decoding value, discarding dictionary\n");
      }
      at += value->EncodedLength();
      dicti->SetItem(key->ToString(), std::move(value));
    }
    return dicti;
  }
};

// Small trees of mostly non-canonical pieces: repeated keys, lengths and integers with leading
// zeros, values ending in digits, missing "e"s.
std::string ShiftedInput(std::mt19937& rng, int depth = 0) {
  static const char* const kLeaves[] = {"0:",   "1:a",   "1:0",   "2:00", "3:x12", "3:x00",
                                        "i0e",  "i12e",  "i007e", "i-0e", "i 5e",  "ie",
                                        "01:a", "10:ab", "e",     "x",    "1"};
  switch (depth > 4 ? 0 : rng() % 4) {
    case 2: {
      std::string list = "l";
      for (unsigned i = rng() % 4; i > 0; --i) list += ShiftedInput(rng, depth + 1);
      return rng() % 8 ? list + "e" : list;
    }
    case 3: {
      std::string dicti = "d";
      for (unsigned i = rng() % 4; i > 0; --i) {
        dicti += rng() % 2 ? "1:a" : ShiftedInput(rng, depth + 1);
        dicti += ShiftedInput(rng, depth + 1);
      }
      return rng() % 8 ? dicti + "e" : dicti;
    }
    default:
      return kLeaves[rng() % std::size(kLeaves)];
  }
}

// The console lines without their time stamps.
std::string Messages(const std::string& console) {
  std::string messages;
  std::size_t at = 0;
  while ((at = console.find("] ", at)) != std::string::npos) {
    const std::size_t end = console.find('\n', at);
    messages += console.substr(at + 2, end - at - 1);
    at = end;
  }
  return messages;
}

TEST(Encode, CanonicalForms) {
  EXPECT_EQ(Encode(nullptr), "");
  CAtomInt minusOne(-1);
  EXPECT_EQ(EncodeInt(minusOne), "i-1e");
  CAtomLong big(4294967296);
  EXPECT_EQ(EncodeLong(big), "i4294967296e");
  CAtomString empty;
  EXPECT_EQ(EncodeString(empty), "0:");
  CAtomString binary(std::string("a\0:", 3));
  EXPECT_EQ(EncodeString(binary), std::string("3:a\0:", 5));
  EXPECT_EQ(EncodeList(CAtomList()), "le");
  CAtomDicti dicti;
  dicti.SetItem("b", std::make_unique<CAtomInt>(2));
  dicti.SetItem("a", std::make_unique<CAtomList>());
  dicti.SetItem("\xff", std::make_unique<CAtomInt>(3));  // unsigned byte order: 0xff last
  dicti.SetItem("aa", std::make_unique<CAtomInt>(4));    // a prefix before its extensions
  EXPECT_EQ(EncodeDicti(dicti), "d1:ale2:aai4e1:bi2e1:\xffi3ee");
  EXPECT_EQ(FailureBody("not authorized"), "d14:failure reason14:not authorizede");
}

TEST(Decode, TableOfCases) {
  const std::string kUnexpected = "error decoding - found unexpected character ";
  struct Case {
    std::string in;
    std::size_t pos;
    std::string out;  // canonical re-encoding; empty for a failure
    std::string log;  // every message, in order
  };
  const Case kCases[] = {
      {"i42e", 0, "i42e", ""},
      {"i-7e", 0, "i-7e", ""},
      {"ie", 0, "i0e", ""},
      {"i-e", 0, "i0e", ""},
      {"i99999999999999999999e", 0, "i9223372036854775807e", ""},
      {"i12", 0, "", "error decoding long - couldn't find \"e\", halting decode\n"},
      {"4:spam", 0, "4:spam", ""},
      {"4xspam", 0, "4:spam", ""},
      {"10:abc", 0, "3:abc", ""},
      {"99999999999:ab", 0, "2:ab", ""},
      {"12", 0, "", "error decoding string - couldn't find \":\", halting decode\n"},
      {"l4:spami3ee", 0, "l4:spami3ee", ""},
      {"l4:spam", 0, "l4:spame", ""},
      {"lxe", 0, "",
       kUnexpected + "120, halting decode\n" +
           "error decoding list - error decoding list item, discarding list\n"},
      {"d3:cow3:moo4:spam4:eggse", 0, "d3:cow3:moo4:spam4:eggse", ""},
      {"di1e3:abce", 0, "",
       "error decoding dictionary - error decoding key, discarding dictionary\n"},
      {"d3:keye", 0, "",
       kUnexpected + "101, halting decode\n" +
           "error decoding dictionary - error decoding value, discarding dictionary\n"},
      {"d3:key", 0, "de", ""},
      {"d", 0, "de", ""},
      {"d1:ai1e1:ai2ee", 0, "d1:ai2ee", ""},
      {"i1e", 3, "", "error decoding - out of range\n"},
      {"", 0, "", "error decoding - out of range\n"},
      {"x", 0, "", kUnexpected + "120, halting decode\n"},
      {"\xff", 0, "", kUnexpected + "255, halting decode\n"},
      {"xxi5e", 2, "i5e", ""},
      // Non-canonical input shifts later positions: "i007e" advances by 3 and lands on "7".
      {"li007ee", 0, "li7e1:ee", ""},
      // A repeated key makes the list resume inside the dictionary, at the "2" of "x12": the
      // length read there is "21", not the "1" cached from the key after it.
      {"ld1:a3:x121:ai0ee", 0, "ld1:ai0ee5:ai0eee", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const Outcome outcome = DecodeLogged(c.in, c.pos);
    EXPECT_EQ(outcome.encoded, c.out);
    EXPECT_EQ(outcome.log, c.log);
  }
}

TEST(Decode, AgreesWithTheLiteralRulesOnShiftedInput) {
  std::mt19937 rng(20240305);
  const int kInputs = 100000;
  LiteralDecoder literal;
  std::vector<std::string> inputs, expected, actual;
  std::vector<std::size_t> logEnds;  // where each input's messages end in the literal log
  testing::internal::CaptureStdout();
  for (int i = 0; i < kInputs; ++i) {
    inputs.push_back(ShiftedInput(rng));
    std::unique_ptr<CAtom> want = literal.Decode(inputs.back(), 0);
    logEnds.push_back(literal.log.size());
    std::unique_ptr<CAtom> got = Decode(inputs.back(), 0);
    expected.push_back(want ? Encode(want.get()) : "null");
    actual.push_back(got ? Encode(got.get()) : "null");
  }
  const std::string log = Messages(testing::internal::GetCapturedStdout());
  for (int i = 0; i < kInputs; ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "input " << inputs[i];
  }
  const auto diverges =
      std::mismatch(log.begin(), log.end(), literal.log.begin(), literal.log.end()).first;
  if (log != literal.log) {
    const std::size_t at = static_cast<std::size_t>(diverges - log.begin());
    const std::size_t input = static_cast<std::size_t>(
        std::upper_bound(logEnds.begin(), logEnds.end(), at) - logEnds.begin());
    FAIL() << "messages differ from input " << (input < inputs.size() ? inputs[input] : "?");
  }
}

TEST(Decode, IntegersAreLongsAndStringsKeepZeroBytes) {
  const std::string data("li1e3:a\0be", 10);
  auto atom = Decode(data);
  ASSERT_NE(atom, nullptr);
  const auto& items = atom->As<CAtomList>()->GetValuePtr();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0]->IsLong());
  EXPECT_EQ(items[1]->As<CAtomString>()->GetValue(), std::string("a\0b", 3));
}

TEST(Decode, NestingIsBoundedAt512Levels) {
  const std::string fits = std::string(512, 'l') + std::string(512, 'e');
  EXPECT_EQ(DecodeLogged(fits).encoded, fits);

  const std::string tooDeep = std::string(513, 'l') + std::string(513, 'e');
  const Outcome outcome = DecodeLogged(tooDeep);
  EXPECT_EQ(outcome.encoded, "");
  EXPECT_EQ(outcome.log.find("error decoding - nesting deeper than 512 levels, halting decode\n"),
            0u);

  // A few hundred thousand levels (an upload can be that large) must not touch the stack.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Decode(std::string(400000, 'd')), nullptr);
  testing::internal::GetCapturedStdout();
}

TEST(Decode, HostileInputsDecodeInLinearTime) {
  // Each of these takes minutes with a rescan per element; linear decoding takes milliseconds.
  const std::size_t kSize = 512 * 1024;
  std::string ints = "l";
  while (ints.size() < kSize) ints += "i1";
  ints += "e";  // one "e" at the very end: a forward search for it from every integer is quadratic
  // Sizes chosen so the canonical advances never land on the separator or the "x".
  std::string lengths = "l" + std::string(kSize + 1, '1') + ":";
  std::string zeros = "l" + std::string(kSize - kSize % 3, '0') + "1:x";
  for (const std::string* input : {&ints, &lengths, &zeros}) {
    testing::internal::CaptureStdout();
    std::unique_ptr<CAtom> atom = Decode(*input);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(atom, nullptr);
    EXPECT_GT(atom->As<CAtomList>()->GetValuePtr().size(), 100000u);
  }
}

// Each level's repeated key drops a value but not the walk through it, and the list around it
// resumes inside that walk: without a bound on the work, every level doubles the time and this
// input of some 600 bytes would take years.
TEST(Decode, WorkIsBoundedWhenRepeatedKeysMakeContainersWalkAgain) {
  std::string nested = "0:";
  for (int level = 0; level < 40; ++level) nested = "d1:al0:" + nested + "e1:a0:e";
  const Outcome outcome = DecodeLogged(nested);
  EXPECT_EQ(outcome.encoded, "");
  EXPECT_EQ(outcome.log.find("error decoding - input too complex, halting decode\n"), 0u);

  // A few levels stay well inside the bound and decode exactly.
  std::string shallow = "0:";
  for (int level = 0; level < 6; ++level) shallow = "d1:al0:" + shallow + "e1:a0:e";
  EXPECT_EQ(DecodeLogged(shallow).encoded, "d1:a0:e");

  // Canonical input of any size never comes near the bound: a few megabytes of the smallest
  // elements, the most work per byte.
  std::string small = "l";
  for (int i = 0; i < 1000000; ++i) small += i % 2 ? "0:" : "le";
  small += "e";
  const Outcome big = DecodeLogged(small);
  EXPECT_EQ(big.encoded, small);
  EXPECT_EQ(big.log, "");
}

TEST(Decode, CanonicalInputRoundTrips) {
  const std::string torrent =
      "d8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi1048576e4:name5:a.bin12:"
      "piece lengthi262144e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";
  const Outcome outcome = DecodeLogged(torrent);
  EXPECT_EQ(outcome.encoded, torrent);
  EXPECT_EQ(outcome.log, "");
}

TEST(DecodeComplete, AcceptsOnlyAWholeCanonicalElement) {
  const std::string kEnds = " - input ends before its \"e\", halting decode\n";
  struct Case {
    std::string in;
    std::string out;  // canonical re-encoding; empty for a failure
    std::string log;  // the first message
  };
  const Case kCases[] = {
      {"d3:cow3:moo4:spaml1:ai-7eee", "d3:cow3:moo4:spaml1:ai-7eee", ""},
      {"i0e", "i0e", ""},
      {"0:", "0:", ""},
      {"le", "le", ""},
      {"de", "de", ""},
      // Keys out of order lose nothing.
      {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", ""},
      // What Decode forgives:
      {"l4:spam", "", "error decoding list" + kEnds},
      {"d3:key", "", "error decoding dictionary" + kEnds},
      {"d3:keyi1e", "", "error decoding dictionary" + kEnds},
      {"d", "", "error decoding dictionary" + kEnds},
      {"ld1:ai1ee", "", "error decoding list" + kEnds},
      {"10:abc", "", "error decoding string - input ends before its 10 bytes, halting decode\n"},
      {"4xspam", "", "error decoding string - malformed length, halting decode\n"},
      {"03:abc", "", "error decoding string - malformed length, halting decode\n"},
      {"00:", "", "error decoding string - malformed length, halting decode\n"},
      {"i007e", "", "error decoding long - not written as \"i7\", halting decode\n"},
      {"i-0e", "", "error decoding long - not written as \"i0\", halting decode\n"},
      {"ie", "", "error decoding long - not written as \"i0\", halting decode\n"},
      {"i+5e", "", "error decoding long - not written as \"i5\", halting decode\n"},
      {"i 5e", "", "error decoding long - not written as \"i5\", halting decode\n"},
      {"i5xe", "", "error decoding long - not written as \"i5\", halting decode\n"},
      {"i99999999999999999999e", "",
       "error decoding long - not written as \"i9223372036854775807\", halting decode\n"},
      {"d1:ai1e1:ai2ee", "", "error decoding dictionary - repeated key, discarding dictionary\n"},
      {"i1ei2e", "", "error decoding - 3 bytes after the end, halting decode\n"},
      {"dee", "", "error decoding - 1 bytes after the end, halting decode\n"},
      {"", "", "error decoding - out of range\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    testing::internal::CaptureStdout();
    std::unique_ptr<CAtom> atom = DecodeComplete(c.in);
    const std::string log = Messages(testing::internal::GetCapturedStdout());
    EXPECT_EQ(atom ? Encode(atom.get()) : "", c.out);
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), c.log);
  }
}

// Whatever decodes completely is exactly what a lenient decode gives, and it re-encodes to as
// many bytes as it came from: nothing was dropped on the way.
TEST(DecodeComplete, AgreesWithDecodeAndDropsNothingOnShiftedInput) {
  std::mt19937 rng(20261224);
  int complete = 0;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100000; ++i) {
    const std::string input = ShiftedInput(rng);
    std::unique_ptr<CAtom> whole = DecodeComplete(input);
    if (!whole) continue;
    ++complete;
    std::unique_ptr<CAtom> lenient = Decode(input);
    ASSERT_NE(lenient, nullptr) << input;
    ASSERT_EQ(Encode(whole.get()), Encode(lenient.get())) << input;
    ASSERT_EQ(Encode(whole.get()).size(), input.size()) << input;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GT(complete, 1000);  // the generator makes plenty of whole elements too
}

TEST(DecodeFile, ReadsTheFirstElementOrWarns) {
  char dir[] = "/tmp/vorb-bencode-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/state.vorb";
  {
    std::ofstream out(name, std::ios::binary);
    out << "d1:ai1eetrailing bytes";
  }
  auto atom = DecodeFile(name);
  ASSERT_NE(atom, nullptr);
  EXPECT_EQ(Encode(atom.get()), "d1:ai1ee");

  testing::internal::CaptureStdout();
  EXPECT_EQ(DecodeFile(name + ".missing"), nullptr);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("] warning - unable to open " + name + ".missing for reading\n"),
            std::string::npos);

  { std::ofstream empty(name, std::ios::binary | std::ios::trunc); }
  EXPECT_EQ(DecodeLogged(std::string()).log, "error decoding - out of range\n");
  unlink(name.c_str());
  rmdir(dir);
}

}  // namespace
