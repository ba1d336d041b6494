// The UDP tracker's packets byte for byte, and the connection ids.
#include "udp/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "udp/connection_id.h"
#include "udp_bytes.h"

namespace {

// The 16 bytes that open every request. A connect carries the protocol's magic number where the
// others have their connection id.
std::string Header(uint64_t connectionId, uint32_t action, uint32_t transaction) {
  return Be64(connectionId) + Be32(action) + Be32(transaction);
}

// An announce's 98 bytes: hash "H..." and peer id "P...", with fields that each differ.
std::string AnnounceBody() {
  // The body is 82 bytes, which with the 16 of the header makes 98. The lengths given with the
  // literals matter where a zero byte occurs: without the 4, the address would end after its first
  // byte. The port bytes 1A E1 are 6881.
  return std::string(20, 'H') + std::string(20, 'P') + Be64(0x0102030405060708) +
         Be64(static_cast<uint64_t>(-2)) + Be64(7) + Be32(2) + std::string("\x0a\x00\x00\x05", 4) +
         Be32(0xdeadbeef) + Be32(static_cast<uint32_t>(-1)) + "\x1a\xe1";
}

const std::string kAnnounce = Header(42, 1, 9) + AnnounceBody();

TEST(UdpPacket, AnnounceFieldsAndUrlData) {
  UdpRequest request;
  std::string_view problem;
  ASSERT_EQ(ParseUdpRequest(kAnnounce, request, &problem), UdpParse::kOk);
  EXPECT_EQ(request.connectionId, 42u);
  EXPECT_EQ(request.action, UdpAction::kAnnounce);
  EXPECT_EQ(request.transactionId, 9u);
  const UdpAnnounce& a = request.announce;
  EXPECT_EQ(std::string(a.infoHash.data(), 20), std::string(20, 'H'));
  EXPECT_EQ(std::string(a.peerId.data(), 20), std::string(20, 'P'));
  EXPECT_EQ(a.downloaded, 0x0102030405060708);
  EXPECT_EQ(a.left, -2);
  EXPECT_EQ(a.uploaded, 7);
  EXPECT_EQ(a.event, 2u);
  // The address stays in network order, so its bytes in memory are compared and not its value as a
  // number.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.ip), 4),
            std::string("\x0a\x00\x00\x05", 4));
  EXPECT_EQ(a.key, 0xdeadbeef);
  EXPECT_EQ(a.numWant, -1);
  EXPECT_EQ(a.port, 6881);
  EXPECT_EQ(request.urlData, "");

  struct Case {
    std::string options;
    UdpParse parse;
    std::string urlData;
  };
  // Type 2 is a piece of the URL with a length byte, type 1 a single byte to step over, and type 0
  // the end. The joined case is cut at 22 bytes, which leaves "gar" after the end mark to be
  // ignored. In the first malformed case the length says 10 while 9 bytes follow.
  const Case kCases[] = {
      {std::string("\x02\x09/announce", 11), UdpParse::kOk, "/announce"},
      // Pieces join; a no-op between them and unknown types (skipped by length) change nothing.
      {std::string("\x02\x05/anno\x01\x07\x02xy\x02\x04unce\x00garbage", 22), UdpParse::kOk,
       "/announce"},
      {std::string("\x02\x0a?passkey=1", 12), UdpParse::kOk, "?passkey=1"},
      {std::string("\x01\x01\x01", 3), UdpParse::kOk, ""},
      {std::string("\x02\x00", 2), UdpParse::kOk, ""},
      // A length past the end, or a type without its length.
      {std::string("\x02\x0a/announce", 11), UdpParse::kMalformed, ""},
      {std::string("\x05", 1), UdpParse::kMalformed, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    problem = {};
    // The same request is used in every round, so the cases that expect empty URL data also show
    // that a successful parse clears what an earlier one left.
    EXPECT_EQ(ParseUdpRequest(kAnnounce + c.options, request, &problem), c.parse);
    EXPECT_EQ(request.urlData, c.parse == UdpParse::kOk ? c.urlData : request.urlData);
    EXPECT_EQ(problem, c.parse == UdpParse::kOk ? "" : "malformed announce options");
  }
}

TEST(UdpPacket, WhatIsDroppedAndWhatIsAnsweredWithAnError) {
  const std::string hash(20, 'h');
  struct Case {
    std::string packet;
    UdpParse parse;
    std::string_view problem;
  };
  // kDrop means no answer and no text, while kMalformed brings the text for an error answer. The
  // connection id 5 passes, since parsing does not judge ids. An announce body of 81 bytes is one
  // short, and a scrape needs at least one hash and whole ones, so 0 and 21 bytes both fail. The
  // action 0x01000001 shows that all four bytes count, not just the last.
  const Case kCases[] = {
      {"", UdpParse::kDrop, ""},
      {Header(kUdpProtocolId, 0, 1).substr(0, 15), UdpParse::kDrop, ""},
      {Header(kUdpProtocolId, 0, 1), UdpParse::kOk, ""},
      // Extra bytes after a connect are ignored; a wrong magic number is not this protocol.
      {Header(kUdpProtocolId, 0, 1) + "xx", UdpParse::kOk, ""},
      {Header(kUdpProtocolId + 1, 0, 1), UdpParse::kDrop, ""},
      {Header(5, 1, 1) + AnnounceBody().substr(0, 81), UdpParse::kMalformed, "malformed announce"},
      {Header(5, 2, 1), UdpParse::kMalformed, "malformed scrape"},
      {Header(5, 2, 1) + hash + "x", UdpParse::kMalformed, "malformed scrape"},
      {Header(5, 2, 1) + hash, UdpParse::kOk, ""},
      {Header(5, 3, 1), UdpParse::kMalformed, "unknown action"},
      {Header(5, 0x01000001, 1), UdpParse::kMalformed, "unknown action"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.packet));
    UdpRequest request;
    std::string_view problem;
    EXPECT_EQ(ParseUdpRequest(c.packet, request, &problem), c.parse);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(UdpPacket, ScrapeHashesUpToTheLimit) {
  std::string hashes;
  // Makes one hash more than allowed. Neighbours differ in their letter, so finding 'b' in the
  // second one proves that the split falls at 20 bytes.
  for (std::size_t i = 0; i < kUdpMaxScrapeHashes + 1; ++i) hashes += std::string(20, 'a' + i % 26);
  UdpRequest request;
  std::string_view problem;
  ASSERT_EQ(ParseUdpRequest(Header(1, 2, 3) + hashes.substr(0, 20 * kUdpMaxScrapeHashes), request,
                            &problem),
            UdpParse::kOk);
  ASSERT_EQ(request.hashes.size(), kUdpMaxScrapeHashes);
  EXPECT_EQ(std::string(request.hashes[1].data(), 20), std::string(20, 'b'));
  // One hash too many refuses the whole request instead of cutting the list.
  EXPECT_EQ(ParseUdpRequest(Header(1, 2, 3) + hashes, request, &problem), UdpParse::kMalformed);
  EXPECT_EQ(problem, "too many info hashes in one scrape");
}

TEST(UdpPacket, AnswersByteForByte) {
  // Action 0, the transaction id and the connection id. The explicit 16 keeps the literal from
  // ending at its first zero byte.
  EXPECT_EQ(UdpConnectAnswer(0x01020304, 0x1122334455667788),
            std::string("\0\0\0\0\x01\x02\x03\x04\x11\x22\x33\x44\x55\x66\x77\x88", 16));
  EXPECT_EQ(
      UdpAnnounceAnswer(7, 1800, 3, 2, std::string("\x7f\0\0\x01\x1a\xe1", 6)),
      Be32(1) + Be32(7) + Be32(1800) + Be32(3) + Be32(2) + std::string("\x7f\0\0\x01\x1a\xe1", 6));
  const UdpScrapeCounts torrents[] = {{1, 2, 3}, {4, 5, 6}};
  // The counts follow one another without a number of torrents in front: 8 bytes and 12 for each
  // torrent, 32 here.
  EXPECT_EQ(UdpScrapeAnswer(8, torrents),
            Be32(2) + Be32(8) + Be32(1) + Be32(2) + Be32(3) + Be32(4) + Be32(5) + Be32(6));
  EXPECT_EQ(UdpErrorAnswer(9, "invalid event"), Be32(3) + Be32(9) + "invalid event");
}

// The reference vector of SipHash-2-4's authors: key 00..0f, message 00..0e.
TEST(UdpConnectionIds, SipHashReferenceVector) {
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  // The key's two halves are read as little-endian numbers, so the bytes 00 to 07 become
  // 0x0706050403020100. Fifteen bytes are one full block of eight and a rest of seven, and the
  // empty message below has no full block at all.
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message),
            0xa129ca6149be45e5ULL);
  EXPECT_EQ(SipHash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
}

TEST(UdpConnectionIds, GoodOnlyFromItsAddressAndForTwoWindows) {
  const CConnectionIds ids(0x1234, 0x5678);
  const std::string a("\x7f\x00\x00\x01", 4), b("\x7f\x00\x00\x02", 4);
  // The offset 119 is the last second of a window of 120, so adding a single second already enters
  // the next one.
  const int64_t issued = 1000 * CConnectionIds::kWindowSeconds + 119;  // the window's last second
  const uint64_t id = ids.Issue(a, issued);
  struct Case {
    std::string_view address;
    int64_t now;
    bool good;
  };
  // An id holds in its own window, here 1000, and in the next. Issued in the last second, it lasts
  // 120 seconds more: issued + 120 is still in window 1001, issued + 121 is in 1002. Issued in a
  // window's first second, it would last 239.
  const Case kCases[] = {
      {a, issued, true},
      {b, issued, false},
      {a, issued + 1, true},                                    // the next window
      {a, issued + CConnectionIds::kWindowSeconds, true},       // its last second
      {a, issued + CConnectionIds::kWindowSeconds + 1, false},  // two windows on
      {a, issued - CConnectionIds::kWindowSeconds, false},      // a window before it was issued
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.now - issued);
    EXPECT_EQ(ids.Check(id, c.address, c.now), c.good);
  }
  // A single changed bit is enough to make the id invalid.
  EXPECT_FALSE(ids.Check(id ^ 1, a, issued));
  // Another secret makes other ids.
  EXPECT_NE(CConnectionIds(0x1234, 0x5679).Issue(a, issued), id);
  // Create chooses the secret itself and can return null, so that is checked before use.
  auto drawn = CConnectionIds::Create();
  ASSERT_NE(drawn, nullptr);
  EXPECT_NE(drawn->Issue(a, issued), id);
}

}  // namespace
