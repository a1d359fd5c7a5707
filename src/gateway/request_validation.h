// Proof that a request comes from the edge and may reach an application: signatures, clock,
// route, policy, method, binding, body and replay, in a fixed order. The result is the decoded
// body and a lease on the serving binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/binding_registry.h"
#include "gateway/config.h"
#include "gateway/gateway_error.h"
#include "gateway/protocol/messages.h"

namespace corvellink {

struct ValidatedRequest {
  Bytes body;
  BindingLease lease;
};

/// Throw GatewayError.
ValidatedRequest validateRequest(const GatewayConfig& config,
                                 const CorvelLinkRequestEnvelope& envelope, std::int64_t now);
ValidatedRequest validateRequestForActivity(const GatewayConfig& config,
                                            const CorvelLinkRequestEnvelope& envelope,
                                            std::int64_t now, BindingActivity activity);

struct ValidatedWebSocketOpen {
  TargetUrl target;
  BindingLease lease;
};
ValidatedWebSocketOpen validateWebSocketOpenWithLease(const GatewayConfig& config,
                                                      const CorvelLinkWebSocketOpen& open,
                                                      std::int64_t now);

/// Absent passes; unparsable gives InvalidExpiry; now at or past it gives `whenExpired`.
void validateExpiry(const std::optional<std::string>& expiresAt, std::int64_t now,
                    GatewayError::Kind whenExpired);
/// Whole Unix seconds of an RFC 3339 date-time, absent when it does not parse.
std::optional<std::int64_t> parseRfc3339Seconds(const std::string& text);

bool requestAcceptsSse(const CorvelLinkRequestEnvelope& envelope);
std::int64_t currentUnixTimestamp();

}  // namespace corvellink
