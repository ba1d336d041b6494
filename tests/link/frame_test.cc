// The link's wire format on bytes alone: frames, announce payloads, the password proof.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "bencode/bencode.h"
#include "util/md5.h"

namespace {

// One table row. The type and payload are compared only when the result is kMessage, so the 0 and
// "" in the other rows are fillers. The buffer is compared in every row, which pins that an
// incomplete or refused frame leaves its bytes where they were.
struct FrameCase {
  std::string_view in;
  LinkParse result;
  int32_t type;
  std::string_view payload;
  std::string_view left;  // the buffer afterwards
};

TEST(LinkFrame, ParsesOneFrameOffTheFront) {
  // Exactly the payload limit. Together with the 65537 row it brackets the limit from both sides.
  const std::string big(65536, 'x');
  const FrameCase kCases[] = {
      {"", LinkParse::kNeedMore, 0, "", ""},
      {"20", LinkParse::kNeedMore, 0, "", "20"},
      {"20|1", LinkParse::kNeedMore, 0, "", "20|1"},
      {"20|1|TrackerLINK", LinkParse::kNeedMore, 0, "", "20|1|TrackerLINK"},
      {"20|1|TrackerLINK Ver. 0.1", LinkParse::kMessage, 1, "TrackerLINK Ver. 0.1", ""},
      {"0|4|", LinkParse::kMessage, 4, "", ""},
      {"0|4|0|99|", LinkParse::kMessage, 4, "", "0|99|"},
      {"3|7|abc3|7|def", LinkParse::kMessage, 7, "abc", "3|7|def"},
      // Any non-digit separates; a type without digits is 0.
      {"2x7yab", LinkParse::kMessage, 7, "ab", ""},
      {"1||z", LinkParse::kMessage, 0, "z", ""},
      {"|1|a", LinkParse::kBadStart, 0, "", "|1|a"},
      {"a|1|a", LinkParse::kBadStart, 0, "", "a|1|a"},
      // Ten digits are allowed, eleven are not; the payload limit is 64 KiB.
      {"0000000003|7|abc", LinkParse::kMessage, 7, "abc", ""},
      {"00000000003|7|abc", LinkParse::kOversized, 0, "", "00000000003|7|abc"},
      {"00000000003", LinkParse::kOversized, 0, "", "00000000003"},
      {"65537|7|", LinkParse::kOversized, 0, "", "65537|7|"},
      {"9999999999|7|", LinkParse::kOversized, 0, "", "9999999999|7|"},
      {"0|00000000007|", LinkParse::kOversized, 0, "", "0|00000000007|"},
      // A ten-digit type past 32 bits saturates rather than wrapping.
      {"0|9999999999|", LinkParse::kMessage, 2147483647, "", ""},
  };
  for (const FrameCase& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    // The parser removes a parsed frame from the buffer it is given, so each row works on its own
    // copy.
    std::string buffer(c.in);
    LinkMessage message;
    ASSERT_EQ(ParseLinkFrame(buffer, message), c.result);
    EXPECT_EQ(buffer, c.left);
    if (c.result == LinkParse::kMessage) {
      EXPECT_EQ(message.type, c.type);
      EXPECT_EQ(message.payload, c.payload);
      EXPECT_EQ(message.length, static_cast<int32_t>(c.payload.size()));
    }
  }

  // The accepted side of the limit: the prefix says 65536 and exactly that many bytes follow.
  std::string largest = "65536|7|" + big;
  LinkMessage message;
  ASSERT_EQ(ParseLinkFrame(largest, message), LinkParse::kMessage);
  EXPECT_EQ(message.payload.size(), 65536u);
}

TEST(LinkFrame, SplitFrameIsDeliveredOnceWhenComplete) {
  // The payload is d, 1:x, i1e and e, eight bytes in all, hence the 8 in front of the type.
  const std::string frame = EncodeLinkFrame(MakeLinkMessage(LINK_ANNOUNCE, "d1:xi1ee"));
  EXPECT_EQ(frame, "8|7|d1:xi1ee");
  // The frame has 12 bytes and cut runs from 0 to 11, so the split falls inside the length, the
  // type and the payload in turn, and the first part is never the whole frame.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string buffer = frame.substr(0, cut);
    LinkMessage message;
    ASSERT_EQ(ParseLinkFrame(buffer, message), LinkParse::kNeedMore);
    // This works only because the kNeedMore answer above kept the partial bytes: the rest is
    // appended to the same buffer.
    buffer += frame.substr(cut);
    ASSERT_EQ(ParseLinkFrame(buffer, message), LinkParse::kMessage);
    EXPECT_EQ(message.payload, "d1:xi1ee");
    // The frame has been taken off, so the empty buffer has nothing to deliver a second time.
    EXPECT_EQ(ParseLinkFrame(buffer, message), LinkParse::kNeedMore);
  }
}

TEST(LinkFrame, EncodesTheGreetingAsOnTheWire) {
  EXPECT_EQ(EncodeLinkFrame(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting))),
            "20|1|TrackerLINK Ver. 0.1");
  // An empty payload still gets its length and both separators.
  EXPECT_EQ(EncodeLinkFrame(MakeLinkMessage(LINK_CLOSE, "")), "0|99|");
  EXPECT_EQ(EncodeLinkInfo("abc"), "d5:nonce3:abce");
}

// Builds a bencoded announce. The peer id and the event can be left out, so that a test can tell a
// required key from an optional one.
std::string AnnouncePayload(bool withPeerId, std::string ip, const char* event = nullptr) {
  CAtomDicti d;
  d.SetItem("info_hash", std::make_unique<CAtomString>(std::string(20, 'h')));
  d.SetItem("ip", std::make_unique<CAtomString>(std::move(ip)));
  if (event) d.SetItem("event", std::make_unique<CAtomString>(event));
  d.SetItem("port", std::make_unique<CAtomLong>(int64_t{0x100001A0B}));  // low 32 bits: 6667
  d.SetItem("uploaded", std::make_unique<CAtomLong>(1));
  d.SetItem("downloaded", std::make_unique<CAtomLong>(2));
  // 2^40 does not fit in 32 bits, so this value shows that the counter keeps its full width.
  d.SetItem("left", std::make_unique<CAtomLong>(int64_t{1} << 40));
  if (withPeerId) d.SetItem("peer_id", std::make_unique<CAtomString>(std::string(20, 'p')));
  return Encode(&d);
}

TEST(LinkFrame, AnnouncePayloadBecomesARecord) {
  const std::optional<AnnounceRecord> record =
      DecodeLinkAnnounce(AnnouncePayload(true, "127.0.0.1", "started"));
  // An assertion, because the lines below dereference the optional.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->info_hash, std::string(20, 'h'));
  EXPECT_EQ(record->ip, "127.0.0.1");
  EXPECT_EQ(record->event, "started");
  // The bits above the low 32 are dropped; the oversized port does not cost the whole record.
  EXPECT_EQ(record->port, 0x1A0B);
  EXPECT_EQ(record->uploaded, 1);
  EXPECT_EQ(record->downloaded, 2);
  EXPECT_EQ(record->left, int64_t{1} << 40);
  EXPECT_EQ(record->peer_id, std::string(20, 'p'));

  // The longest dotted address passes; one character more is no address at all.
  ASSERT_TRUE(DecodeLinkAnnounce(AnnouncePayload(true, "255.255.255.255")));
  // A missing event is no reason to refuse the record; it reads as empty text.
  EXPECT_EQ(DecodeLinkAnnounce(AnnouncePayload(true, "255.255.255.255"))->event, "");
  // This text has 16 characters, against 15 in the accepted one.
  EXPECT_FALSE(DecodeLinkAnnounce(AnnouncePayload(true, "255.255.255.2550")));
  EXPECT_FALSE(DecodeLinkAnnounce(AnnouncePayload(false, "127.0.0.1")));

  // Nothing at all, an integer, a list and an empty dictionary. The last payload has all the
  // required keys, so only the type of "left" can be what refuses it.
  const std::string_view kDropped[] = {
      "",
      "i1e",
      "le",
      "de",
      // "left" as a string is not a counter.
      "d10:downloadedi0e9:info_hash20:hhhhhhhhhhhhhhhhhhhh2:ip9:127.0.0.14:left1:07:peer_id20:"
      "pppppppppppppppppppp4:porti1e8:uploadedi0ee",
  };
  for (std::string_view payload : kDropped) {
    SCOPED_TRACE(std::string(payload));
    EXPECT_FALSE(DecodeLinkAnnounce(payload));
  }
}

TEST(LinkFrame, ProofIsTheDigestOfPasswordColonNonce) {
  EXPECT_EQ(LinkPasswordProof("secret", std::string("0123")), MD5Digest("secret:0123"));
  // Without a nonce the colon goes too: the digest is over the bare password.
  EXPECT_EQ(LinkPasswordProof("secret", std::nullopt), MD5Digest("secret"));
  // An empty password keeps the colon, so the digest is still bound to the nonce.
  EXPECT_EQ(LinkPasswordProof("", std::string("n")), MD5Digest(":n"));
}

TEST(LinkFrame, NoncesAreFreshHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::optional<std::string> nonce = MakeLinkNonce();
    ASSERT_TRUE(nonce);
    // 32 hex digits carry 128 bits.
    ASSERT_EQ(nonce->size(), 32u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*nonce);
  }
  // The set swallows duplicates, so it reaches 100 only if no two nonces were equal.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
