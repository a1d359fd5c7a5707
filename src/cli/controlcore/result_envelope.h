// The result document of every run of the command-line tool in its machine output modes
// (schema "tavrin.cli.result.v2"): the deploy command's success and failure envelopes, the
// classification of a deployment error into a semantic failure, the redaction of secrets from
// diagnostic text and its size bound, and the one JSON writer of every envelope.
//
// Everything here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"
#include "shared/foundation/secret_bytes.h"

namespace tavrin {

using corvel::Json;

enum class TavrinCLIDeploymentPhase {
  inspect,
  build,
  database,
  release,
  start,
  health,
  publish,
  privacy
};

inline constexpr std::pair<TavrinCLIDeploymentPhase, std::string_view>
    kTavrinCLIDeploymentPhaseNames[] = {
        {TavrinCLIDeploymentPhase::inspect, "inspect"},
        {TavrinCLIDeploymentPhase::build, "build"},
        {TavrinCLIDeploymentPhase::database, "database"},
        {TavrinCLIDeploymentPhase::release, "release"},
        {TavrinCLIDeploymentPhase::start, "start"},
        {TavrinCLIDeploymentPhase::health, "health"},
        {TavrinCLIDeploymentPhase::publish, "publish"},
        {TavrinCLIDeploymentPhase::privacy, "privacy"},
};
constexpr const auto& enumNames(corvel::EnumTag<TavrinCLIDeploymentPhase>) {
  return kTavrinCLIDeploymentPhaseNames;
}

enum class TavrinCLIActionKind { editProject, provideSecret, userSetup, retrySameDeploy, none };

inline constexpr std::pair<TavrinCLIActionKind, std::string_view> kTavrinCLIActionKindNames[] = {
    {TavrinCLIActionKind::editProject, "edit_project"},
    {TavrinCLIActionKind::provideSecret, "provide_secret"},
    {TavrinCLIActionKind::userSetup, "user_setup"},
    {TavrinCLIActionKind::retrySameDeploy, "retry_same_deploy"},
    {TavrinCLIActionKind::none, "none"},
};
constexpr const auto& enumNames(corvel::EnumTag<TavrinCLIActionKind>) {
  return kTavrinCLIActionKindNames;
}

/// One suggested next action.
struct TavrinCLIActionV2 {
  TavrinCLIActionKind kind = TavrinCLIActionKind::none;
  std::optional<std::string> message = std::nullopt;

  bool operator==(const TavrinCLIActionV2&) const = default;
};

/// The record form ("message" left out when absent); envelopes write actions by their own rule.
void to_json(Json& out, const TavrinCLIActionV2& value);
void from_json(const Json& in, TavrinCLIActionV2& value);

/// A deployment error as the user reads it: the phase it is charged to, a dotted code, whether
/// the same deploy may succeed when run again, and what to do next.
struct TavrinCLISemanticFailure {
  TavrinCLIDeploymentPhase phase = TavrinCLIDeploymentPhase::inspect;
  std::string code;
  bool retryable = false;
  TavrinCLIActionV2 action;

  bool operator==(const TavrinCLISemanticFailure&) const = default;
};

/// Named diagnostic texts (build output, logs, stage names), ordered by name.
using TavrinCLIDiagnostics = std::map<std::string, std::string>;

namespace TavrinCLIResultV2 {

inline constexpr std::string_view schemaVersion = "tavrin.cli.result.v2";
/// The total bound of diagnostic text in one failure envelope, in UTF-8 bytes.
inline constexpr std::size_t maximumDiagnosticsBytes = 65536;
/// The longest secret value that redaction looks for.
inline constexpr std::size_t maximumRedactedSecretBytes = 65536;

/// {"schema_version", "command", "status", "phase", "data", "warnings"}.
Json successEnvelope(std::string_view command, std::string_view status,
                     TavrinCLIDeploymentPhase phase, Json data,
                     const std::vector<std::string>& warnings);

/// The deploy command's failure: "error" holds code, message (unchanged), retryable and the
/// action, and, when the bounded diagnostics are not empty, the redacted diagnostics with their
/// two flags.
Json failureEnvelope(std::string_view command, TavrinCLIDeploymentPhase phase, Json data,
                     std::string_view code, std::string_view message, bool retryable,
                     const TavrinCLIActionV2& action, const TavrinCLIDiagnostics& diagnostics,
                     std::span<const corvel::SecretBytes> secretValues);

/// Classifies any error met during a deployment; never fails.
TavrinCLISemanticFailure semanticFailure(const std::exception& error,
                                         TavrinCLIDeploymentPhase phase);

/// `text` with every usable secret value (longest first), the password of every PostgreSQL
/// connection URL and every bearer token replaced by "[REDACTED]". Text that is not UTF-8 is
/// repaired first (each invalid byte becomes U+FFFD).
std::string redacted(std::string_view text, std::span<const corvel::SecretBytes> secretValues);

struct BoundedDiagnostics {
  TavrinCLIDiagnostics values;
  bool truncated = false;
};

/// Redacts every value and keeps at most `maximumDiagnosticsBytes` in all, names in ascending
/// order; a value past the budget keeps its end.
BoundedDiagnostics boundDiagnostics(const TavrinCLIDiagnostics& diagnostics,
                                    std::span<const corvel::SecretBytes> secretValues);

/// The one writer of envelopes, frozen: one compact line, the keys of every object in ascending
/// byte order, "/" escaped as "\/", other text as UTF-8 with only the quote, the backslash and
/// control characters escaped (invalid UTF-8 repaired with U+FFFD), integers and integral
/// doubles as plain digits, other doubles in their shortest exact form, non-finite numbers as
/// null. No line feed is added.
std::string serialize(const Json& envelope);

}  // namespace TavrinCLIResultV2

/// `text` as UTF-8 with every byte that does not belong to a well-formed sequence replaced by
/// U+FFFD.
std::string repairedUtf8(std::string_view text);

}  // namespace tavrin
