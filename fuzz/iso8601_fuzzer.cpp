// Dates of exchanged documents: what parses writes a date that parses again.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shared/foundation/iso8601.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = CorvelISO8601::parse(tavrin::fuzz::text(data, size));
  if (!parsed) return 0;
  const std::string written = CorvelISO8601::format(*parsed);
  const auto again = CorvelISO8601::parse(written);
  if (!again || CorvelISO8601::format(*again) != written) std::abort();
  return 0;
}
