// The ignore file of a project folder, which its user writes, and the paths it is matched on.
#include "agent/host/build_context_records.h"
#include "agent/host/ignore_rules.h"
#include "fuzz/fuzz_support.h"
#include "shared/foundation/encoding.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  if (!corvel::isValidUtf8(text)) return 0;  // the loader checks it before parsing
  fuzz::refusedAs<SecureBuildContextFailure>([&] {
    const DockerIgnoreRules rules =
        DockerIgnoreRules::parse(text, kSecureBuildContextLimits.maximumDockerignoreRules,
                                 kSecureBuildContextLimits.maximumDockerignorePatternBytes);
    for (std::string_view path : {"a", "src/index.js", "node_modules/x/y.js", ".env", "a/b/c/d"}) {
      static_cast<void>(rules.isIgnored(path));
    }
  });
  static_cast<void>(DockerIgnoreRule::globRegex(text));
  return 0;
}
