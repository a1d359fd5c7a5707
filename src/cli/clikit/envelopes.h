// The result envelopes of every command other than deploy, and the generic failure envelope.
// All are records of JSON values; TavrinCLIResultV2::serialize writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/foundation/json.h"

namespace tavrin {

using corvel::Json;

namespace TavrinCLI {

/// {"schema_version": "tavrin.cli.result.v2", "command", "status": "succeeded", "data",
/// "warnings": []}.
Json envelope(std::string_view command, Json data);
/// The same with the status "no_change".
Json noChangeEnvelope(std::string_view command, Json data);
/// `result` with "schema_version" set and "command" set to `name`, the rest unchanged.
Json renamed(Json result, std::string_view name);
/// The string, or JSON null when absent: absent values are written as null, never left out.
Json jsonValue(const std::optional<std::string>& value);

}  // namespace TavrinCLI

namespace TavrinCLIResultContract {

/// {"schema_version", "command", "status": "failed", "data", "warnings": [], "error": {"code",
/// "message", "retryable", "suggested_command" (or null), and "details": {"failure_reason"}
/// only when a failure reason is given}}.
Json failureEnvelope(std::string_view command, Json data, std::string_view code,
                     std::string_view message, bool retryable,
                     const std::optional<std::string>& failureReason,
                     const std::optional<std::string>& suggestedCommand);

}  // namespace TavrinCLIResultContract
}  // namespace tavrin
