/*
 * Fills a tracker's tables by hand, has CTracker::DumpXML write them out and compares the
 * resulting file text. The fixture names dump.xml as the target before a test makes its tracker; a
 * test then sets its own options, makes the tracker, imports state and reads the file back.
 * FillState and Expected describe the same three torrents from both ends, so a change to one needs
 * the matching change in the other. The encoding in the XML declaration follows the global
 * gstrCharSet, which outlives a test and is therefore put back in TearDown.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class XmlDump : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    ConfigSetString("vorb_dump_xml_file", "dump.xml");
  }
  void TearDown() override {
    // The test for the empty tracker expects this encoding without setting it, so a "utf-8" left
    // over from another test would make it fail.
    gstrCharSet = "iso-8859-1";
    TrackerTest::TearDown();
  }

  // The value of "left" decides how the dump counts the peer: 0 makes a seeder, 512 or 5 a
  // leecher. The port is stored but does not appear in the XML.
  static std::unique_ptr<CAtomDicti> Peer(const std::string& ip, int64_t left, int64_t connected) {
    auto peer = std::make_unique<CAtomDicti>();
    peer->SetItem("ip", std::make_unique<CAtomString>(ip));
    peer->SetItem("port", std::make_unique<CAtomLong>(6881));
    peer->SetItem("uploaded", std::make_unique<CAtomLong>(100));
    peer->SetItem("downloaded", std::make_unique<CAtomLong>(200));
    peer->SetItem("left", std::make_unique<CAtomLong>(left));
    peer->SetItem("connected", std::make_unique<CAtomLong>(connected));
    return peer;
  }

  // Three torrents, in hash order: a registered and tagged one with a seeder, a leecher, a peer
  // without "left" and a value that is no peer record; an unregistered one without peers; and
  // one whose entry is no dictionary.
  static void FillState(CTracker& tracker, int64_t connected) {
    auto peers = std::make_unique<CAtomDicti>();
    // The key is the peer id, dumped as hex: twenty times 'A' (0x41) becomes forty digits,
    // "4141...".
    peers->SetItem("AAAAAAAAAAAAAAAAAAAA", Peer("10.0.0.1", 0, connected));
    peers->SetItem("BBBBBBBBBBBBBBBBBBBB", Peer("10.0.0.2", 512, connected));
    auto noLeft = Peer("10.0.0.3", 0, connected);
    // Without "left" the peer is listed but counted neither as seeder nor as leecher, which is why
    // three listed peers give leecher="1" seeder="1".
    noLeft->DelItem("left");
    noLeft->DelItem("connected");
    // A key that is not 20 bytes long is dumped as an empty id.
    peers->SetItem("short", std::move(noLeft));
    peers->SetItem("CCCCCCCCCCCCCCCCCCCC", std::make_unique<CAtomString>("not a peer"));
    tracker.m_peersTable.Import(std::string(20, '\x01'), std::move(peers));
    tracker.m_peersTable.Import(std::string(20, '\x02'), std::make_unique<CAtomDicti>());
    tracker.m_peersTable.Import(std::string(20, '\x03'), std::make_unique<CAtomLong>(1));

    // The other two torrents have no entry here and are dumped with completed="0".
    tracker.m_completed->SetItem(std::string(20, '\x01'), std::make_unique<CAtomLong>(5));
    tracker.m_allowed = std::make_unique<CAtomDicti>();
    auto entry = std::make_unique<CAtomList>();
    // The dump takes these items by position: filename, name, added, size, files. The sixth, the
    // comment, has to be there for the entry to count but is not written.
    entry->AddItem(std::make_unique<CAtomString>("a&b.torrent"));
    entry->AddItem(std::make_unique<CAtomString>("Tom & \"Jerry\" <1>"));
    entry->AddItem(std::make_unique<CAtomString>("2024-03-05 14:07:09"));
    entry->AddItem(std::make_unique<CAtomLong>(1000));
    entry->AddItem(std::make_unique<CAtomInt>(1));
    entry->AddItem(std::make_unique<CAtomString>("comment"));
    tracker.m_allowed->SetItem(std::string(20, '\x01'), std::move(entry));
    // An entry that is not six items long is not registered.
    tracker.m_allowed->SetItem(std::string(20, '\x02'), std::make_unique<CAtomList>());

    auto tag = std::make_unique<CAtomDicti>();
    tag->SetItem("tag", std::make_unique<CAtomString>("Movies"));
    // Line breaks have to come out as &#13;&#10;, while the control character \x01 is left out, as
    // XML 1.0 cannot hold it. The tag's "name" is dumped as "uploadname", because "name" is
    // already taken by the entry in m_allowed.
    tag->SetItem("name", std::make_unique<CAtomString>("Shown\r\nname\x01"));
    tag->SetItem("uploader", std::make_unique<CAtomString>("alice"));
    tag->SetItem("infolink", std::make_unique<CAtomString>("http://not.dumped/"));
    tracker.m_tags->SetItem(std::string(20, '\x01'), std::move(tag));
  }

  // Gives the text for FillState's torrents with "@" in place of each uptime, which is known only
  // when the dump runs.
  static std::string Expected(bool withPeers) {
    const std::string peers =
        withPeers ? "<peers>\n"
                    "<peer id=\"4141414141414141414141414141414141414141\" ip=\"10.0.0.1\" "
                    "uploaded=\"100\" downloaded=\"200\" left=\"0\" connected=\"@\" />\n"
                    "<peer id=\"4242424242424242424242424242424242424242\" ip=\"10.0.0.2\" "
                    "uploaded=\"100\" downloaded=\"200\" left=\"512\" connected=\"@\" />\n"
                    "<peer id=\"\" ip=\"10.0.0.3\" uploaded=\"100\" downloaded=\"200\" "
                    "connected=\"@\" />\n"
                    "</peers>\n"
                  : "<peers />\n";
    // With peers switched off, all three torrents get an empty <peers />. With peers on, the
    // second still does, as its dictionary is empty, but the third gets no peers element at all,
    // since its entry is no dictionary.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<torrents>\n"
           "<torrent hash=\"0101010101010101010101010101010101010101\" "
           "filename=\"a&amp;b.torrent\" name=\"Tom &amp; &quot;Jerry&quot; &lt;1&gt;\" "
           "added=\"2024-03-05 14:07:09\" size=\"1000\" files=\"1\" completed=\"5\" "
           "tag=\"Movies\" uploadname=\"Shown&#13;&#10;name\" uploader=\"alice\" leecher=\"1\" "
           "seeder=\"1\">\n" +
           peers +
           "</torrent>\n"
           "<torrent hash=\"0202020202020202020202020202020202020202\" completed=\"0\" "
           "leecher=\"0\" seeder=\"0\">\n"
           "<peers />\n"
           "</torrent>\n"
           "<torrent hash=\"0303030303030303030303030303030303030303\" completed=\"0\" "
           "leecher=\"0\" seeder=\"0\">\n" +
           (withPeers ? "" : "<peers />\n") +
           "</torrent>\n"
           "</torrents>\n";
  }
};

TEST_F(XmlDump, EmptyTrackerGivesJustTheFrame) {
  auto tracker = MakeTracker();
  tracker->DumpXML();
  EXPECT_EQ(Read("dump.xml"),
            "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<torrents>\n</torrents>\n");
}

TEST_F(XmlDump, SmallStateByteForByteWithAndWithoutPeers) {
  gstrCharSet = "utf-8";
  for (const bool withPeers : {true, false}) {
    SCOPED_TRACE(withPeers ? "with peers" : "without peers");
    // Set before MakeTracker, and with a new tracker in each round, so that neither the option nor
    // the state carries over from the round before.
    ConfigSetInt("vorb_dump_xml_peers", withPeers);
    auto tracker = MakeTracker();
    // Loaded peers were first seen at uptime 0, so "connected" shows the uptime; a tick of the
    // clock in between shows one more.
    FillState(*tracker, 42);
    const uint32_t now = GetUptime();
    tracker->DumpXML();
    const std::string written = Read("dump.xml");
    auto expected = [&](uint32_t uptime) {
      std::string text = Expected(withPeers);
      // Searching for the quotes as well matches whole attribute values only. The replacement
      // holds no "@", so the loop ends once the three placeholders are gone; without peers there
      // are none and the text stays as it is.
      for (std::size_t at; (at = text.find("\"@\"")) != std::string::npos;) {
        text.replace(at, 3, "\"" + std::to_string(uptime) + "\"");
      }
      return text;
    };
    // The comparison with now + 1 runs only when the first one fails, so a failure message shows
    // the differences from the later uptime even if something else is wrong.
    if (written != expected(now)) {
      EXPECT_EQ(written, expected(now + 1));
    }
  }
}

TEST_F(XmlDump, IPv6PeersShowTheirTextAndADualStackOneItsIPv4Address) {
  ConfigSetInt("vorb_ipv6", 1);
  ConfigSetInt("vorb_dump_xml_peers", 1);
  gstrCharSet = "utf-8";
  auto tracker = MakeTracker();
  auto peers = std::make_unique<CAtomDicti>();
  auto dual = Peer("2001:db8::1", 0, 0);
  dual->SetItem("ipv4", std::make_unique<CAtomString>("10.0.0.1"));
  peers->SetItem("AAAAAAAAAAAAAAAAAAAA", std::move(dual));
  peers->SetItem("BBBBBBBBBBBBBBBBBBBB", Peer("2001:db8::2", 5, 0));
  tracker->m_peersTable.Import(std::string(20, '\x01'), std::move(peers), true);
  tracker->DumpXML();
  const std::string written = Read("dump.xml");
  // The searched text stops after "left" because the "connected" value that follows depends on the
  // clock. The second peer has no "ipv4" item, so its "uploaded" must come straight after "ip".
  EXPECT_NE(written.find("<peer id=\"4141414141414141414141414141414141414141\" ip=\"2001:db8::1\" "
                         "ipv4=\"10.0.0.1\" uploaded=\"100\" downloaded=\"200\" left=\"0\" "),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("<peer id=\"4242424242424242424242424242424242424242\" ip=\"2001:db8::2\" "
                         "uploaded=\"100\" downloaded=\"200\" left=\"5\" "),
            std::string::npos)
      << written;
  // The peer with two addresses is counted once, as the seeder.
  EXPECT_NE(written.find("leecher=\"1\" seeder=\"1\""), std::string::npos);
}

TEST_F(XmlDump, UnwritableFileIsReported) {
  // The directory does not exist, so opening the file fails. This replaces the name from SetUp
  // before the tracker is made.
  ConfigSetString("vorb_dump_xml_file", "no-such-dir/dump.xml");
  auto tracker = MakeTracker();
  CaptureStdout();
  tracker->DumpXML();
  // Compares the end of the output, leaving open what stands before the "]".
  EXPECT_TRUE(GetCapturedStdout().ends_with(
      "] tracker warning - unable to open no-such-dir/dump.xml for writing\n"));
}

}  // namespace
