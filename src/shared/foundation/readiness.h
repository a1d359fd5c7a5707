// Readiness: the Mac's own checks (a closed pass/warn/fail status) and the production-readiness
// report of an application, whose gates arrive in more than one vocabulary and are translated
// to one on decoding. Constructing a record stores its values as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/json.h"

namespace corvel {

enum class ReadinessStatus { pass, warn, fail };

inline constexpr std::pair<ReadinessStatus, std::string_view> kReadinessStatusNames[] = {
    {ReadinessStatus::pass, "pass"},
    {ReadinessStatus::warn, "warn"},
    {ReadinessStatus::fail, "fail"},
};
constexpr const auto& enumNames(EnumTag<ReadinessStatus>) { return kReadinessStatusNames; }

struct ReadinessCheck {
  std::string id;
  std::string title;
  ReadinessStatus status = ReadinessStatus::pass;  // strict: no other words are translated
  std::string detail;

  bool operator==(const ReadinessCheck&) const = default;
};

void to_json(Json& out, const ReadinessCheck& value);
void from_json(const Json& in, ReadinessCheck& value);

struct ReadinessGate {
  std::string id;
  std::string category;  // "Mac", "Docker", "App", "Edge", "Domain", "Backup", "Updates"
  std::string title;
  std::string status;  // "pass", "warn", "fail", or any other text as it came
  std::string detail;
  std::optional<std::string> action = std::nullopt;  // label of the action that resolves the gate

  /// Maps a category named in any letter case to its display name ("vm" becomes "Docker");
  /// anything outside the table comes back unchanged, in its own case.
  static std::string normalizeCategory(std::string_view value);
  /// Maps "passing", "warning", "unknown" and "blocked" (exact case) to pass/warn/warn/fail.
  static std::string normalizeStatus(std::string_view value);

  bool operator==(const ReadinessGate&) const = default;
};

/// Normalises category and status as it reads them.
void from_json(const Json& in, ReadinessGate& value);
void to_json(Json& out, const ReadinessGate& value);

struct ProductionReadinessReport {
  std::string status;  // "ready", "preview_only", "degraded", "blocked", ...
  std::optional<std::string> appId = std::nullopt;
  std::optional<std::string> routeBindingId = std::nullopt;
  std::vector<ReadinessGate> gates;  // in the producer's order

  /// Maps "ready_for_production" and "ready_for_preview_only" (exact case) to "ready" and
  /// "preview_only"; anything else comes back unchanged.
  static std::string normalizeStatus(std::string_view value);

  bool operator==(const ProductionReadinessReport&) const = default;
};

/// Normalises the status and every gate as it reads them.
void from_json(const Json& in, ProductionReadinessReport& value);
void to_json(Json& out, const ProductionReadinessReport& value);

}  // namespace corvel
