/*
 * Builds the JSON records that commands hand back. Success and no-change results go through one
 * shared builder that differs only in the status text, while a failure adds an error object to the
 * same five keys. A reader can therefore check status first and then look for error on a failed
 * record. The data given is moved in as it is, with no check of its shape.
 */
#include "cli/clikit/envelopes.h"

#include "cli/controlcore/result_envelope.h"

namespace tavrin {
namespace {

Json withStatus(std::string_view command, Json data, std::string_view status) {
  return Json{{"schema_version", std::string(TavrinCLIResultV2::schemaVersion)},
              {"command", std::string(command)},
              {"status", std::string(status)},
              {"data", std::move(data)},
              {"warnings", Json::array()}};
}

}  // namespace

namespace TavrinCLI {

Json envelope(std::string_view command, Json data) {
  return withStatus(command, std::move(data), "succeeded");
}

Json noChangeEnvelope(std::string_view command, Json data) {
  return withStatus(command, std::move(data), "no_change");
}

// Works on its own copy, so the caller's record keeps its old name. Status and error are
// untouched: a failed result stays failed under the new name.
Json renamed(Json result, std::string_view name) {
  result["schema_version"] = std::string(TavrinCLIResultV2::schemaVersion);
  result["command"] = std::string(name);
  return result;
}

Json jsonValue(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace TavrinCLI

namespace TavrinCLIResultContract {

Json failureEnvelope(std::string_view command, Json data, std::string_view code,
                     std::string_view message, bool retryable,
                     const std::optional<std::string>& failureReason,
                     const std::optional<std::string>& suggestedCommand) {
  Json error{{"code", std::string(code)},
             {"message", std::string(message)},
             {"retryable", retryable},
             {"suggested_command", TavrinCLI::jsonValue(suggestedCommand)}};
  // Unlike suggested_command, which is null when absent, details is left out altogether, so a
  // reader must test for the key.
  if (failureReason) error["details"] = Json{{"failure_reason", *failureReason}};
  return Json{{"schema_version", std::string(TavrinCLIResultV2::schemaVersion)},
              {"command", std::string(command)},
              {"status", "failed"},
              {"data", std::move(data)},
              {"warnings", Json::array()},
              {"error", std::move(error)}};
}

}  // namespace TavrinCLIResultContract
}  // namespace tavrin
