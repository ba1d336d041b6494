/*
 * Computes an MD5 digest over input that may arrive in pieces. Update gathers bytes into 64-byte
 * blocks and passes each full block to Transform, which mixes it into the four state words; Final
 * feeds padding and the message length through Update and then reads the digest from the state.
 * m_bitCount is both the message length and, taken modulo 64 bytes, the fill level of m_buffer.
 * MD5Digest runs the whole sequence for a single piece.
 */
#include "util/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round shift amounts and the sine-derived constants of the four rounds.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

// n must stay between 1 and 31, because a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CMD5::CMD5() { Reset(); }

void CMD5::Reset() {
  std::memcpy(m_state, kInitialState, sizeof m_state);
  m_bitCount = 0;
  std::memset(m_buffer, 0, sizeof m_buffer);
}

void CMD5::Transform(const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Words are assembled low byte first by shifts, so the result depends on neither the byte
    // order of the host nor the alignment of block.
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each round visits all 16 words in its own order; here step 16 takes word 81 % 16 = 1 and
      // step 17 word 6.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The sums wrap modulo 2^32, as MD5 requires. This has to be computed before the four
    // variables move along, since it needs the old a.
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void CMD5::Update(std::string_view data) {
  // The fill level comes from the old count, so it must be read before the count grows.
  std::size_t used = static_cast<std::size_t>((m_bitCount / 8) % 64);
  m_bitCount += static_cast<uint64_t>(data.size()) * 8;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  if (used > 0) {
    const std::size_t take = left < 64 - used ? left : 64 - used;
    std::memcpy(m_buffer + used, in, take);
    used += take;
    in += take;
    left -= take;
    // A block that is still short waits in m_buffer for the next call.
    if (used < 64) return;
    Transform(m_buffer);
  }
  // Whole blocks are hashed straight from the input without a copy. m_buffer is free by now, so
  // the tail goes to its start.
  for (; left >= 64; in += 64, left -= 64) Transform(in);
  if (left > 0) std::memcpy(m_buffer, in, left);
}

std::string CMD5::Final() {
  // Saved first, because the Update calls below also count the padding.
  const uint64_t bitCount = m_bitCount;
  unsigned char padding[72] = {0x80};
  const std::size_t used = static_cast<std::size_t>((bitCount / 8) % 64);
  // Padding stops 8 bytes before a block boundary to leave room for the length: 3 used bytes take
  // 53, while 56 take 64 and spill into another block.
  const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
  Update(std::string_view(reinterpret_cast<const char*>(padding), padLength));
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bitCount >> (8 * i));
  // These 8 bytes complete the block, so the last Transform has run before the state is read.
  Update(std::string_view(reinterpret_cast<const char*>(length), 8));

  std::string digest(16, '\0');
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<char>((m_state[i / 4] >> (8 * (i % 4))) & 0xff);
  }
  // Nothing of the message stays behind in the object.
  std::memset(m_state, 0, sizeof m_state);
  std::memset(m_buffer, 0, sizeof m_buffer);
  m_bitCount = 0;
  return digest;
}

std::string MD5Digest(std::string_view data) {
  CMD5 md5;
  md5.Update(data);
  return md5.Final();
}
