// Request envelopes as the agent decodes them from its peers, and response envelopes as the
// clients decode them, through the one wire codec; what decodes must encode again.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "shared/agent/application_deletion.h"
#include "shared/agent/cli_deployment_resume.h"
#include "shared/agent/cli_intents.h"
#include "shared/agent/plan_deployment.h"
#include "shared/agent/runtime_environment.h"
#include "shared/agent/wire_codec.h"

using namespace corvel;

namespace {

// Decodes the input as T and encodes the result. A DomainError ends the attempt quietly, while any
// other exception leaves the harness.
template <class T>
void roundTrip(std::span<const std::uint8_t> input) {
  tavrin::fuzz::refusedAs<DomainError>([&] {
    const T decoded = RuntimeAgentWireCodec::decode<T>(input);
    RuntimeAgentWireCodec::encode(decoded);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no byte to choose a type with, and size - 1 below would wrap round to a
  // huge length.
  if (size == 0) return 0;
  const auto input = tavrin::fuzz::bytes(data + 1, size - 1);
  // The first byte chooses the envelope type and the rest is the envelope, so a byte of 10 gives
  // 2, the V2 deploy request. The default takes remainder 7 only. Changing the divisor or the
  // order of the cases gives saved inputs another meaning.
  switch (data[0] % 8) {
    case 0:
      roundTrip<RuntimeAgentRequest<RuntimeAgentEmptyPayload>>(input);
      break;
    case 1:
      roundTrip<RuntimeAgentRequest<RuntimeDeployPlanV1Request>>(input);
      break;
    case 2:
      roundTrip<RuntimeAgentRequest<RuntimeDeployPlanV2Request>>(input);
      break;
    case 3:
      roundTrip<RuntimeAgentRequest<RuntimeCLIProjectDeploymentIntentV1>>(input);
      break;
    case 4:
      roundTrip<RuntimeAgentRequest<RuntimeApplicationDeletionRequestV2>>(input);
      break;
    case 5:
      roundTrip<RuntimeAgentRequest<RuntimeEnvironmentMutationRequestV1>>(input);
      break;
    case 6:
      roundTrip<RuntimeAgentResponse<RuntimeCLIProjectDeploymentResumeResultV1>>(input);
      break;
    default:
      roundTrip<RuntimeAgentResponse<RuntimeEnvironmentListV1>>(input);
      break;
  }
  return 0;
}
