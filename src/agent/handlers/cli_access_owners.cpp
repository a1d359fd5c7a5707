/*
 * Adapts the concrete command-line access objects to the abstract interfaces the handlers hold.
 * Three adapters each share one object the service built and forward calls to it, so the state
 * lives in that object and not in the adapter. The other two wrappers assemble a worker from
 * parts: they own the shared pointers, build journal records over them and then pass each request
 * through. Secrets arrive as borrowed envelopes and go on as byte views, except the authorization
 * credential, which becomes a text copy. The factories at the end are the way in, since the
 * classes sit in an unnamed namespace.
 */
#include "agent/handlers/cli_access_owners.h"

#include <optional>
#include <span>
#include <utility>

#include "agent/cli_access/cli_authorization_manager.h"
#include "agent/cli_access/cli_deployment_resumer.h"
#include "agent/cli_access/cli_executable_installer.h"
#include "agent/cli_access/cli_project_binding_registry.h"
#include "agent/cli_access/cli_secret_reuser.h"
#include "agent/executor/runtime_plan_executor.h"

namespace tavrin {
namespace {

class ManagedCLIAuthorization final : public RuntimeCLIAuthorizationManaging {
 public:
  // Takes shared ownership. The manager must not be null, as every method dereferences it without
  // a test.
  explicit ManagedCLIAuthorization(std::shared_ptr<RuntimeCLIAuthorizationManager> manager)
      : manager_(std::move(manager)) {}

  corvel::RuntimeCLIAuthorizationStatus status() override { return manager_->status(); }
  // The interface hands over raw bytes but the manager takes text, so the bytes are copied into a
  // string that lives just until the manager has returned its status.
  corvel::RuntimeCLIAuthorizationStatus install(const corvel::RuntimeCLIInstallRequest& request,
                                                const corvel::SecretBytes& credential) override {
    // The handler checked the bytes against the request's length and digest; the copy wipes
    // itself.
    const corvel::SecretString text(credential.view());
    return manager_->install(request, text);
  }
  corvel::RuntimeCLIAuthorizationStatus lock() override { return manager_->lock(); }
  corvel::RuntimeCLIAuthorizationStatus disable() override { return manager_->disable(); }
  corvel::RuntimeCLIAccessToken accessToken() override { return manager_->accessToken(); }

 private:
  std::shared_ptr<RuntimeCLIAuthorizationManager> manager_;
};

class InstallerCLIExecutable final : public RuntimeCLIExecutableInstalling {
 public:
  explicit InstallerCLIExecutable(std::shared_ptr<RuntimeCLIExecutableInstaller> installer)
      : installer_(std::move(installer)) {}

  // The path is passed on as given; judging it is left to the installer.
  corvel::RuntimeCLIExecutableStatus status(const std::string& executablePath) override {
    return installer_->status(executablePath);
  }
  corvel::RuntimeCLIExecutableStatus install(const std::string& executablePath) override {
    return installer_->install(executablePath);
  }

 private:
  std::shared_ptr<RuntimeCLIExecutableInstaller> installer_;
};

// Three of the calls have to yield a binding. The other two, remove and existing, may yield an
// empty optional instead, which the resume and reuse handlers read from existing as a project key
// without a binding.
class RegistryCLIProjectBindings final : public RuntimeCLIProjectBindingRegistering {
 public:
  explicit RegistryCLIProjectBindings(std::shared_ptr<RuntimeCLIProjectBindingRegistry> registry)
      : registry_(std::move(registry)) {}

  corvel::RuntimeCLIProjectBinding proposed(
      const corvel::RuntimeCLIProjectBindingRequest& request) override {
    return registry_->proposed(request);
  }
  corvel::RuntimeCLIProjectBinding resolve(
      const corvel::RuntimeCLIProjectBindingRequest& request) override {
    return registry_->resolve(request);
  }
  corvel::RuntimeCLIProjectBinding bind(const corvel::RuntimeCLIProjectBindRequest& request) override {
    return registry_->bind(request);
  }
  std::optional<corvel::RuntimeCLIProjectBinding> remove(
      const corvel::RuntimeCLIProjectBindingRemoveRequest& request) override {
    return registry_->remove(request);
  }
  std::optional<corvel::RuntimeCLIProjectBinding> existing(const std::string& projectKey) override {
    return registry_->existing(projectKey);
  }

 private:
  std::shared_ptr<RuntimeCLIProjectBindingRegistry> registry_;
};

// A resumed database-aware plan goes to the database plan executor with the decoded values.
class DatabasePlanResumer final : public RuntimeCLIProjectPlanV2Resuming {
 public:
  // Borrows the executor by reference, so whoever holds this object must keep the executor alive;
  // the deployment resumer below does so through its parts.
  explicit DatabasePlanResumer(RuntimeDatabasePlanDeploying& executor) : executor_(executor) {}
  corvel::RuntimeDeployPlanV2Result deploy(const corvel::RuntimeDeployPlanV2Request& request,
                                           int directoryFileDescriptor,
                                           const RuntimeApplicationSecretValues& buildSecrets,
                                           const RuntimeApplicationSecretValues& runtimeSecrets) override {
    return executor_.deploy(request, directoryFileDescriptor, buildSecrets, runtimeSecrets);
  }

 private:
  RuntimeDatabasePlanDeploying& executor_;
};

// Keeps an absent envelope apart from an empty one: a null pointer gives an empty optional, while
// a present envelope of 0 bytes gives a span of length 0. The span only borrows, so the envelope
// has to outlive its use.
std::optional<std::span<const std::uint8_t>> bytesOf(const corvel::SecretBytes* envelope) {
  if (envelope == nullptr) return std::nullopt;
  return envelope->bytes();
}

class RequestCLIDeploymentResumer final : public RuntimeCLIProjectDeploymentResuming {
 public:
  // Every part dereferenced here must be set, because the members are built from the pointers
  // without a check. Initialisation follows declaration order, so parts_ is in place before
  // records_, v1_ and v2_ read it, and the default-constructed sourceValidator_ exists before
  // resumer_ takes it.
  explicit RequestCLIDeploymentResumer(RuntimeCLIProjectDeploymentResumerParts parts)
      : parts_(std::move(parts)),
        records_(*parts_.journal),
        v1_(*parts_.v1Executor),
        v2_(*parts_.v2Executor),
        resumer_(records_, *parts_.secretStore, sourceValidator_, v1_, v2_) {}

  // One entry point serves both forms of the request: the handler without secrets passes three
  // null pointers, the one with secrets three set ones. The envelopes are borrowed and must stay
  // alive until this returns.
  corvel::RuntimeCLIProjectDeploymentResumeResultV1 resume(
      const corvel::RuntimeCLIProjectDeploymentResumeRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding, int directoryFileDescriptor,
      const corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1* suppliedRequest,
      const corvel::SecretBytes* buildSecretEnvelope,
      const corvel::SecretBytes* runtimeSecretEnvelope) override {
    std::optional<corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1> supplied;
    // The resumer takes an optional value rather than a pointer, so a supplied request is copied
    // in and a null one leaves the optional empty.
    if (suppliedRequest != nullptr) supplied = *suppliedRequest;
    return resumer_.resume(request, binding, directoryFileDescriptor, supplied,
                           bytesOf(buildSecretEnvelope), bytesOf(runtimeSecretEnvelope));
  }

 private:
  // Declared first, so it is initialised first and destroyed last. Moved below the members built
  // from it, it would be read before it was constructed.
  RuntimeCLIProjectDeploymentResumerParts parts_;
  JournalRuntimeCLIProjectRecords records_;
  SecureRuntimeCLIProjectSourceValidator sourceValidator_;
  RuntimePlanExecutorCLIProjectResumer v1_;
  DatabasePlanResumer v2_;
  RuntimeCLIProjectDeploymentResumer resumer_;
};

class RequestCLISecretReuser final : public RuntimeCLIProjectSecretReusing {
 public:
  // The pointers move into the members first, and the records and the reuser are built from those
  // members. The parameters are already empty by then and must not be dereferenced.
  RequestCLISecretReuser(std::shared_ptr<RuntimeStateJournal> journal,
                         std::shared_ptr<RuntimeApplicationSecretStore> secretStore)
      : journal_(std::move(journal)),
        secretStore_(std::move(secretStore)),
        records_(*journal_),
        reuser_(records_, *secretStore_) {}

  // Both envelopes are references, so unlike a resume this call has no form without secrets and
  // needs no null case.
  corvel::RuntimeCLIProjectSecretReuseResultV1 reuse(
      const corvel::RuntimeCLIProjectSecretReuseRequestV1& request,
      const corvel::RuntimeCLIProjectBinding& binding, const corvel::SecretBytes& buildSecretEnvelope,
      const corvel::SecretBytes& runtimeSecretEnvelope) override {
    return reuser_.reuse(request, binding, buildSecretEnvelope.bytes(),
                         runtimeSecretEnvelope.bytes());
  }

 private:
  // Both pointers have to stay above records_ and reuser_, which are built from them and are torn
  // down before them.
  std::shared_ptr<RuntimeStateJournal> journal_;
  std::shared_ptr<RuntimeApplicationSecretStore> secretStore_;
  JournalRuntimeCLIProjectRecords records_;
  RuntimeCLIProjectSecretReuser reuser_;
};

}  // namespace

std::shared_ptr<RuntimeCLIAuthorizationManaging> cliAuthorizationOwner(
    std::shared_ptr<RuntimeCLIAuthorizationManager> manager) {
  return std::make_shared<ManagedCLIAuthorization>(std::move(manager));
}

std::shared_ptr<RuntimeCLIExecutableInstalling> cliExecutableOwner(
    std::shared_ptr<RuntimeCLIExecutableInstaller> installer) {
  return std::make_shared<InstallerCLIExecutable>(std::move(installer));
}

std::shared_ptr<RuntimeCLIProjectBindingRegistering> cliProjectBindingOwner(
    std::shared_ptr<RuntimeCLIProjectBindingRegistry> registry) {
  return std::make_shared<RegistryCLIProjectBindings>(std::move(registry));
}

std::shared_ptr<RuntimeCLIProjectDeploymentResuming> makeCLIDeploymentResumer(
    const RuntimeCLIProjectDeploymentResumerParts& parts) {
  // Copies the parts, so the resumer gets its own share in them and the caller's struct may go out
  // of scope at once.
  return std::make_shared<RequestCLIDeploymentResumer>(parts);
}

std::shared_ptr<RuntimeCLIProjectSecretReusing> makeCLISecretReuser(
    std::shared_ptr<RuntimeStateJournal> journal,
    std::shared_ptr<RuntimeApplicationSecretStore> secretStore) {
  return std::make_shared<RequestCLISecretReuser>(std::move(journal), std::move(secretStore));
}

}  // namespace tavrin
