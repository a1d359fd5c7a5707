// The shared JSON reader and record helpers, the canonical writer over what they read, and the
// records that arrive from peers or come back from the agent's own files.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shared/agent/secret_envelope.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/device_status.h"
#include "shared/foundation/github_repository.h"
#include "shared/foundation/json.h"
#include "shared/foundation/managed_app_address.h"
#include "shared/foundation/readiness.h"
#include "shared/foundation/route_binding.h"
#include "shared/plan/build_plan.h"
#include "shared/plan/data_plan.h"
#include "shared/plan/plan.h"

using namespace corvel;

namespace {

// What decodes writes again, canonically: a parsed document always has a canonical form.
template <class T>
void record(const Json& document) {
  tavrin::fuzz::refusedAs<JsonDecodeError>(
      [&] { canonicalJson(encodeJson(decodeJson<T>(document))); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json document;
  try {
    document = parseJson(tavrin::fuzz::text(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const std::string canonical = canonicalJson(document);
  if (canonicalJson(parseJson(canonical)) != canonical) std::abort();  // a fixed point

  record<std::vector<std::string>>(document);
  record<std::vector<std::int64_t>>(document);
  record<std::uint16_t>(document);
  record<double>(document);
  record<Timestamp>(document);
  record<RuntimeSecretEnvelopeMetadata>(document);
  record<RouteBinding>(document);
  record<DeviceStatus>(document);
  record<GitHubRepository>(document);
  record<ManagedAppAddress>(document);
  record<ProductionReadinessReport>(document);
  record<RuntimeBuildPlanV1>(document);
  record<RuntimeDataPlanV1>(document);
  record<RuntimePlanV1>(document);
  return 0;
}
