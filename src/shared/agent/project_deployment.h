// The plan-less deployment of a project folder, which the agent still serves on its desktop-side
// service: the agent builds the folder itself and starts it with the given port and limits. This
// system's own clients deploy through runtime plans and never send it.
//
// Neither record validates itself; the agent checks a received request with
// `requireValidDeployProjectParameters` after it has read and proved both secret envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/agent/secret_envelope.h"
#include "shared/foundation/app_resources.h"
#include "shared/foundation/json.h"

namespace corvel {

/// The identifiers are lookup keys until they pass the safe-identifier rule. `appName` is free
/// text (any characters): a lookup key and display value that never becomes a path, a label or a
/// command argument.
struct RuntimeDeployProjectRequest {
  std::string workspaceId;
  std::optional<std::string> appId = std::nullopt;  // absent: the agent makes a new one
  std::string appName;
  std::string versionId;
  std::int64_t internalPort = 0;
  AppResources resources;
  // The build envelope's metadata, spread out.
  std::uint16_t buildSecretCount = 0;
  std::uint64_t buildSecretPayloadBytes = 0;
  std::string buildSecretNamesSHA256;
  // The runtime envelope's metadata, spread out; unlike the plan request it has the payload digest.
  std::uint16_t runtimeSecretCount = 0;
  std::uint64_t runtimeSecretPayloadBytes = 0;
  std::string runtimeSecretPayloadSHA256;
  std::string runtimeSecretNamesSHA256;
  std::optional<std::string> localRecordId = std::nullopt;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::optional<std::string> runtimeApplicationId = std::nullopt;  // equals appId when both given
  std::optional<std::string> releaseId = std::nullopt;             // equals versionId when given

  /// What the build envelope on its pipe must match.
  BuildSecretEnvelopeMetadata buildSecretMetadata() const;
  /// What the runtime envelope on its pipe must match.
  RuntimeSecretEnvelopeMetadata runtimeSecretMetadata() const;

  bool operator==(const RuntimeDeployProjectRequest&) const = default;
};

void to_json(Json& out, const RuntimeDeployProjectRequest& value);
void from_json(const Json& in, RuntimeDeployProjectRequest& value);

/// The agent's field checks of a received request, in order; `directoryDescriptor` is the
/// descriptor of the project folder that came with the call. Throws invalidRequest without a
/// failure reason: one message for the deployment parameters, another for the resource limits
/// (memory 128-32768 MiB, CPU 0.25-16 cores; the disk allowance is not limited here).
void requireValidDeployProjectParameters(const RuntimeDeployProjectRequest& request,
                                         int directoryDescriptor);

/// The identifiers are lookup keys as the agent reports them; clients never turn them into a path,
/// a label or a command argument.
struct RuntimeDeployProjectResult {
  std::string runtimeBackend;    // "docker_desktop"
  std::string appId;             // the request's, or the one the agent made
  std::string routeBindingId;    // "local-docker-<appId>"
  std::string publicURL;         // absolute URL text, "http://127.0.0.1:<port>/"
  std::string capsuleId;         // "docker-<versionId>"
  std::string versionId;         // the request's
  std::uint64_t generation = 0;  // 1 for this kind of deployment
  std::string ociDigest;         // of the built image
  std::string providerInstance;  // the container instance, "<appId>-<versionId>"
  std::optional<std::string> localRecordId = std::nullopt;
  std::optional<std::string> controlPlaneAppId = std::nullopt;
  std::optional<std::string> runtimeApplicationId = std::nullopt;
  std::optional<std::string> releaseId = std::nullopt;
  std::optional<std::string> runtimeInstanceId = std::nullopt;
  std::optional<std::string> providerInstanceId = std::nullopt;
  std::optional<std::string> datastoreId = std::nullopt;

  bool operator==(const RuntimeDeployProjectResult&) const = default;
};

/// Decoding fails on a `public_url` that is not an absolute URL; the text is kept as written.
void to_json(Json& out, const RuntimeDeployProjectResult& value);
void from_json(const Json& in, RuntimeDeployProjectResult& value);

}  // namespace corvel
