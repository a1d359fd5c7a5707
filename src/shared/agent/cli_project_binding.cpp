/*
 * Converts the messages that bind a command-line project to its application identifiers to and
 * from JSON, checks received requests, and derives the identifiers proposed for a project.
 * Decoding reads fields without checking lengths or digits, so a receiver has to call
 * `requireValidOnReceipt` on the decoded request before using it. The proposal function does no
 * checks of its own and relies on that step. No state is kept between calls.
 */
#include "shared/agent/cli_project_binding.h"

#include "shared/agent/agent_errors.h"
#include "shared/foundation/domain_tags.h"
#include "shared/foundation/encoding.h"

namespace corvel {
namespace {

// The agent's message for a failure that is not its own; the failure reason says what it was.
constexpr std::string_view kGeneralFailureMessage =
    "The Tavrin runtime agent could not complete the request.";

// Both limits are inclusive and count bytes, so a two-byte UTF-8 letter counts as two.
bool hasBytesBetween(std::string_view value, std::size_t minimum, std::size_t maximum) {
  return value.size() >= minimum && value.size() <= maximum;
}

// Every failed check ends in the same error, so the sender cannot tell from it which field was
// wrong.
void require(bool valid) {
  if (!valid) throw RuntimeCLIProjectBindingErrors::invalidRequest();
}

}  // namespace

// The length check also rejects the empty string, which the digit search alone would accept. Upper
// case is refused, and this matters because the key is hashed as text: another spelling would
// yield other identifiers.
bool isCLIProjectKey(std::string_view value) {
  return value.size() == kCLIProjectKeyLength &&
         value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Looser than the deployment intent's rule: a one-byte name or one with a trailing space passes
// here but is refused there.
bool isCLIProjectDisplayName(std::string_view value) {
  return hasBytesBetween(value, 1, kMaximumCLIProjectDisplayNameBytes);
}

// Checks length only. Spaces and punctuation pass, although the deployment intent refuses some of
// them in its identifiers.
bool isCLIProjectApplicationIdentifier(std::string_view value) {
  return hasBytesBetween(value, 1, kMaximumCLIProjectApplicationIdentifierBytes);
}

// Keys here are in camel case, unlike the snake case of the deployment intent, so the two
// encodings are not interchangeable.
void to_json(Json& out, const RuntimeCLIProjectBindingRequest& value) {
  putField(out, "projectKey", value.projectKey);
  putField(out, "displayName", value.displayName);
}

void from_json(const Json& in, RuntimeCLIProjectBindingRequest& value) {
  value.projectKey = requireField<std::string>(in, "projectKey");
  value.displayName = requireField<std::string>(in, "displayName");
}

void to_json(Json& out, const RuntimeCLIProjectBindingRemoveRequest& value) {
  putField(out, "projectKey", value.projectKey);
}

void from_json(const Json& in, RuntimeCLIProjectBindingRemoveRequest& value) {
  value.projectKey = requireField<std::string>(in, "projectKey");
}

void to_json(Json& out, const RuntimeCLIProjectBindRequest& value) {
  putField(out, "projectKey", value.projectKey);
  putField(out, "localRecordId", value.localRecordId);
  putField(out, "controlPlaneAppId", value.controlPlaneAppId);
  putField(out, "runtimeApplicationId", value.runtimeApplicationId);
  putField(out, "displayName", value.displayName);
}

void from_json(const Json& in, RuntimeCLIProjectBindRequest& value) {
  value.projectKey = requireField<std::string>(in, "projectKey");
  value.localRecordId = requireField<std::string>(in, "localRecordId");
  value.controlPlaneAppId = requireField<std::string>(in, "controlPlaneAppId");
  value.runtimeApplicationId = requireField<std::string>(in, "runtimeApplicationId");
  value.displayName = requireField<std::string>(in, "displayName");
}

void to_json(Json& out, const RuntimeCLIProjectBinding& value) {
  putField(out, "projectKey", value.projectKey);
  putField(out, "localRecordId", value.localRecordId);
  putField(out, "controlPlaneAppId", value.controlPlaneAppId);
  putField(out, "runtimeApplicationId", value.runtimeApplicationId);
  putField(out, "displayName", value.displayName);
  putField(out, "createdAt", value.createdAt);
  putField(out, "updatedAt", value.updatedAt);
}

void from_json(const Json& in, RuntimeCLIProjectBinding& value) {
  value.projectKey = requireField<std::string>(in, "projectKey");
  value.localRecordId = requireField<std::string>(in, "localRecordId");
  value.controlPlaneAppId = requireField<std::string>(in, "controlPlaneAppId");
  value.runtimeApplicationId = requireField<std::string>(in, "runtimeApplicationId");
  value.displayName = requireField<std::string>(in, "displayName");
  value.createdAt = requireField<Timestamp>(in, "createdAt");
  value.updatedAt = requireField<Timestamp>(in, "updatedAt");
}

namespace RuntimeCLIProjectBindingErrors {

DomainError invalidRequest() {
  // The explicit `std::string` is needed because a `string_view` does not convert to one
  // implicitly. Code and message are the same as for an invalid registry; only the reason tells
  // the two apart.
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::internalFailure,
                                     std::string(kGeneralFailureMessage),
                                     "The CLI project binding request is invalid.");
}

DomainError invalidRegistry() {
  return RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::internalFailure,
                                     std::string(kGeneralFailureMessage),
                                     "The active CLI project binding registry is invalid.");
}

}  // namespace RuntimeCLIProjectBindingErrors

void requireValidOnReceipt(const RuntimeCLIProjectBindingRequest& request) {
  require(isCLIProjectKey(request.projectKey) && isCLIProjectDisplayName(request.displayName));
}

void requireValidOnReceipt(const RuntimeCLIProjectBindingRemoveRequest& request) {
  require(isCLIProjectKey(request.projectKey));
}

void requireValidOnReceipt(const RuntimeCLIProjectBindRequest& request) {
  require(isCLIProjectKey(request.projectKey) &&
          isCLIProjectApplicationIdentifier(request.localRecordId) &&
          isCLIProjectApplicationIdentifier(request.controlPlaneAppId) &&
          isCLIProjectApplicationIdentifier(request.runtimeApplicationId) &&
          isCLIProjectDisplayName(request.displayName));
}

// The result depends on the profile and project key alone, apart from the name and times copied
// in. Repeating a request therefore proposes the same three identifiers, even after the project is
// renamed.
RuntimeCLIProjectBinding proposedCLIProjectBinding(std::string_view profileId,
                                                   const RuntimeCLIProjectBindingRequest& request,
                                                   Timestamp now) {
  // The separator matters when the texts could run together: profile "ab" with key "c" and profile
  // "a" with key "bc" would otherwise both hash "abc". Its length is given explicitly because a
  // `string_view` built from "\0" alone would be empty. Changing the tag, the order or the
  // separator changes the identifiers proposed for existing projects.
  Sha256 hasher;
  hasher.update(DomainTags::kCLIProjectBindingProposal)
      .update(profileId)
      .update(std::string_view("\0", 1))  // keeps profile and key apart
      .update(request.projectKey);
  const std::string digest = hexLower(hasher.finish());
  // One digest of 64 hexadecimal digits serves all three identifiers, and the prefixes keep them
  // distinct. A new proposal starts with equal creation and update times.
  return {.projectKey = request.projectKey,
          .localRecordId = "local-cli-" + digest,
          .controlPlaneAppId = "app-cli-" + digest,
          .runtimeApplicationId = "runtime-cli-" + digest,
          .displayName = request.displayName,
          .createdAt = now,
          .updatedAt = now};
}

}  // namespace corvel
