#include "config/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "test_files.h"

namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

TEST(ConfigLine, SplitsKeyAndValueOnSpacesOnly) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string, std::string>> entry;
  };
  using std::nullopt;
  using P = std::pair<std::string, std::string>;
  const Case kCases[] = {
      {"port = 6969", P{"port", "6969"}},
      {"   port = 6969", P{"port", "6969"}},
      {"port =      6969", P{"port", "6969"}},
      {"name = a b  ", P{"name", "a b  "}},  // trailing spaces are part of the value
      {"url = a=b = c", P{"url", "a=b = c"}},
      {"port 6969 = x", P{"port", "x"}},  // the key ends at its first space
      // No space before the "=": the key runs on to the next space or the end of the line.
      {"port= 6969", P{"port=", "6969"}},
      {"port=6969", P{"port=6969", "6969"}},
      {"port=6969 x", P{"port=6969", "6969 x"}},
      {"= 6969", P{"=", "6969"}},
      // A tab is an ordinary character on both sides.
      {"port\t= 1", P{"port\t=", "1"}},
      {"port =\t1", P{"port", "\t1"}},
      {" # x = 1", P{"#", "1"}},  // only a "#" in the first column makes a comment
      {std::string_view("a\0b = c\0d", 9), P{std::string("a\0b", 3), std::string("c\0d", 3)}},
      {"", nullopt},
      {"#port = 6969", nullopt},
      {"port 6969", nullopt},
      {"port =", nullopt},
      {"port =    ", nullopt},
      {"      ", nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(ParseConfigLine(c.line), c.entry);
  }
}

TEST(ConfigParse, ReadsLinesLikeATextFile) {
  struct Case {
    std::string_view contents;
    Entries entries;
  };
  const Case kCases[] = {
      {"a = 1\nb = 2\n", {{"a", "1"}, {"b", "2"}}},
      {"a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},  // last line without a line feed
      {"a = 1\na = 2\n", {{"a", "2"}}},            // the later line wins
      {"a = 1\na =  \n", {{"a", "1"}}},            // an empty later line does not erase
      {"a = x\ry\n", {{"a", "x\ry"}}},             // a CR inside a line is kept
      {"a = x\r\r\n", {{"a", "x"}}},
      {"\n\n# a = 1\n\r\nb = 2\n", {{"b", "2"}}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.contents)));
    EXPECT_EQ(ConfigParse(c.contents), c.entries);
  }
}

TEST(ConfigParse, CutsLinesLongerThan1022AndReadsTheNextLine) {
  // "k = " and a value that makes the line exactly `length` characters long.
  const auto lineOf = [](std::size_t length) { return "k = " + std::string(length - 4, 'v'); };
  const std::string kFits(1018, 'v');
  struct Case {
    std::string contents;
    std::string value;
  };
  const Case kCases[] = {
      {lineOf(1021) + "\nnext = 1\n", std::string(1017, 'v')},
      {lineOf(1022) + "\nnext = 1\n", kFits},
      {lineOf(1022) + "\r\nnext = 1\r\n", kFits},  // the CR does not count
      {lineOf(1023) + "\nnext = 1\n", kFits},
      {lineOf(100000) + "\nnext = 1\n", kFits},
      {lineOf(1023), kFits},  // at the end of the file
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.contents.size());
    const Entries entries = ConfigParse(c.contents);
    ASSERT_EQ(entries.count("k"), 1u);
    EXPECT_EQ(entries.at("k"), c.value);
    EXPECT_EQ(entries.size(), c.contents.find("next") == std::string::npos ? 1u : 2u);
  }

  // The rest of a cut line is dropped, not read as a line of its own: here it would be " = v".
  const std::string hidden = "k" + std::string(1100, 'x') + " = v\nnext = 1\n";
  EXPECT_EQ(ConfigParse(hidden), (Entries{{"next", "1"}}));
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
  // Replaces the store with what a file of these bytes holds.
  void Load(std::string_view contents) {
    WriteBytes(m_dir.File("in.cfg"), contents);
    ConfigRead(m_dir.File("in.cfg"));
  }
  ScratchDir m_dir;
};

TEST_F(ConfigFile, WriteSortsByBytesDropsCommentsAndReadsBackUnchanged) {
  Load(
      "# a comment\n"
      "zeta = last\n"
      "\n"
      "  b =   padded  \n"
      "ab = 2\n"
      "a_b = 1\n"
      "B = upper\n"
      "a = x = y\n"
      "tab =\tt\r\n"
      "a = \n");
  ConfigSetString("empty", "");
  ConfigSetInt("neg", -2147483647 - 1);

  const std::string out = m_dir.File("out.cfg");
  ConfigWrite(out);
  const std::string kExpected =
      "B = upper\n"
      "a = x = y\n"
      "a_b = 1\n"
      "ab = 2\n"
      "b = padded  \n"
      "empty = \n"
      "neg = -2147483648\n"
      "tab = \tt\n"
      "zeta = last\n";
  EXPECT_EQ(ReadBytes(out), kExpected);
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  // The file holds the database password: a new one is the owner's alone.
  EXPECT_EQ(std::filesystem::status(out).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Every written entry reads back as it was, except the empty one, which reads as absent.
  ConfigRead(out);
  EXPECT_EQ(ConfigGetString("b", "-"), "padded  ");
  EXPECT_EQ(ConfigGetString("tab", "-"), "\tt");
  EXPECT_EQ(ConfigGetInt("neg", 0), INT32_MIN);
  EXPECT_EQ(ConfigGetString("empty", "absent"), "absent");
  ConfigWrite(out);
  std::string withoutEmpty = kExpected;
  withoutEmpty.erase(withoutEmpty.find("empty = \n"), 9);
  EXPECT_EQ(ReadBytes(out), withoutEmpty);
}

TEST_F(ConfigFile, UnreadableFileEmptiesTheStoreAndWarns) {
  // The second name is the directory itself, which opens but cannot be read.
  for (const std::string& name : {m_dir.File("missing.cfg"), m_dir.File("")}) {
    SCOPED_TRACE(name);
    Load("a = 1\n");
    ASSERT_EQ(ConfigGetString("a", "-"), "1");
    testing::internal::CaptureStdout();
    ConfigRead(name);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("] config warning - unable to open " + name + " for reading\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ConfigGetString("a", "-"), "-");
  }
}

TEST_F(ConfigFile, UnwritableFileWarnsAndLeavesTheOldFile) {
  Load("a = 1\n");
  const std::string noDir = m_dir.File("no/such/dir/vorb.cfg");
  // A directory standing where the file should be cannot be replaced by it.
  const std::string isDir = m_dir.File("taken");
  std::filesystem::create_directory(isDir);
  WriteBytes(isDir + "/keep", "kept");
  for (const std::string& name : {noDir, isDir}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    ConfigWrite(name);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("] config warning - unable to open " + name + " for writing\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(ReadBytes(isDir + "/keep"), "kept");
  EXPECT_FALSE(std::filesystem::exists(isDir + ".tmp"));
}

TEST_F(ConfigFile, GetIntConvertsLikeAtoiAndSaturates) {
  Load(
      "letters = abc\n"
      "digits_then_letters = 12abc\n"
      "signed = -5\n"
      "plus = +3\n"
      "padded = \t 42\n"
      "too_big = 99999999999\n"
      "too_small = -99999999999\n"
      "max = 2147483647\n");
  struct Case {
    std::string_view key;
    int32_t value;
  };
  const Case kCases[] = {
      {"absent", 77},     {"letters", 0}, {"digits_then_letters", 12}, {"signed", -5},
      {"plus", 3},        {"padded", 42}, {"too_big", INT32_MAX},      {"too_small", INT32_MIN},
      {"max", INT32_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ConfigGetInt(c.key, 77), c.value);
  }
}

TEST_F(ConfigFile, SetReplacesAndDeleteRemoves) {
  Load("a = 1\n");
  ConfigSetString("a", "");
  EXPECT_EQ(ConfigGetString("a", "fallback"), "");  // present even when empty
  EXPECT_EQ(ConfigGetInt("a", 5), 0);
  ConfigSetInt("a", 42);
  EXPECT_EQ(ConfigGetString("a", "-"), "42");
  ConfigDelete("a");
  ConfigDelete("never");
  EXPECT_EQ(ConfigGetString("a", "-"), "-");
}

}  // namespace
