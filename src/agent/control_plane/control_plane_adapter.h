// The executor's control-plane adapter: once the gateway serves a new release (a deployment) or
// an earlier one again (a rollback), it proves the switch from the journal, registers the
// release's capsule and checks its signature against the verified signing keyset, registers the
// runtime instance, reports the inspection and switches the backend's runtime state. It never
// writes the journal; the executor records the outcome.
//
// Every call reads the journal and the credentials afresh; concurrent calls need no lock (the
// adapter holds no state) and each repeat sends the same requests, so the backend recognises it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/control_plane/database_plan_activation_observer.h"
#include "agent/control_plane/device_api_transport.h"
#include "agent/device/signing_keyset_loader.h"
#include "agent/executor/runtime_plan_adapters.h"

namespace tavrin {

class RuntimeStateJournal;

class URLSessionRuntimePlanControlPlaneAdapter final : public RuntimePlanControlPlaneAdapting {
 public:
  static constexpr std::string_view kLocalBindingPrefix = "local-corvellink-binding:";

  /// The journal must outlive the adapter.
  URLSessionRuntimePlanControlPlaneAdapter(
      RuntimeStateJournal& journal,
      std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
      std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader,
      std::shared_ptr<const corvel::http::HttpsClient> session = nullptr,
      RuntimePlanDeviceAPITransport::Clock now = nullptr);

  void recordActivation(const RuntimePlanExecutionContext& context,
                        const RuntimePlanGatewayOutput& gateway) override;
  void recordRollback(const RuntimePlanExecutionContext& context,
                      const RuntimePlanGatewayOutput& gateway,
                      const std::string& replacedReleaseId) override;

 private:
  RuntimeReleaseExecutionRecord exactRelease(const RuntimePlanExecutionContext& context);
  std::optional<std::string> exactRuntimeInstanceId(const std::optional<std::string>& releaseId,
                                                    const std::string& runtimeApplicationId);
  void registerInspectAndActivate(const RuntimePlanExecutionContext& context,
                                  const RuntimeReleaseExecutionRecord& release,
                                  const std::optional<std::string>& previousRuntimeInstanceId);

  RuntimeStateJournal& journal_;
  RuntimePlanDeviceAPITransport transport_;
  std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader_;
  // Rollbacks of database-aware releases: same journal, credentials, loader, session and clock.
  URLSessionRuntimeDatabasePlanActivationObserverV2 rollbackV2Observer_;
};

}  // namespace tavrin
