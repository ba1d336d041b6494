// DecodeMultipart never crashes on arbitrary requests, and every form it returns has the
// shape its readers rely on: a dictionary per part with a "disposition" dictionary of strings
// and a "data" string taken from the body.
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<CAtomList> form = DecodeMultipart(buffer);
  if (!form) return 0;
  if (buffer.find("boundary=") == std::string_view::npos) std::abort();
  for (const std::unique_ptr<CAtom>& item : form->GetValuePtr()) {
    const CAtomDicti* part = AtomAs<CAtomDicti>(item.get());
    if (part == nullptr) std::abort();
    const CAtomDicti* disposition = part->GetItemAs<CAtomDicti>("disposition");
    const CAtomString* content = part->GetItemAs<CAtomString>("data");
    if (disposition == nullptr || content == nullptr) std::abort();
    if (buffer.find(content->GetValue()) == std::string_view::npos) std::abort();
    for (const auto& [key, value] : disposition->GetValuePtr()) {
      if (AtomAs<CAtomString>(value.get()) == nullptr) std::abort();
    }
  }
  return 0;
}
