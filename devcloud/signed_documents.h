// The exact bytes of what devcloud signs or hashes for the clients, built with the shared
// canonical JSON writer (keys sorted at every level, compact, "/" unescaped). Every value put
// into them is ASCII (identifiers, digests, base64, fixed words), so any writer that follows
// the rules agrees with this one.
#pragma once

#include <string>
#include <string_view>

#include "shared/foundation/json.h"

namespace corvel::devcloud {

std::string canonicalBytes(const Json& value);

/// The payload a capsule signature covers, rebuilt from the capsule answer exactly as the
/// agent rebuilds it: V1 or V2 after the answer's contract_version, `deviceId` the requesting
/// device (in the payload and its manifest), cpu_millicores from the answer's top level.
Json capsuleSignedPayload(const Json& answer, std::string_view deviceId);

/// "sha256:" + hex SHA-256 of the canonical JSON array of binding contracts ("[]" when none).
std::string databaseBindingsHash(const Json& contracts);

/// The route policy hash: "sha256:" + hex SHA-256 of the canonical object of allowed_methods
/// (trimmed, upper-cased, deduplicated, sorted), expires_at (or null), forward_visitor_ip,
/// max_body_bytes, route_class (trimmed) and the schema. Empty when the policy is unhashable.
std::string routePolicyHash(const Json& policy);

}  // namespace corvel::devcloud
