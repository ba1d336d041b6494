#include "config/defaults.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/process_settings.h"
#include "test_files.h"
#include "util/globals.h"

namespace {

// The value in the store, or nullopt when the key is absent (two fallbacks tell them apart).
std::optional<std::string> Stored(std::string_view key) {
  std::string value = ConfigGetString(key, "a");
  if (value == "a" && ConfigGetString(key, "b") == "b") return std::nullopt;
  return value;
}

class ConfigDefaults : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
  // Runs one start's configuration sequence on a file of these bytes; returns the written file.
  std::string Start(std::string_view contents) {
    const std::string name = m_dir.File("vorb.cfg");
    WriteBytes(name, contents);
    ConfigRead(name);
    ConfigSetDefaults();
    ConfigWrite(name);
    return ReadBytes(name);
  }
  ScratchDir m_dir;
};

TEST_F(ConfigDefaults, EmptyFileBecomesTheFullDefaultFile) {
  const std::string golden = ReadBytes(VORB_TEST_DATA "/config/defaults.cfg");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Start(""), golden);
  // A second start changes nothing: the empty values read as absent and are filled in again.
  EXPECT_EQ(Start(golden), golden);
}

TEST_F(ConfigDefaults, MissingFileIsCreatedWithTheDefaults) {
  const std::string name = m_dir.File("vorb.cfg");
  ConfigRead(name);
  ConfigSetDefaults();
  ConfigWrite(name);
  EXPECT_EQ(ReadBytes(name), ReadBytes(VORB_TEST_DATA "/config/defaults.cfg"));
}

TEST_F(ConfigDefaults, FillsInOnlyUnusableValuesAndMigratesOlderKeys) {
  using Expect = std::pair<std::string_view, std::optional<std::string_view>>;
  struct Case {
    std::string_view file;
    std::vector<Expect> expected;
  };
  const std::optional<std::string_view> absent;
  const Case kCases[] = {
      // Positive settings: 0, negative and non-numeric values are replaced.
      {"port = 0\n", {{"port", "6969"}}},
      {"port = -5\n", {{"port", "6969"}}},
      {"port = http\n", {{"port", "6969"}}},
      {"port = 1\n", {{"port", "1"}}},
      {"port = 08080x\n", {{"port", "08080x"}}},  // usable values stay exactly as written
      // Non-negative settings: 0 is a value.
      {"vorb_per_page = 0\n", {{"vorb_per_page", "0"}}},
      {"vorb_per_page = -1\n", {{"vorb_per_page", "20"}}},
      {"vorb_per_page = -2147483648\n", {{"vorb_per_page", "20"}}},
      {"vorb_debug = on\n", {{"vorb_debug", "on"}}},
      // String settings: only an empty value is replaced.
      {"vorb_realm =    \n", {{"vorb_realm", "VORB"}}},
      {"vorb_realm = Mine \n", {{"vorb_realm", "Mine "}}},
      {"kesp_restrict_overflow_limit = 0\n", {{"kesp_restrict_overflow_limit", "0"}}},
      // keep_dead from vorb_display_all.
      {"vorb_display_all = 1\n", {{"keep_dead", "1"}, {"vorb_display_all", "1"}}},
      {"vorb_display_all = 0\n", {{"keep_dead", "0"}}},
      {"vorb_display_all = -3\n", {{"keep_dead", "0"}}},
      {"vorb_display_all = 2\n", {{"keep_dead", absent}, {"vorb_display_all", "2"}}},
      {"keep_dead = -1\nvorb_display_all = 1\n", {{"keep_dead", "1"}}},
      {"keep_dead = 0\nvorb_display_all = 1\n", {{"keep_dead", "0"}}},
      // kesp_service_name from sorvani_nt_service_name.
      {"sorvani_nt_service_name = Old Tracker\n",
       {{"kesp_service_name", "Old Tracker"}, {"sorvani_nt_service_name", "Old Tracker"}}},
      {"sorvani_nt_service_name = Old\nkesp_service_name = New\n", {{"kesp_service_name", "New"}}},
      {"sorvani_nt_service_name =  \n",
       {{"kesp_service_name", "VORB Service"}, {"sorvani_nt_service_name", absent}}},
      // kesp_block_private_ip from vorb_block_private_ip, which is then dropped.
      {"vorb_block_private_ip = 1\n",
       {{"kesp_block_private_ip", "1"}, {"vorb_block_private_ip", absent}}},
      {"vorb_block_private_ip = 0\n",
       {{"kesp_block_private_ip", "0"}, {"vorb_block_private_ip", absent}}},
      {"vorb_block_private_ip = -1\n",
       {{"kesp_block_private_ip", "0"}, {"vorb_block_private_ip", "-1"}}},
      {"kesp_block_private_ip = 2\nvorb_block_private_ip = 1\n",
       {{"kesp_block_private_ip", "2"}, {"vorb_block_private_ip", "1"}}},
      // Keys that are read elsewhere but never filled in.
      {"", {{"xvorb_so_recbuf", absent}, {"xvorb_so_sndbuf", absent}, {"vorb_tag1", absent}}},
      {"xvorb_so_recbuf = 0\nvorb_tag1 = Movies|movies.png\n",
       {{"xvorb_so_recbuf", "0"}, {"vorb_tag1", "Movies|movies.png"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string written = Start(c.file);
    for (const auto& [key, value] : c.expected) {
      SCOPED_TRACE(key);
      EXPECT_EQ(Stored(key), value);
      // The written file agrees with the store, including the keys that must not be there.
      const std::string file = "\n" + written;
      const std::string line = "\n" + std::string(key) + " = ";
      if (value) {
        EXPECT_NE(file.find(line + std::string(*value) + "\n"), std::string::npos) << written;
      } else {
        EXPECT_EQ(file.find(line), std::string::npos) << written;
      }
    }
  }
}

// What a reader gets for a key the store lacks: the default, except for the three keys whose
// readers are documented to fall back to something else.
TEST(ConfigFallbacks, AbsentKeysReadAsTheirDefaultsExceptThreeDocumentedOnes) {
  ConfigRead("");  // an empty store
  EXPECT_EQ(ConfigGetInt("port"), 6969);
  EXPECT_EQ(ConfigGetInt("vorb_per_page"), 20);
  EXPECT_EQ(ConfigGetString("dfile"), "dstate.vorb");
  EXPECT_EQ(ConfigGetString("bind"), "");
  EXPECT_EQ(ConfigGetInt("xvorb_so_recbuf"), 128);  // never written, still has a fallback
  EXPECT_EQ(ConfigGetInt("vorb_debug"), 1);
  EXPECT_EQ(ConfigGetInt("mysql_refresh_allowed_interval"), 300);
  EXPECT_EQ(ConfigGetString("kesp_service_name"), "KESP Service");

  // Filled in, the defaults decide, and a stored value wins over both.
  ConfigSetDefaults();
  EXPECT_EQ(ConfigGetInt("vorb_debug"), 0);
  EXPECT_EQ(ConfigGetInt("mysql_refresh_allowed_interval"), 0);
  EXPECT_EQ(ConfigGetString("kesp_service_name"), "VORB Service");
  ConfigSetString("port", "7070x");
  EXPECT_EQ(ConfigGetInt("port"), 7070);
}

TEST(ProcessSettings, ComeFromTheStoreWithBufferSizesInKilobytes) {
  ConfigRead("");
  ConfigSetDefaults();
  ConfigSetString("xvorb_so_recbuf", "4");
  ConfigSetString("xvorb_so_sndbuf", "2147483647");  // saturates instead of overflowing
  ConfigSetString("vorb_realm", "Mine");
  ReadProcessSettings();
  EXPECT_EQ(giRecvBuffer, 4096);
  EXPECT_EQ(giSendBuffer, std::numeric_limits<int>::max());
  EXPECT_EQ(gstrRealm, "Mine");
  EXPECT_EQ(gstrCharSet, "iso-8859-1");
  EXPECT_EQ(giMaxConns, 64);
  EXPECT_FALSE(gbDebug);

  // Without the defaults, the buffer keys and vorb_debug take their readers' fallbacks.
  ConfigRead("");
  ReadProcessSettings();
  EXPECT_EQ(giRecvBuffer, 128 * 1024);
  EXPECT_TRUE(gbDebug);
  gbDebug = false;
}

}  // namespace
