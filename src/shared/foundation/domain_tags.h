// Every domain-separation tag of the system, in one place. Stored hashes and digests depend on
// these exact bytes: a tag is never changed once chosen; a new purpose gets a new tag.
#pragma once

#include <string_view>

namespace corvel::DomainTags {

/// First line of the names digest of a runtime secret envelope.
inline constexpr std::string_view kRuntimeSecretNames = "tavrin.runtime-secret-names.v1";
/// First line of the names digest of a build secret envelope.
inline constexpr std::string_view kBuildSecretNames = "tavrin.build-secret-names.v1";
/// Prefix of the digest from which a CLI project's proposed application identifiers are made;
/// the hosting profile's identifier follows it directly.
inline constexpr std::string_view kCLIProjectBindingProposal = "tavrin.cli-project-binding.v1";
/// The project key of a folder's binding (.tavrin/project.json): SHA-256 of this tag, one zero
/// byte and the project id. The agent's binding registry is keyed by it.
inline constexpr std::string_view kCLIProjectKey = "tavrin.cli-project-key.v1";

/// Request hashes of the mutating operation requests, one tag per purpose. Clients compute them
/// and the agent recomputes them, so every program must use these same bytes.
inline constexpr std::string_view kBeginDeploymentRequest = "tavrin.begin-deployment-request.v1";
inline constexpr std::string_view kRollbackRequest = "tavrin.rollback-request.v1";
inline constexpr std::string_view kPublicationLinkRequest = "tavrin.publication-link-request.v1";
inline constexpr std::string_view kPublicationUnlinkRequest =
    "tavrin.publication-unlink-request.v1";
inline constexpr std::string_view kCreateBackupRequest = "tavrin.create-backup-request.v1";
inline constexpr std::string_view kRestoreBackupRequest = "tavrin.restore-backup-request.v1";

/// Plan hashes of V1 runtime plans; hashed followed by one zero byte.
inline constexpr std::string_view kRuntimePlanV1Hash = "tavrin.runtime-plan-hash.v1";
/// Plan hashes of V2 runtime plans (plans with database attachments); hashed followed by one
/// zero byte.
inline constexpr std::string_view kRuntimePlanV2Hash = "tavrin.runtime-plan-hash.v2";
/// Hashes of a release's canonical egress policy; hashed followed by one zero byte. The egress
/// proxy program carries the same bytes and refuses a policy whose hash differs.
inline constexpr std::string_view kEgressPolicyHash = "tavrin.egress-policy-hash.v1";
/// Hashes of a release's canonical private DNS mapping; hashed followed by one zero byte. Shared
/// with the egress proxy program like the policy's.
inline constexpr std::string_view kPrivateDNSMappingV2Hash = "tavrin.private-dns-hash.v2";
/// Request hashes of V2 deploy-plan requests; hashed followed by one zero byte.
inline constexpr std::string_view kDeployPlanV2Request = "tavrin.deploy-plan-request.v2";

/// Request hashes of stand-alone database operation requests; hashed followed by one zero byte.
inline constexpr std::string_view kDatabaseOperationRequestV2 =
    "tavrin.database-operation-request.v2";
/// Request hashes of database mutation requests (an operation with what it installs); hashed
/// followed by one zero byte.
inline constexpr std::string_view kDatabaseMutationRequestV2 =
    "tavrin.database-mutation-request.v2";

/// Request hashes of prepare-artifact requests; hashed followed by one zero byte.
inline constexpr std::string_view kPrepareArtifactRequest = "tavrin.prepare-artifact-request.v1";
/// Seeds the order in which subnets are tried for an agent network (followed by one zero byte);
/// changing it moves every network's preferred blocks.
inline constexpr std::string_view kDockerNetworkSubnetSeed = "tavrin.docker-network-subnet-seed.v1";
/// Names keychain item files (the item's class and name hashed under it); changing it loses
/// every stored item.
inline constexpr std::string_view kKeychainItemFileName = "tavrin.keychain-item-file.v1";
/// First line of the text whose digest names an application secret's keychain account; changing
/// it loses every stored application secret.
inline constexpr std::string_view kApplicationSecretAccount = "tavrin.application-secret-account.v1";

/// Registration keys of runtime instances at the backend: the key is "runtime-instance-" and the
/// SHA-256 of this tag, one zero byte and the runtime instance identifier (39 characters).
inline constexpr std::string_view kRuntimeInstanceRegistration =
    "tavrin.runtime-instance-registration.v1";
/// Local route-binding identifiers of gateway activations: SHA-256 of this tag and the
/// activation's fields, joined by zero bytes (34 characters).
inline constexpr std::string_view kLocalCorvelLinkBinding = "tavrin.local-corvellink-binding.v2";

}  // namespace corvel::DomainTags
