// Linked into every fuzz target: libFuzzer calls this once before the first input. Rejection
// lines would otherwise be written for most inputs, gigabytes in a long run, and writing them
// costs more than the parsing they report.
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  LogSetQuiet(true);
  return 0;
}
