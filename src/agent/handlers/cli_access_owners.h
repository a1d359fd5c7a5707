// The command-line access objects as the handlers call them: thin adapters over the objects the
// service built, and the per-request resumer and secret reuser.
#pragma once

#include <memory>

#include "agent/handlers/handler_owners.h"

namespace tavrin {

class RuntimeCLIAuthorizationManager;
class RuntimeCLIExecutableInstaller;
class RuntimeCLIProjectBindingRegistry;

std::shared_ptr<RuntimeCLIAuthorizationManaging> cliAuthorizationOwner(
    std::shared_ptr<RuntimeCLIAuthorizationManager> manager);
std::shared_ptr<RuntimeCLIExecutableInstalling> cliExecutableOwner(
    std::shared_ptr<RuntimeCLIExecutableInstaller> installer);
std::shared_ptr<RuntimeCLIProjectBindingRegistering> cliProjectBindingOwner(
    std::shared_ptr<RuntimeCLIProjectBindingRegistry> registry);

/// One resumer over the journal's records, the secret store, the secure source check and both
/// executors; it keeps every part alive until it is dropped.
std::shared_ptr<RuntimeCLIProjectDeploymentResuming> makeCLIDeploymentResumer(
    const RuntimeCLIProjectDeploymentResumerParts& parts);
std::shared_ptr<RuntimeCLIProjectSecretReusing> makeCLISecretReuser(
    std::shared_ptr<RuntimeStateJournal> journal,
    std::shared_ptr<RuntimeApplicationSecretStore> secretStore);

}  // namespace tavrin
