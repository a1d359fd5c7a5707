// What several resource commands share: the operation dictionary scripts read, and the
// idempotency keys of agent operations that a command run again must resume or advance.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"
#include "shared/plan/operations.h"

namespace tavrin {

class RuntimeCLIClient;

namespace TavrinCLI {

using corvel::Json;

/// The 13 keys scripts read of an operation; its key and hashes stay out.
Json operationDictionary(const corvel::RuntimeOperationStatusV1& status);

/// The key of the next operation of the family `base`: the key of one still under way, else
/// `base` for the first, else `base` + "-" + 12 hex digits derived from the finished one's id.
/// One agent call.
std::string nextOperationIdempotencyKey(std::string_view base, RuntimeCLIClient& client);
/// The same decision on an operation list the agent gave for `base`.
std::string nextOperationIdempotencyKey(std::string_view base,
                                        const corvel::RuntimeOperationListV1& family);

/// The parts separated by NUL bytes, the form digests of several texts are taken over.
std::string nulJoined(std::initializer_list<std::string_view> parts);

/// A version-4-shaped UUID text derived from `text`: the first 32 hex digits of its digest with
/// positions 12 and 16 set to "4" and "8", grouped 8-4-4-4-12. The same text, the same id.
std::string stableUUID(std::string_view text);

/// The key of a rollback of the application away from its active release.
std::string rollbackIdempotencyKey(std::string_view runtimeApplicationId,
                                   std::string_view activeReleaseId, RuntimeCLIClient& client);

}  // namespace TavrinCLI
}  // namespace tavrin
