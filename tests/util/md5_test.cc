/*
 * Checks the MD5 code against published digests and against itself. MD5Digest hashes a message in
 * one call, while CMD5 takes it in pieces through Update and returns the raw 16 bytes from Final.
 * Both ways must agree however the message is cut, and Reset must make a used object ready for
 * another message.
 */
#include "util/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 between 0 and 15; a negative char would index
  // before the table. Byte 0xD4 gives "d4".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Case {
  std::string message;
  std::string_view digest;
};

// The test suite of RFC 1321.
const Case kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, RfcTestSuite) {
  for (const Case& c : kSuite) {
    SCOPED_TRACE(c.message);
    const std::string digest = MD5Digest(c.message);
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

// Padding spills into a second block from 56 bytes on; pieces cross block edges.
TEST(MD5, PiecesAndBlockEdgesAgreeWithOneUpdate) {
  // Padding adds at least 9 bytes: 55 fills one 64-byte block exactly, 56 needs a second, and 119
  // and 120 repeat this one block later.
  for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string message;
    for (std::size_t i = 0; i < length; ++i) message += static_cast<char>(i * 7 + 3);
    const std::string whole = MD5Digest(message);
    for (const std::size_t piece : {1u, 63u, 64u, 65u}) {
      SCOPED_TRACE(testing::Message() << length << " in pieces of " << piece);
      CMD5 md5;
      // substr shortens the last piece when fewer bytes remain.
      for (std::size_t at = 0; at < message.size(); at += piece) {
        md5.Update(std::string_view(message).substr(at, piece));
      }
      EXPECT_EQ(md5.Final(), whole);
    }
  }
  // Known digest of a two-block padding case: 56 "a"s.
  EXPECT_EQ(Hex(MD5Digest(std::string(56, 'a'))), "3b0c8ac703f828b04c6c197006d17218");
}

TEST(MD5, ResetStartsAFreshDigest) {
  CMD5 md5;
  md5.Update("something else");
  // The digest is dropped; this call just leaves the object in its finished state before Reset.
  md5.Final();
  md5.Reset();
  md5.Update("abc");
  EXPECT_EQ(Hex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
