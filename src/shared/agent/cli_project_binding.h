// The records of CLI project bindings: which application a project folder deploys to, keyed by
// the project's key, as the command-line tool asks for them and as the agent stores them. Unlike
// most agent records their JSON keys are the field names in lower camel case; a binding's JSON
// form is also its form in the agent's registry file.
//
// The project key and the three application identifiers are lookup keys only: they are compared
// as exact text and never become a path, a label or a command argument here; whatever makes a
// name of one applies the safe-identifier rule first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace corvel {

/// Exactly 64 of "0"-"9" and "a"-"f": a SHA-256 digest in lowercase hex, treated as opaque.
bool isCLIProjectKey(std::string_view value);
/// 1 to 120 bytes of UTF-8, any characters.
bool isCLIProjectDisplayName(std::string_view value);
/// 1 to 128 bytes of UTF-8, any characters: a local record, control-plane or runtime identifier.
bool isCLIProjectApplicationIdentifier(std::string_view value);

inline constexpr std::size_t kCLIProjectKeyLength = 64;
inline constexpr std::size_t kMaximumCLIProjectDisplayNameBytes = 120;
inline constexpr std::size_t kMaximumCLIProjectApplicationIdentifierBytes = 128;

/// Names a project to propose or resolve its binding.
struct RuntimeCLIProjectBindingRequest {
  std::string projectKey;
  std::string displayName;  // used only when the call creates a binding

  bool operator==(const RuntimeCLIProjectBindingRequest&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectBindingRequest& value);
void from_json(const Json& in, RuntimeCLIProjectBindingRequest& value);

struct RuntimeCLIProjectBindingRemoveRequest {
  std::string projectKey;

  bool operator==(const RuntimeCLIProjectBindingRemoveRequest&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectBindingRemoveRequest& value);
void from_json(const Json& in, RuntimeCLIProjectBindingRemoveRequest& value);

struct RuntimeCLIProjectBindRequest {
  std::string projectKey;
  std::string localRecordId;
  std::string controlPlaneAppId;
  std::string runtimeApplicationId;
  std::string displayName;  // used only when the call creates a binding

  bool operator==(const RuntimeCLIProjectBindRequest&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectBindRequest& value);
void from_json(const Json& in, RuntimeCLIProjectBindRequest& value);

/// One binding as the agent stores and returns it. No operation changes a stored binding, so
/// `updatedAt` always equals `createdAt`.
struct RuntimeCLIProjectBinding {
  std::string projectKey;  // unique within one registry
  std::string localRecordId;
  std::string controlPlaneAppId;
  std::string runtimeApplicationId;
  std::string displayName;
  Timestamp createdAt;
  Timestamp updatedAt;

  bool operator==(const RuntimeCLIProjectBinding&) const = default;
};

void to_json(Json& out, const RuntimeCLIProjectBinding& value);
void from_json(const Json& in, RuntimeCLIProjectBinding& value);

/// The errors of the binding operations, as they reach the command-line tool: internalFailure of
/// the agent domain with the agent's general message and the cause as failure reason.
namespace RuntimeCLIProjectBindingErrors {
/// A request outside the value domains, or a bind that the binding rules refuse.
DomainError invalidRequest();
/// A stored registry that is not a valid registry document.
DomainError invalidRegistry();
}  // namespace RuntimeCLIProjectBindingErrors

/// The agent's checks of the value domains, run before the registry is read. Each throws
/// RuntimeCLIProjectBindingErrors::invalidRequest(), naming neither field nor value.
void requireValidOnReceipt(const RuntimeCLIProjectBindingRequest& request);
void requireValidOnReceipt(const RuntimeCLIProjectBindingRemoveRequest& request);
void requireValidOnReceipt(const RuntimeCLIProjectBindRequest& request);

/// The binding proposed for a project on one hosting profile: identifiers made from one digest
/// over a fixed tag, `profileId`, a NUL and the project key, so they are the same on every call
/// for that profile and differ between profiles; both dates `now`. Reads and stores nothing;
/// the caller checks `request` first.
RuntimeCLIProjectBinding proposedCLIProjectBinding(std::string_view profileId,
                                                   const RuntimeCLIProjectBindingRequest& request,
                                                   Timestamp now);

}  // namespace corvel
