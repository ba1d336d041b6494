/*
 * Checks SHA-1 hashing against known digests, then checks that neither the way input is split
 * across Update calls nor an earlier use of the object changes the result. A digest is made by
 * Update calls, then Final, and only then read through ReportHash or GetHash; Reset must come
 * before the object is used again.
 */
#include "tracker/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string HexReport(CSHA1& sha1) {
  // Forty hex digits for the 20 digest bytes, plus the terminating null.
  char text[41];
  sha1.ReportHash(text, CSHA1::REPORT_HEX);
  return text;
}

std::string DigestOf(const std::string& message) {
  CSHA1 sha1;
  sha1.Update(reinterpret_cast<const unsigned char*>(message.data()),
              static_cast<uint32_t>(message.size()));
  sha1.Final();
  return HexReport(sha1);
}

// Exactly 15625 blocks of 64 bytes, so the padding needs a block of its own.
const std::string kMillionA(1000000, 'a');

// The messages of FIPS 180-1.
TEST(SHA1, StandardVectors) {
  const std::pair<std::string, std::string_view> kCases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& [message, digest] : kCases) {
    // Cut so that a failure does not print a million characters.
    SCOPED_TRACE(message.substr(0, 60));
    EXPECT_EQ(DigestOf(message), digest);
  }
}

TEST(SHA1, PiecesGiveTheSameDigest) {
  // Lengths sit around the padding limit: 55 bytes plus the 0x80 byte and the 8-byte length just
  // fill one block, while 56 and 64 spill into a second.
  const std::string messages[] = {
      "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      std::string(1000, 'x') + "tail",
      std::string(55, 'p'),
      std::string(64, 'q'),
  };
  for (const std::string& message : messages) {
    const std::string whole = DigestOf(message);
    // Pieces of 63 leave a partial block: the second call completes it with 1 byte and carries 62
    // over.
    for (const std::size_t piece : {1u, 63u, 64u, 65u}) {
      SCOPED_TRACE(testing::Message() << message.size() << " in pieces of " << piece);
      CSHA1 sha1;
      for (std::size_t at = 0; at < message.size(); at += piece) {
        const std::size_t n = std::min(piece, message.size() - at);
        sha1.Update(reinterpret_cast<const unsigned char*>(message.data()) + at,
                    static_cast<uint32_t>(n));
      }
      sha1.Final();
      EXPECT_EQ(HexReport(sha1), whole);
    }
  }
}

TEST(SHA1, ReportForms) {
  CSHA1 sha1;
  sha1.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  sha1.Final();

  char text[80];
  // Filler makes a missing terminator show up as trailing X characters.
  std::memset(text, 'X', sizeof text);
  sha1.ReportHash(text, CSHA1::REPORT_DIGIT);
  EXPECT_STREQ(text, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");

  sha1.ReportHash(text, 2);
  EXPECT_STREQ(text, "Error: Unknown report type!");
  sha1.ReportHash(text, -1);
  EXPECT_STREQ(text, "Error: Unknown report type!");

  unsigned char raw[20];
  sha1.GetHash(raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 20), SHA1Digest("abc"));
  EXPECT_EQ(SHA1Digest("abc"),
            std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0"
                        "\xd8\x9d",
                        20));
}

TEST(SHA1, ResetAfterFinalStartsAFreshDigest) {
  CSHA1 sha1;
  sha1.Update(reinterpret_cast<const unsigned char*>("other"), 5);
  sha1.Final();
  sha1.Reset();
  sha1.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  sha1.Final();
  EXPECT_EQ(HexReport(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
