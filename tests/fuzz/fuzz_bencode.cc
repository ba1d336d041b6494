// Decodes arbitrary bytes. Whatever decodes must re-encode to bytes that decode again to the
// same canonical form: the decoder and encoder agree on every input. The complete decode (state
// files) accepts only what the lenient one gives the same way, dropping no byte, and accepts
// every canonical encoding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bencode/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<CAtom> atom = Decode(input, 0);
  std::unique_ptr<CAtom> whole = DecodeComplete(input);
  if (whole && (!atom || Encode(whole.get()) != Encode(atom.get()) ||
                Encode(whole.get()).size() != input.size())) {
    std::abort();
  }
  if (!atom) return 0;
  const std::string encoded = Encode(atom.get());
  if (static_cast<int64_t>(encoded.size()) != atom->EncodedLength()) std::abort();
  std::unique_ptr<CAtom> again = Decode(encoded, 0);
  if (!again || Encode(again.get()) != encoded) std::abort();
  std::unique_ptr<CAtom> wholeAgain = DecodeComplete(encoded);
  if (!wholeAgain || Encode(wholeAgain.get()) != encoded) std::abort();
  return 0;
}
