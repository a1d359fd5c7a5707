// URLs that records derive or check.
#include "fuzz/fuzz_support.h"
#include "shared/foundation/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto url = corvel::parseUrl(tavrin::fuzz::text(data, size))) {
    static_cast<void>(corvel::parseUrl(url->text));
  }
  return 0;
}
