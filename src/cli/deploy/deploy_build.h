// The deploy's work with the agent before the app record: the folder's binding to one app, the
// plan draft, and the artifact preparation (at most twice).
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/controlcore/backend_client.h"
#include "cli/controlcore/project_metadata.h"
#include "cli/controlcore/runtime_cli_client.h"
#include "cli/deploy/deploy_command.h"
#include "cli/deploy/deploy_secrets.h"
#include "shared/agent/cli_project_binding.h"
#include "shared/plan/plan_draft.h"
#include "shared/plan/prepared_artifact.h"

namespace tavrin {

struct TavrinCLIDeployBinding {
  TavrinProjectMetadata metadata;
  corvel::RuntimeCLIProjectBinding binding;
};

/// What the deploy knows once the artifact is prepared; the later phases use all of it.
struct TavrinCLIDeployBuild {
  corvel::RuntimeCLIAccessToken token;
  TavrinCLIDeployBinding binding;
  std::optional<corvel::RuntimeDeploymentSummary> current;
  std::unique_ptr<BackendCLIClient> backend;  // built from the token
  CLISecretMaterial secrets;
  corvel::RuntimePlanDraftV1 draft;
  corvel::RuntimePreparedArtifactV2 artifact;

  const std::string& workspaceId() const { return token.orgId; }
};

namespace TavrinCLI {

/// From the validated settings to the prepared artifact: the resume material, readiness, the
/// binding, the current deployment, the backend client and the --address pre-flight, the secret
/// material (with the agent's reuse), the end of the
/// inspect phase and the whole build phase. `standardInput` feeds a standard-input secret.
TavrinCLIDeployBuild deployThroughBuild(const TavrinCLIDeploySettings& settings,
                                        RuntimeCLIClient& client, CLIOutputMode mode,
                                        std::ostream& out, std::ostream& err,
                                        int standardInput = 0);

/// The saved binding resolved by the agent, or (none saved, or --new) a binding the agent
/// proposes for a new project id, saved to .tavrin/project.json and then resolved. Throws the
/// store's and the agent's errors unchanged, and appMismatch when the agent's binding names
/// another app than the saved one.
TavrinCLIDeployBinding bindDeployProject(const TavrinCLIDeploySettings& settings,
                                         const std::string& workspaceId, RuntimeCLIClient& client);

/// The draft of the deploy's plan: the current deployment's identities where it has them, else
/// the binding's; pending capsule and release ids; the settings' service and release task.
corvel::RuntimePlanDraftV1 deployPlanDraft(
    const TavrinCLIDeploySettings& settings, const std::string& workspaceId,
    const corvel::RuntimeCLIProjectBinding& binding,
    const std::optional<corvel::RuntimeDeploymentSummary>& current,
    std::vector<corvel::RuntimeSecretReferenceV1> secrets);

/// Seals the folder through the agent for its source digest, prepares the artifact under the key
/// derived from it, and prepares once more under the second key when the current deployment
/// asks for it. A failed preparation becomes the build phase's deployment error; the build
/// values are zeroed on every way out.
corvel::RuntimePreparedArtifactV2 prepareDeployArtifact(
    const TavrinCLIDeploySettings& settings, const corvel::RuntimePlanDraftV1& draft,
    const std::string& projectKey, const std::optional<corvel::RuntimeDeploymentSummary>& current,
    CLISecretValues& buildValues, RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
