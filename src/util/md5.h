// MD5 message digest (RFC 1321). Used for password digests and the link password proof, always
// in the 16-byte binary form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CMD5 {
 public:
  CMD5();
  void Update(std::string_view data);
  // The 16 digest bytes; the object must be Reset before it is used again.
  std::string Final();
  void Reset();

 private:
  void Transform(const unsigned char block[64]);

  uint32_t m_state[4];
  uint64_t m_bitCount;
  unsigned char m_buffer[64];
};

// The 16-byte digest of data.
std::string MD5Digest(std::string_view data);
