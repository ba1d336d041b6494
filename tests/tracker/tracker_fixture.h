// A tracker in a private working directory with a configuration store of its own, completed with
// the defaults as every start completes it: each test sets the keys it needs and builds the
// tracker from them, with no server and no database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bencode/bencode.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/process_settings.h"
#include "tracker/tracker.h"

// The peers table as the dfile holds it, decoded: info hash -> (peer id -> peer record).
inline std::unique_ptr<CAtomDicti> PeersAtoms(const CTracker& tracker) {
  std::unique_ptr<CAtom> decoded = Decode(tracker.m_peersTable.Encode());
  if (!decoded || !decoded->IsDicti()) return std::make_unique<CAtomDicti>();
  return std::unique_ptr<CAtomDicti>(static_cast<CAtomDicti*>(decoded.release()));
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldDir = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "vorb-tracker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    std::filesystem::current_path(m_dir);
    ResetConfig();
  }

  void TearDown() override {
    std::filesystem::current_path(m_oldDir);
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  static void Write(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The store and the process settings of a start from an empty file: every key at its
  // default.
  static void ResetConfig() {
    ConfigRead("no-such-vorb.cfg");
    ConfigSetDefaults();
    ReadProcessSettings();
  }

  static bool Exists(const std::string& name) { return std::filesystem::exists(name); }

  static std::unique_ptr<CTracker> MakeTracker() { return std::make_unique<CTracker>(nullptr); }

  // The tracker built while the console output is captured, and that output.
  static std::unique_ptr<CTracker> MakeTrackerLogging(std::string& log) {
    ::testing::internal::CaptureStdout();
    auto tracker = MakeTracker();
    log = ::testing::internal::GetCapturedStdout();
    return tracker;
  }

  static HttpResponse Get(CTracker& tracker, const std::string& path, const UserInfo& user = {}) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    HttpResponse response;
    tracker.HandleGet(request, response, user);
    return response;
  }

 private:
  std::filesystem::path m_oldDir;
  std::filesystem::path m_dir;
};
