// SHA-1 (FIPS 180-1) over a byte stream fed in pieces; used for info hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CSHA1 {
 public:
  enum ReportType { REPORT_HEX = 0, REPORT_DIGIT = 1 };

  CSHA1();
  virtual ~CSHA1();

  void Reset();
  void Update(const unsigned char* data, uint32_t length);
  // Pads, fills the digest, and clears the running state: Reset before the next digest.
  void Final();
  // REPORT_HEX: 40 lower-case hex digits (41 bytes of room); REPORT_DIGIT: decimal bytes
  // separated by blanks (80 bytes); any other type: "Error: Unknown report type!".
  void ReportHash(char* text, int type) const;
  void GetHash(unsigned char* out) const;

  static void Transform(uint32_t state[5], const unsigned char block[64]);

 private:
  uint32_t m_state[5];
  uint32_t m_count[2];  // bits fed so far, low word first
  unsigned char m_buffer[64];
  unsigned char m_digest[20];
};

// The 20 raw digest bytes of data.
std::string SHA1Digest(std::string_view data);
