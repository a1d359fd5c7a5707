/*
 * Builds the documents whose canonical JSON text devcloud signs or hashes. Each builder copies
 * chosen fields into a new object, and canonicalJson settles the key order, so the order of the
 * initialiser lists has no effect on the bytes. Required fields are read with at(), so a missing
 * one throws instead of yielding a shorter document.
 */
#include "devcloud/signed_documents.h"

#include <algorithm>
#include <set>

#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {

std::string canonicalBytes(const Json& value) { return canonicalJson(value); }

Json capsuleSignedPayload(const Json& answer, std::string_view deviceId) {
  // Only 2 selects V2; any other number is built as V1.
  bool v2 = answer.at("contract_version").get<std::uint64_t>() == 2;
  Json payload = {
      {"schema", v2 ? "tavrin.app-capsule.v2" : "tavrin.app-capsule.v1"},
      {"org_id", answer.at("org_id")},
      {"device_id", std::string(deviceId)},
      {"app_id", answer.at("app_id")},
      {"capsule_id", answer.at("id")},
      {"version_id", answer.at("version_id")},
      {"artifact_digest", answer.at("artifact_digest")},
      {"internal_port", answer.at("internal_port")},
      {"resources",
       {{"memory_mb", answer.at("resources").at("memory_mb")},
        {"cpu_millicores", answer.at("cpu_millicores")}}},
      {"network", answer.at("network")},
      {"continuity", answer.at("continuity")},
      {"manifest", {{"source", "signed-runtime-agent"}, {"device_id", std::string(deviceId)}}},
      {"plan_schema_version", answer.at("plan_schema_version")},
      {"plan_hash", answer.at("plan_hash")},
      {"source_digest", answer.at("source_digest")},
      {"runtime_kind", answer.at("runtime_kind")},
      {"datastore_kind", answer.at("datastore_kind")},
      {"signature_key_id", answer.at("signature_key_id")},
  };
  // These keys must be absent from V1, not null, because an extra key would change the signed
  // bytes.
  if (v2) {
    payload["runtime_application_id"] = answer.at("runtime_application_id");
    payload["database_bindings"] = answer.at("database_bindings");
    payload["database_bindings_hash"] = answer.at("database_bindings_hash");
  }
  return payload;
}

std::string databaseBindingsHash(const Json& contracts) {
  return sha256Digest(canonicalJson(contracts));
}

std::string routePolicyHash(const Json& policy) {
  auto trimmed = [](std::string text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    return text.substr(start);
  };
  // The set both removes duplicates and sorts: "post", " GET", "GET", "HEAD" become GET, HEAD,
  // POST.
  std::set<std::string> methods;
  for (const auto& entry : policy.at("allowed_methods")) {
    std::string method = trimmed(entry.get<std::string>());
    // One bad method makes the whole policy unhashable; it is not skipped, as the hash would then
    // cover a different policy.
    if (method.empty()) return {};
    for (char& c : method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c < 'A' || c > 'Z') return {};
    }
    methods.insert(method);
  }
  if (methods.empty()) return {};
  std::string routeClass = trimmed(policy.at("route_class").get<std::string>());
  if (routeClass.empty()) return {};
  // A missing expiry and an explicit null give the same hash.
  Json expires = nullptr;
  if (policy.contains("expires_at") && !policy["expires_at"].is_null()) {
    // Trimming serves only the blank test here; the expiry goes into the hash exactly as given,
    // unlike the route class.
    if (trimmed(policy["expires_at"].get<std::string>()).empty()) return {};
    expires = policy["expires_at"];
  }
  Json hashed = {
      {"allowed_methods", Json(std::vector<std::string>(methods.begin(), methods.end()))},
      {"expires_at", expires},
      {"forward_visitor_ip", policy.at("forward_visitor_ip")},
      {"max_body_bytes", policy.at("max_body_bytes")},
      {"route_class", routeClass},
      {"schema", "tavrin.corvellink-policy.v1"}};
  return sha256Digest(canonicalJson(hashed));
}

}  // namespace corvel::devcloud
