/*
 * Puts an app's route on its public hostname, or pauses it, through the backend's device API. Link
 * and unlink run the same sequence: match the operation to the request, find the app's release in
 * the journal, take credentials, read the route's present version with activationTarget, send the
 * change with that version as the expected one, and check the answer. All journal checks come
 * before the first request. Neither method returns a value, so a normal return is the only sign of
 * success.
 */
#include "agent/control_plane/publication_adapter.h"

#include <cctype>
#include <limits>

#include "agent/journal/journal_open.h"
#include "shared/foundation/iso8601.h"
#include "shared/foundation/url.h"

namespace tavrin {
namespace {

using corvel::Json;
using Case = RuntimePlanActivationAdapterError::Case;
using State = corvel::RuntimeOperationStateV1;

[[noreturn]] void fail(Case errorCase) { throw RuntimePlanActivationAdapterError(errorCase); }

// Ids with this prefix are made by the gateway adapter's localBindingId and name a local binding,
// not a backend route, so link and unlink refuse them. The text must stay equal to the constant of
// the same name in that class.
constexpr std::string_view kLocalBindingPrefix = "local-corvellink-binding:";

// The route as it stood before the change. Its version becomes the expected version of the
// mutation, and unlink compares the answer's hostname with the one held here.
struct TargetSnapshot {
  std::string routeBindingId;
  std::string hostname;
  std::string status;
  std::uint64_t routeVersion = 0;
  // Absent when the route has no expiry; linkPublication then asks for one.
  std::optional<corvel::Timestamp> expiresAt;
};

// The route as the backend reports it after the change.
struct MutationSummary {
  std::string id;
  std::string hostname;
  std::string capsuleId;
  std::string status;
  std::uint64_t routeVersion = 0;
  // Must be non-zero after a link and zero after an unlink.
  std::uint64_t routeContractVersion = 0;
  std::optional<std::string> runtimeInstanceId;
  std::uint64_t activationGeneration = 0;
  std::optional<corvel::Timestamp> policyExpiresAt;
};

// Instance and generation are optional because an unlink answer is not checked for them. Link
// compares both with concrete values, so an absent one fails there.
struct MutationAnswer {
  std::string appId;
  std::string deviceId;
  std::optional<std::string> runtimeInstanceId;
  std::optional<std::uint64_t> activationGeneration;
  std::vector<MutationSummary> routes;
};

// A missing or mistyped required field throws here, and the transport's typed send turns that into
// invalidControlPlaneResponse.
void from_json(const Json& in, TargetSnapshot& value) {
  value.routeBindingId = corvel::requireField<std::string>(in, "route_binding_id");
  value.hostname = corvel::requireField<std::string>(in, "hostname");
  value.status = corvel::requireField<std::string>(in, "status");
  value.routeVersion = corvel::requireField<std::uint64_t>(in, "route_version");
  value.expiresAt = corvel::optionalField<corvel::Timestamp>(in, "expires_at");
}

void from_json(const Json& in, MutationSummary& value) {
  value.id = corvel::requireField<std::string>(in, "id");
  value.hostname = corvel::requireField<std::string>(in, "hostname");
  value.capsuleId = corvel::requireField<std::string>(in, "capsule_id");
  value.status = corvel::requireField<std::string>(in, "status");
  value.routeVersion = corvel::requireField<std::uint64_t>(in, "route_version");
  value.routeContractVersion = corvel::requireField<std::uint64_t>(in, "route_contract_version");
  value.runtimeInstanceId = corvel::optionalField<std::string>(in, "runtime_instance_id");
  value.activationGeneration = corvel::requireField<std::uint64_t>(in, "activation_generation");
  // The expiry lies one level down, so the object is checked by hand before it is read. The policy
  // object is mandatory even though expires_at inside it is not.
  auto policy = in.find("policy");
  if (policy == in.end() || !policy->is_object()) {
    throw corvel::JsonDecodeError("policy", "expected an object");
  }
  value.policyExpiresAt = corvel::optionalField<corvel::Timestamp>(*policy, "expires_at");
}

void from_json(const Json& in, MutationAnswer& value) {
  value.appId = corvel::requireField<std::string>(in, "app_id");
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.runtimeInstanceId = corvel::optionalField<std::string>(in, "runtime_instance_id");
  value.activationGeneration = corvel::optionalField<std::uint64_t>(in, "activation_generation");
  value.routes = corvel::requireField<std::vector<MutationSummary>>(in, "routes");
}

struct TargetsAnswer {
  std::string appId;
  std::string deviceId;
  std::vector<TargetSnapshot> routes;
};

void from_json(const Json& in, TargetsAnswer& value) {
  value.appId = corvel::requireField<std::string>(in, "app_id");
  value.deviceId = corvel::requireField<std::string>(in, "device_id");
  value.routes = corvel::requireField<std::vector<TargetSnapshot>>(in, "routes");
}

// Reads the present state of one route and works in two modes. With a hostname, as link calls it,
// the route must carry exactly that name and be active or paused. Without one, as unlink calls it,
// any canonical hostname and any status will do, so a route in some other state can still be
// paused.
TargetSnapshot activationTarget(const RuntimePlanDeviceAPITransport& transport,
                                const std::string& appId, const std::string& routeBindingId,
                                const std::optional<std::string>& hostname,
                                const RuntimeAgentSessionCredentials& credentials) {
  const auto answer = transport.send<TargetsAnswer>(
      credentials, "POST",
      devicePath("personal-cloud/devices/apps", appId, "route-bindings/activation-targets"),
      {{"device_id", credentials.deviceId},
       {"session_token", std::string(credentials.sessionToken.reveal())},
       {"route_binding_ids", Json::array({routeBindingId})}});
  // The size test must come before routes[0] is read: exactly one route was asked for, so an empty
  // list or a second entry is a wrong answer.
  if (answer.appId != appId || answer.deviceId != credentials.deviceId || answer.routes.size() != 1) {
    fail(Case::invalidControlPlaneResponse);
  }
  const TargetSnapshot& target = answer.routes[0];
  const bool hostMatches = hostname ? target.hostname == *hostname
                                    : URLSessionRuntimePlanPublicationAdapter::isCanonicalHostname(
                                          target.hostname);
  if (target.routeBindingId != routeBindingId || !hostMatches || target.routeVersion == 0) {
    fail(Case::invalidControlPlaneResponse);
  }
  if (hostname && target.status != "active" && target.status != "paused") {
    fail(Case::invalidControlPlaneResponse);
  }
  return target;
}

}  // namespace

// The transport gets a copy of the clock and now_ takes the original by move, so transport_ has to
// be initialized first. Members are initialized in the order the class declares them, not in the
// order of this list.
URLSessionRuntimePlanPublicationAdapter::URLSessionRuntimePlanPublicationAdapter(
    RuntimeStateJournal& journal,
    std::shared_ptr<const RuntimeSessionCredentialProviding> credentialsProvider,
    std::shared_ptr<const corvel::http::HttpsClient> session, RuntimePlanDeviceAPITransport::Clock now)
    : journal_(journal),
      transport_(std::move(credentialsProvider), std::move(session), now),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Accepts 1 to 255 bytes of dot-separated labels, each 1 to 63 characters of a-z, 0-9 and inner
// hyphens. A single label without a dot is accepted.
bool URLSessionRuntimePlanPublicationAdapter::isCanonicalHostname(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // For "a.bc" the first pass finds the dot at 1, checks "a" and moves start to 2; the second
  // finds no dot, checks "bc" and leaves the loop.
  while (start <= host.size()) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return false;  // upper case is not canonical either
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Returns the lower-case host of a URL that is nothing but an https origin, and nullopt for
// anything more. Host "App.Example" with port 443 and path "/" gives "app.example"; port 8443 or
// path "/x" gives nullopt.
std::optional<std::string> URLSessionRuntimePlanPublicationAdapter::exactPublicationHostname(
    const std::string& url) {
  const std::optional<corvel::Url> parsed = corvel::parseUrl(url);
  if (!parsed || parsed->writtenScheme != "https" || parsed->user || parsed->password ||
      parsed->query || parsed->fragment || parsed->host.empty()) {
    return std::nullopt;
  }
  if (parsed->port && *parsed->port != 443) return std::nullopt;
  if (!parsed->path.empty() && parsed->path != "/") return std::nullopt;
  std::string host = parsed->host;
  // Lower-casing has to come before isCanonicalHostname, which refuses capitals. The cast to
  // unsigned char is needed because std::tolower is undefined for negative values other than EOF.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!isCanonicalHostname(host)) return std::nullopt;
  return host;
}

void URLSessionRuntimePlanPublicationAdapter::linkPublication(
    const corvel::RuntimeOperationStatusV1& operation,
    const corvel::RuntimePublicationLinkRequestV1& request) {
  request.validate();
  // The operation must be the one recorded for this very request, down to key and hash. A state of
  // cancelRequested is accepted like running, so a cancellation that arrives late does not stop
  // the step here.
  if (operation.kind != corvel::RuntimeOperationKindV1::linkPublication ||
      operation.idempotencyKey != request.idempotencyKey ||
      operation.requestHash != request.requestHash ||
      operation.runtimeApplicationId != request.runtimeApplicationId ||
      operation.releaseId != request.releaseId ||
      (operation.state != State::running && operation.state != State::cancelRequested) ||
      request.routeBindingId.starts_with(kLocalBindingPrefix)) {
    fail(Case::journalDrift);
  }
  const std::optional<std::string> hostname = exactPublicationHostname(request.publicURL);
  if (!hostname) fail(Case::journalDrift);
  const auto application = journal_.applicationState(request.runtimeApplicationId);
  if (!application || application->activeReleaseId != request.releaseId ||
      !application->activeGeneration || *application->activeGeneration == 0) {
    fail(Case::journalDrift);
  }
  const auto release = journal_.releaseExecutionRecord(request.releaseId);
  // Besides proving that the release passed inspection and is recorded with the control plane,
  // this establishes the three optionals dereferenced further down: controlPlaneAppId,
  // controlPlaneCapsuleId and runtimeInstanceId.
  if (!release || release->runtimeApplicationId != request.runtimeApplicationId || !release->plan ||
      release->plan->identity.releaseId != request.releaseId ||
      !release->plan->identity.controlPlaneAppId || !release->plan->identity.controlPlaneCapsuleId ||
      !release->runtimeInstanceId || !release->controlPlaneRecorded ||
      release->inspection.status != corvel::RuntimeInspectionStatusV1::passed ||
      !release->inspection.violationCodes.empty()) {
    fail(Case::journalDrift);
  }
  // Loaded once and used for both requests, so the route is read and changed under the same device
  // id and token.
  const RuntimeAgentSessionCredentials credentials = transport_.currentCredentials();
  const std::string appId = *release->plan->identity.controlPlaneAppId;
  const TargetSnapshot target =
      activationTarget(transport_, appId, request.routeBindingId, hostname, credentials);

  const corvel::Timestamp now = now_();
  std::optional<corvel::Timestamp> renewal;
  // Asks for a new expiry only when the route has none or at most one day left; the new one lies
  // 14 days ahead. A route with 20 hours left is renewed, while one with three days left keeps its
  // expiry.
  if (!target.expiresAt || *target.expiresAt - now <= std::chrono::seconds(86400)) {
    // Cut to whole seconds, so the time kept for the later comparison has no fraction that the
    // formatted text might lose.
    renewal = std::chrono::time_point_cast<std::chrono::seconds>(now + std::chrono::seconds(1209600));
  }
  Json route = {{"route_binding_id", request.routeBindingId},
                {"expected_route_version", target.routeVersion}};
  // Left out entirely when no renewal is due, instead of being sent as null.
  if (renewal) route["expires_at"] = corvel::CorvelISO8601::format(*renewal);
  const std::uint64_t generation = *application->activeGeneration;
  const auto answer = transport_.send<MutationAnswer>(
      credentials, "POST", devicePath("personal-cloud/devices/apps", appId, "route-bindings/activate"),
      {{"device_id", credentials.deviceId},
       {"session_token", std::string(credentials.sessionToken.reveal())},
       {"runtime_instance_id", *release->runtimeInstanceId},
       {"activation_generation", generation},
       {"idempotency_key", request.idempotencyKey},
       {"routes", Json::array({route})}});

  // The answer must name exactly what was asked.
  if (answer.appId != appId || answer.deviceId != credentials.deviceId || answer.routes.size() != 1) {
    fail(Case::invalidControlPlaneResponse);
  }
  const MutationSummary& summary = answer.routes[0];
  // Either the version just read or the next one is accepted: after reading 7, an answer of 7 or 8
  // passes and 9 fails. The maximum is excluded because adding 1 would wrap to 0.
  const bool advanced = target.routeVersion != std::numeric_limits<std::uint64_t>::max() &&
                        summary.routeVersion == target.routeVersion + 1;
  // Release, generation, capsule and hostname must all match the journal and the request. The
  // clock is read again for the last term, since time has passed during the request: the route
  // must still have more than 300 seconds to run.
  if (summary.id != request.routeBindingId || summary.hostname != *hostname ||
      summary.status != "active" || (summary.routeVersion != target.routeVersion && !advanced) ||
      answer.runtimeInstanceId != release->runtimeInstanceId ||
      answer.activationGeneration != generation || summary.routeContractVersion == 0 ||
      summary.runtimeInstanceId != release->runtimeInstanceId ||
      summary.activationGeneration != generation ||
      summary.capsuleId != *release->plan->identity.controlPlaneCapsuleId ||
      !summary.policyExpiresAt || !(*summary.policyExpiresAt - now_() > std::chrono::seconds(300))) {
    fail(Case::invalidControlPlaneResponse);
  }
  // The requested expiry is compared only if the version moved on; with an unchanged version the
  // route may hold an expiry set earlier. The difference must stay under one second either way:
  // for a renewal at 12:00:00, 12:00:00.9 passes and 12:00:01 fails.
  if (renewal && advanced) {
    const auto difference = *summary.policyExpiresAt - *renewal;
    if (!(difference < std::chrono::seconds(1) && difference > -std::chrono::seconds(1))) {
      fail(Case::invalidControlPlaneResponse);
    }
  }
}

void URLSessionRuntimePlanPublicationAdapter::unlinkPublication(
    const corvel::RuntimeOperationStatusV1& operation,
    const corvel::RuntimePublicationUnlinkRequestV1& request) {
  request.validate();
  // The same match as for a link, but without a release id, since the unlink check ties the
  // request to the application alone.
  if (operation.kind != corvel::RuntimeOperationKindV1::unlinkPublication ||
      operation.idempotencyKey != request.idempotencyKey ||
      operation.requestHash != request.requestHash ||
      operation.runtimeApplicationId != request.runtimeApplicationId ||
      (operation.state != State::running && operation.state != State::cancelRequested) ||
      request.routeBindingId.starts_with(kLocalBindingPrefix)) {
    fail(Case::journalDrift);
  }
  // The active release is needed only to learn the control-plane app id for the path. Its
  // inspection and generation are not examined, so they cannot stand in the way of withdrawing a
  // route.
  const auto application = journal_.applicationState(request.runtimeApplicationId);
  if (!application || !application->activeReleaseId) fail(Case::journalDrift);
  const auto release = journal_.releaseExecutionRecord(*application->activeReleaseId);
  if (!release || !release->plan || !release->plan->identity.controlPlaneAppId) {
    fail(Case::journalDrift);
  }
  const RuntimeAgentSessionCredentials credentials = transport_.currentCredentials();
  const std::string appId = *release->plan->identity.controlPlaneAppId;
  // No hostname is given because the request is not checked against one; the name the backend
  // reports here becomes the reference for the answer below.
  const TargetSnapshot target =
      activationTarget(transport_, appId, request.routeBindingId, std::nullopt, credentials);
  const auto answer = transport_.send<MutationAnswer>(
      credentials, "POST",
      devicePath("personal-cloud/devices/apps", appId, "route-bindings/deactivate"),
      {{"device_id", credentials.deviceId},
       {"session_token", std::string(credentials.sessionToken.reveal())},
       {"idempotency_key", request.idempotencyKey},
       {"routes", Json::array({Json{{"route_binding_id", request.routeBindingId},
                                    {"expected_route_version", target.routeVersion}}})}});
  if (answer.appId != appId || answer.deviceId != credentials.deviceId || answer.routes.size() != 1) {
    fail(Case::invalidControlPlaneResponse);
  }
  const MutationSummary& summary = answer.routes[0];
  const bool advanced = target.routeVersion != std::numeric_limits<std::uint64_t>::max() &&
                        summary.routeVersion == target.routeVersion + 1;
  // The mirror image of a link: the route must be paused and tied to nothing, with no runtime
  // instance and with contract version and generation at 0. An unchanged version is accepted here
  // too, so a route whose version did not move still passes if it is in that state.
  if (summary.id != request.routeBindingId || summary.hostname != target.hostname ||
      summary.status != "paused" || (summary.routeVersion != target.routeVersion && !advanced) ||
      summary.routeContractVersion != 0 || summary.runtimeInstanceId ||
      summary.activationGeneration != 0) {
    fail(Case::invalidControlPlaneResponse);
  }
}

}  // namespace tavrin
