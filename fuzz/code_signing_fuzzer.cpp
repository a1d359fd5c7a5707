// Code requirements and signed-bundle manifests, which the peer check reads for every peer
// before any signature is verified.
#include "fuzz/fuzz_support.h"
#include "platform/codesign/code_requirement.h"
#include "platform/codesign/code_signature_manifest.h"

using namespace corvel::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin::fuzz::text(data, size);
  if (const auto requirement = CodeRequirement::compile(text)) {
    static_cast<void>(
        codeRequirementText(requirement->identifiers(), requirement->teamIdentifier()));
  }
  static_cast<void>(readManifest(text));  // never throws
  return 0;
}
