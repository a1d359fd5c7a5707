// Standard base64, which is read only in its canonical form: what decodes encodes back to the
// same text.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shared/foundation/encoding.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin::fuzz::text(data, size);
  const auto decoded = base64Decode(text);
  if (decoded && base64Encode(*decoded) != text) std::abort();
  return 0;
}
