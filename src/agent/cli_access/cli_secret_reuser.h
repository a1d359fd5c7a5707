// The reuse of a published deployment's secret references by a redeploy from the command-line
// tool: when the tool's intent still describes the published plan's identity and environment,
// and the external values it holds are byte for byte the stored ones, the answer is the
// published plan's references (name, scope, version), so no new secret version is stored.
// Values never leave the agent; nothing is changed.
#pragma once

#include <cstdint>
#include <span>

#include "agent/cli_access/cli_deployment_resumer.h"
#include "shared/agent/cli_deployment_resume.h"
#include "shared/agent/cli_project_binding.h"

namespace tavrin {

/// Made for one request; the roles it holds must outlive it.
class RuntimeCLIProjectSecretReuser {
 public:
  RuntimeCLIProjectSecretReuser(RuntimeCLIProjectPublishedSecretSelecting& journal,
                                RuntimeCLIApplicationSecretResolving& secretStore)
      : journal_(journal), secretStore_(secretStore) {}

  /// Throws the contracts' validation errors, invalidBinding of the resumer, and the journal's,
  /// the envelopes' and the secret store's errors unchanged; a plan that no longer fits, or a
  /// supplied value that differs, is the answer `notFound`. Every value it held is wiped on
  /// every exit.
  corvel::RuntimeCLIProjectSecretReuseResultV1 reuse(
      const corvel::RuntimeCLIProjectSecretReuseRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding,
      std::span<const std::uint8_t> buildSecretEnvelope,
      std::span<const std::uint8_t> runtimeSecretEnvelope);

 private:
  RuntimeCLIProjectPublishedSecretSelecting& journal_;
  RuntimeCLIApplicationSecretResolving& secretStore_;
};

}  // namespace tavrin
