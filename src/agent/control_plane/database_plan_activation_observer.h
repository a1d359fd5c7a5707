// Tells the backend that a release of a database-aware plan is now the active release of its
// application on this computer: after a database-aware deployment routed its candidate, or after
// a rollback to such a release. It first proves from the journal that the activation is exactly
// the one the journal records, then registers the capsule with its binding contracts and checks
// its signature, registers the runtime instance, reports the inspection and switches the
// runtime state, each answer checked field by field. It never writes the journal.
//
// Holds no state between calls; concurrent calls need no lock, and a repeat sends the same
// requests (the same registration key and idempotency key), so the backend recognises it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/control_plane/control_plane_records.h"
#include "agent/control_plane/device_api_transport.h"
#include "agent/device/signing_keyset_loader.h"
#include "agent/executor/runtime_plan_adapters.h"
#include "agent/records/database_plan_activation_records.h"

namespace tavrin {

class RuntimeStateJournal;

/// What the database-aware plan executor needs of the observer.
class RuntimeDatabasePlanActivationObservingV2 {
 public:
  virtual ~RuntimeDatabasePlanActivationObservingV2() = default;
  /// Records a deployment's routed candidate as the application's active instance. Throws
  /// RuntimePlanActivationAdapterError, the journal's, the plan model's or the transport's
  /// errors. Blocks on the network.
  virtual void acknowledgeDatabasePlanActivationV2(
      const RuntimeDatabasePlanActivationContextV2& context,
      const RuntimeDatabasePlanCandidateV2& candidate, const RuntimeDatabasePlanRouteV2& route) = 0;
};

class URLSessionRuntimeDatabasePlanActivationObserverV2 final
    : public RuntimeDatabasePlanActivationObservingV2 {
 public:
  /// Largest signed V2 capsule payload accepted.
  static constexpr std::size_t kMaximumSignedPayloadBytes = 196608;

  /// The journal must outlive the observer.
  URLSessionRuntimeDatabasePlanActivationObserverV2(
      RuntimeStateJournal& journal,
      std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
      std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader,
      std::shared_ptr<const corvel::http::HttpsClient> session = nullptr,
      RuntimePlanDeviceAPITransport::Clock now = nullptr);

  void acknowledgeDatabasePlanActivationV2(const RuntimeDatabasePlanActivationContextV2& context,
                                           const RuntimeDatabasePlanCandidateV2& candidate,
                                           const RuntimeDatabasePlanRouteV2& route) override;

  /// A rollback's target release, whose journal holds a database-aware plan, recorded as the
  /// active instance again (it replaces `replacedReleaseId`). `gateway` is what the rollback's
  /// gateway activation returned.
  void acknowledgeRollbackV2(const RuntimePlanExecutionContext& context,
                             const RuntimePlanGatewayOutput& gateway,
                             const std::string& replacedReleaseId);

  /// Exactly one release key names the answer's signing key, the answer is of contract 2, and
  /// the signature verifies over the rebuilt V2 payload of at most 196,608 bytes. Never throws.
  static bool verifyCapsuleSignatureV2(const RuntimeCapsuleResponse& answer,
                                       const std::string& deviceId,
                                       const RuntimeVerifiedGatewayKeyset& keyset);

 private:
  /// Deployment: none; rollback: the release it replaces.
  using Authority = std::optional<std::string>;

  void acknowledgeActivationV2(const RuntimeDatabasePlanActivationContextV2& context,
                               const RuntimeDatabasePlanCandidateV2& candidate,
                               const RuntimeDatabasePlanRouteV2& route,
                               const Authority& rollbackOf);
  std::optional<std::string> previousRuntimeInstanceId(
      const RuntimeDatabasePlanActivationContextV2& context);

  RuntimeStateJournal& journal_;
  RuntimePlanDeviceAPITransport transport_;
  std::shared_ptr<RuntimeSigningKeysetLoading> signingKeysetLoader_;
};

}  // namespace tavrin
