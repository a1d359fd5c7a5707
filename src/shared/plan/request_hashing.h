// The request hash that binds a mutating operation request to its idempotency key, and the
// identifier rule of every operation request. The agent's journal stores the hash with the key
// and refuses the key when it comes back with another hash, so the bytes hashed here must be the
// same in every program: tag, one zero byte, the canonical JSON of the request's hash material.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"
#include "shared/plan/validation.h"

namespace corvel {

namespace RuntimeOperationRequestHashV1 {

/// The same 67 characters as the plan's identifiers; operation requests name plan identities.
inline constexpr std::string_view identifierCharacters = RuntimePlanV1Validator::identifierBytes;
inline constexpr std::size_t maximumIdentifierBytes = 128;

/// 1 to 128 bytes, each one of `identifierCharacters`. Every allowed character is ASCII, so any
/// non-ASCII text fails.
bool isIdentifier(std::string_view value);

/// "sha256:" and 64 lowercase hex digits of SHA-256 over `domainTag`, one 0x00 byte and the
/// canonical JSON of `material`. Throws CanonicalJsonError, unchanged, for a material that has
/// no canonical form (text that is not UTF-8).
std::string hash(const Json& material, std::string_view domainTag);

}  // namespace RuntimeOperationRequestHashV1

// The hash materials: exactly the fields that identify each request, never the request hash
// itself. They are only ever encoded; the canonical writer sorts their keys.

/// Of a begin-deployment request: the plan enters only through its plan hash.
struct DeploymentHashMaterial {
  std::string idempotencyKey;
  std::string planHash;
};

struct RollbackHashMaterial {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::optional<std::string> targetReleaseId = std::nullopt;
};

/// Of a publication link; `publicURL` is the URL text exactly as the request carries it.
struct PublicationHashMaterial {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string releaseId;
  std::string routeBindingId;
  std::string publicURL;
};

struct UnlinkHashMaterial {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string routeBindingId;
};

/// Shared by create (no backup identifier) and restore; only their tags tell them apart.
struct BackupHashMaterial {
  std::string idempotencyKey;
  std::string runtimeApplicationId;
  std::string datastoreId;
  std::optional<std::string> backupId = std::nullopt;
};

void to_json(Json& out, const DeploymentHashMaterial& value);
void to_json(Json& out, const RollbackHashMaterial& value);
void to_json(Json& out, const PublicationHashMaterial& value);
void to_json(Json& out, const UnlinkHashMaterial& value);
void to_json(Json& out, const BackupHashMaterial& value);

}  // namespace corvel
