/*
 * Computes SHA-1 digests of byte streams that arrive in pieces of any size. Update counts the
 * bits, gathers bytes into a 64-byte buffer and passes each full block to Transform, which mixes
 * it into the five-word state. Final adds the padding and the length and copies the state to the
 * digest that GetHash and ReportHash read, so those two give a result only after Final. SHA1Digest
 * runs the whole sequence for one string.
 */
#include "tracker/sha1.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kInitialState[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                       0xc3d2e1f0u};

// n must stay between 1 and 31, because a shift by 32 is undefined; the callers pass 1, 5 and 30.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CSHA1::CSHA1() {
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memset(m_digest, 0, sizeof m_digest);
  Reset();
}

// Leaves no running digest behind in memory that is about to be freed.
CSHA1::~CSHA1() { Reset(); }

void CSHA1::Reset() {
  std::memcpy(m_state, kInitialState, sizeof m_state);
  m_count[0] = 0;
  m_count[1] = 0;
}

void CSHA1::Transform(uint32_t state[5], const unsigned char block[64]) {
  // The schedule lives on the stack rather than in a shared work block, so digests may run on
  // any thread.
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) |
           (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | static_cast<uint32_t>(block[4 * i + 3]);
  }
  for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdcu;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6u;
    }
    const uint32_t temp = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  std::memset(w, 0, sizeof w);
}

void CSHA1::Update(const unsigned char* data, uint32_t length) {
  uint32_t used = (m_count[0] >> 3) & 63;
  // The shift drops the top three bits of length; length >> 29 adds them to the high word below. A
  // sum smaller than the old count means the low word wrapped.
  const uint32_t low = m_count[0] + (length << 3);
  if (low < m_count[0]) ++m_count[1];  // carry into the high word
  m_count[0] = low;
  m_count[1] += length >> 29;

  uint32_t i = 0;
  // With 60 bytes held and 10 arriving, 4 complete the buffer, which is transformed, and the last
  // 6 start the next one. Whole blocks in between are hashed straight from data without a copy.
  if (used + length > 63) {
    i = 64 - used;
    std::memcpy(m_buffer + used, data, i);
    Transform(m_state, m_buffer);
    for (; i + 63 < length; i += 64) Transform(m_state, data + i);
    used = 0;
  }
  if (length > i) std::memcpy(m_buffer + used, data + i, length - i);
}

void CSHA1::Final() {
  unsigned char finalCount[8];
  for (int i = 0; i < 8; ++i) {
    // High word first, each word big-endian.
    finalCount[i] = static_cast<unsigned char>((m_count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8)));
  }
  const unsigned char pad80 = 0x80;
  const unsigned char pad00 = 0x00;
  // The bit count was saved above because these calls change m_count. A 3-byte message gets 0x80
  // and 52 zeros to reach 56 bytes (448 bits), and the 8 length bytes then complete the block and
  // trigger its Transform.
  Update(&pad80, 1);
  while ((m_count[0] & 504) != 448) Update(&pad00, 1);
  Update(finalCount, 8);

  for (int i = 0; i < 20; ++i) {
    m_digest[i] = static_cast<unsigned char>(m_state[i >> 2] >> ((3 - (i & 3)) * 8));
  }

  // Clearing has to wait until m_digest is filled from m_state.
  std::memset(m_buffer, 0, sizeof m_buffer);
  std::memset(m_state, 0, sizeof m_state);
  std::memset(m_count, 0, sizeof m_count);
  Transform(m_state, m_buffer);
}

void CSHA1::ReportHash(char* text, int type) const {
  if (type == REPORT_HEX) {
    for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", m_digest[i]);
  } else if (type == REPORT_DIGIT) {
    int pos = std::snprintf(text, 4, "%u", m_digest[0]);
    // Each further byte takes at most 4 characters plus the terminator: 79 + 1 in all.
    for (int i = 1; i < 20; ++i) pos += std::snprintf(text + pos, 5, " %u", m_digest[i]);
  } else {
    std::strcpy(text, "Error: Unknown report type!");
  }
}

void CSHA1::GetHash(unsigned char* out) const { std::memcpy(out, m_digest, sizeof m_digest); }

std::string SHA1Digest(std::string_view data) {
  CSHA1 sha1;
  // Fed in pieces so that inputs past 4 GiB would still count every byte.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    // 0x10000000 is a multiple of 64, so the buffer is empty again after each full piece.
    const uint32_t piece = left > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(left);
    sha1.Update(bytes, piece);
    bytes += piece;
    left -= piece;
  }
  sha1.Final();
  unsigned char digest[20];
  sha1.GetHash(digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}
