/*
 * Converts readiness checks, gates and whole reports to and from JSON, and folds several incoming
 * vocabularies into one. Translation happens on decoding only: a report normalises its own status,
 * then every gate decoded for its list normalises category and status. Encoding writes the stored
 * strings untouched. Small tables drive the translation through one shared lookup, which hands
 * back the caller's fallback when no row matches.
 */
#include "shared/foundation/readiness.h"

#include "shared/foundation/unicode.h"

namespace corvel {
namespace {

struct Mapping {
  std::string_view from;
  std::string_view to;
};

// Keys must be lower case, because normalizeCategory lowers its input before the lookup and a key
// with a capital would never match.
constexpr Mapping kGateCategories[] = {
    {"mac", "Mac"},       {"vm", "Docker"},     {"app", "App"},         {"edge", "Edge"},
    {"domain", "Domain"}, {"backup", "Backup"}, {"updates", "Updates"},
};

// Words that are already normalised need no row: "pass" finds no match and falls back to itself,
// so decoding a re-encoded gate changes nothing.
constexpr Mapping kGateStatuses[] = {
    {"passing", "pass"},
    {"warning", "warn"},
    {"unknown", "warn"},
    {"blocked", "fail"},
};

constexpr Mapping kReportStatuses[] = {
    {"ready_for_production", "ready"},
    {"ready_for_preview_only", "preview_only"},
};

// N is deduced from the array, so a new row needs no other change. The result owns its text and
// does not depend on the views passed in.
template <std::size_t N>
std::string mapped(const Mapping (&table)[N], std::string_view key, std::string_view fallback) {
  for (const auto& entry : table) {
    if (entry.from == key) return std::string(entry.to);
  }
  return std::string(fallback);
}

}  // namespace

void to_json(Json& out, const ReadinessCheck& value) {
  putField(out, "id", value.id);
  putField(out, "title", value.title);
  putField(out, "status", value.status);
  putField(out, "detail", value.detail);
}

void from_json(const Json& in, ReadinessCheck& value) {
  value.id = requireField<std::string>(in, "id");
  value.title = requireField<std::string>(in, "title");
  value.status = requireField<ReadinessStatus>(in, "status");
  value.detail = requireField<std::string>(in, "detail");
}

std::string ReadinessGate::normalizeCategory(std::string_view value) {
  // The lowered copy serves for matching only; the fallback is the original text. "VM" matches
  // "vm" and gives "Docker", while "Network" has no row and keeps its capital.
  return mapped(kGateCategories, lowercased(value), value);
}

std::string ReadinessGate::normalizeStatus(std::string_view value) {
  return mapped(kGateStatuses, value, value);
}

void to_json(Json& out, const ReadinessGate& value) {
  putField(out, "id", value.id);
  putField(out, "category", value.category);
  putField(out, "title", value.title);
  putField(out, "status", value.status);
  putField(out, "detail", value.detail);
  putOptional(out, "action", value.action);
}

void from_json(const Json& in, ReadinessGate& value) {
  value.id = requireField<std::string>(in, "id");
  value.category = ReadinessGate::normalizeCategory(requireField<std::string>(in, "category"));
  value.title = requireField<std::string>(in, "title");
  value.status = ReadinessGate::normalizeStatus(requireField<std::string>(in, "status"));
  value.detail = requireField<std::string>(in, "detail");
  value.action = optionalField<std::string>(in, "action");
}

std::string ProductionReadinessReport::normalizeStatus(std::string_view value) {
  return mapped(kReportStatuses, value, value);
}

void to_json(Json& out, const ProductionReadinessReport& value) {
  putField(out, "status", value.status);
  putOptional(out, "app_id", value.appId);
  putOptional(out, "route_binding_id", value.routeBindingId);
  putField(out, "gates", value.gates);
}

void from_json(const Json& in, ProductionReadinessReport& value) {
  value.status =
      ProductionReadinessReport::normalizeStatus(requireField<std::string>(in, "status"));
  value.appId = optionalField<std::string>(in, "app_id");
  value.routeBindingId = optionalField<std::string>(in, "route_binding_id");
  // Each element passes through the gate's own from_json, which is where its words are translated.
  // An empty list is accepted; a missing or null one throws.
  value.gates = requireField<std::vector<ReadinessGate>>(in, "gates");
}

}  // namespace corvel
