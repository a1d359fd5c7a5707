/*
 * Builds the backend's services around one store and one router and carries a request through
 * plan, execute and finish. plan finds the route and picks a fault to inject, execute runs the
 * handler in a transaction and turns exceptions into answers, and finish applies the fault and
 * logs the result. The caller passes the match and the fault from plan on to the later two steps.
 * With test hooks switched on, extra routes let a test steer the clock, faults, billing, DNS
 * records and keys.
 */
#include "devcloud/backend.h"

#include <spdlog/spdlog.h>

namespace corvel::devcloud {

// Members are built in the order the class declares them, whatever the order here. Later ones
// receive references to earlier ones, so store_ and accounts_ have to be declared before the parts
// that use them.
Backend::Backend(const BackendOptions& options, Ed25519KeyPair rootKey)
    : store_(options.databasePath),
      accounts_(store_),
      devices_(store_, accounts_),
      keyset_(store_, std::move(rootKey)),
      apps_(store_, accounts_, options.baseDomain),
      publication_(store_, accounts_, devices_, apps_, keyset_),
      cliAccess_(store_, accounts_, devices_),
      billing_(store_, accounts_),
      appOperations_(store_, accounts_, apps_, publication_, billing_),
      appAccess_(store_, accounts_, apps_),
      testHooks_(options.testHooks) {
  // The keyset is set up before any route exists. It needs a transaction of its own because no
  // request is running that would supply one.
  inTransaction(store_, [&] { keyset_.initialise(clock_.now()); });
  accounts_.registerRoutes(router_);
  devices_.registerRoutes(router_);
  keyset_.registerRoutes(router_, devices_);
  apps_.registerRoutes(router_);
  publication_.registerRoutes(router_);
  cliAccess_.registerRoutes(router_);
  billing_.registerRoutes(router_);
  appOperations_.registerRoutes(router_);
  appAccess_.registerRoutes(router_);
  // Without this switch the hook paths are unknown to the router and answer 404 like any other
  // wrong path.
  if (testHooks_) registerTestHooks();
}

Backend::Plan Backend::plan(ApiRequest& request) {
  Plan plan;
  try {
    plan.match = router_.match(request.method, request.path);
  } catch (const ApiError&) {
    return plan;  // a malformed path: execute answers it
  }
  // Handlers read their path parameters from the request, so both fields have to be filled before
  // execute. The fault lookup below sees them too.
  request.routeTemplate = plan.match.routeTemplate;
  request.pathParameters = plan.match.parameters;
  // Hook calls get no fault, so a test can still list or clear the faults while one is in force.
  if (testHooks_ && !request.path.starts_with(kTestHookPrefix)) plan.fault = faults_.take(request);
  return plan;
}

// The catch blocks stand outside inTransaction, so an exception passes through it before it
// becomes an answer. Catching inside the handler call would make a failed request look like a
// success to the transaction.
ApiResponse Backend::execute(ApiRequest& request, const RouteMatch& match) {
  try {
    if (!match.handler) {
      router_.match(request.method, request.path);  // rethrows a malformed path
      // A path that exists under another method answers 405, and a path that matches nothing
      // answers 404.
      if (match.pathKnown) {
        throw ApiError(405, "method_not_allowed",
                       "This endpoint does not answer " + request.method + ".");
      }
      throw ApiError::notFound("not_found", "There is no such endpoint.");
    }
    // The clock is read once per request, so the times a handler takes from its context agree with
    // each other.
    RequestContext context(request, clock_.now());
    return inTransaction(store_, [&] { return (*match.handler)(context); });
  } catch (const ApiError& error) {
    return ApiResponse{error.status(), error.body(), std::nullopt};
  } catch (const std::exception& error) {
    // The real error text goes only to the log, and the client gets a fixed message.
    spdlog::error("{} {} failed: {}", request.method, request.path, error.what());
    return ApiResponse{
        500, ApiError(500, "internal_error", "devcloud failed to answer this request.").body(),
        std::nullopt};
  }
}

void Backend::finish(const ApiRequest& request, ApiResponse& response,
                     const std::optional<FaultRule>& fault) {
  // The fault comes before the log entry, so the log shows the status as changed by the fault.
  // Hook calls are not logged, so reading the log does not add to it.
  if (fault) fault->applyTo(response);
  if (testHooks_ && !request.path.starts_with(kTestHookPrefix)) {
    log_.record(request, response.status, clock_.now());
  }
}

// The path is appended to the prefix unchanged, so write it like "users", without a leading slash.
// The handler runs through execute, with the same transaction and error answers as other routes.
void Backend::addTestHook(std::string method, std::string path, RouteHandler handler) {
  router_.add(std::move(method), std::string(kTestHookPrefix) + path, std::move(handler));
}

void Backend::registerTestHooks() {
  auto route = [this](std::string method, std::string path, auto handler) {
    router_.add(std::move(method), std::string(kTestHookPrefix) + path, std::move(handler));
  };
  route("POST", "users", [this](RequestContext& c) {
    return jsonResponse(accounts_.createUserForTest(c.body(), c.now()), 201);
  });
  route("POST", "users/{user_id}/revoke-sessions", [this](RequestContext& c) {
    return jsonResponse(
        {{"revoked", accounts_.revokeUserSessions(c.request().pathParameter("user_id"))}});
  });
  route("POST", "passwordless-codes", [this](RequestContext& c) {
    return jsonResponse(accounts_.issuePasswordlessCodeForTest(c.body(), c.now()), 201);
  });
  route("POST", "devices/{device_id}/revoke-sessions", [this](RequestContext& c) {
    return jsonResponse(
        {{"revoked", devices_.revokeSessions(c.request().pathParameter("device_id"))}});
  });
  route("POST", "devices/{device_id}/expire-sessions", [this](RequestContext& c) {
    return jsonResponse(
        {{"expired", devices_.expireSessions(c.request().pathParameter("device_id"), c.now())}});
  });
  route("POST", "devices/{device_id}/revoke", [this](RequestContext& c) {
    return jsonResponse(
        {{"revoked", devices_.revokeDevice(c.request().pathParameter("device_id"))}});
  });
  route("POST", "faults", [this](RequestContext& c) {
    return jsonResponse({{"id", faults_.add(FaultRule::fromBody(c.body()))}}, 201);
  });
  route("GET", "faults", [this](RequestContext&) {
    return jsonResponse({{"faults", faults_.list()}});
  });
  route("DELETE", "faults", [this](RequestContext&) {
    faults_.clear();
    return jsonResponse({{"faults", Json::array()}});
  });
  route("GET", "requests", [this](RequestContext& c) {
    std::uint64_t after = 0;
    if (auto text = c.request().queryParameter("after")) {
      // stoull throws on text without a leading number and on a number too large. Uncaught, that
      // would end as a 500 in execute instead of a refusal of the input.
      try {
        after = std::stoull(*text);
      } catch (const std::exception&) {
        throw ApiError::invalid("after must be a sequence number.");
      }
    }
    return jsonResponse({{"requests", log_.entries(after, c.request().queryParameter("path"),
                                                   c.request().queryParameter("method"))}});
  });
  route("DELETE", "requests", [this](RequestContext&) {
    log_.clear();
    return jsonResponse({{"requests", Json::array()}});
  });
  // Shared by GET and POST. The POST handler keeps its own copy, because this local is gone once
  // the registration returns.
  auto clockAnswer = [this](const RequestContext&) {
    Seconds now = clock_.now();
    return jsonResponse({{"now", isoDate(now)}, {"offset_seconds", clock_.offset().count()}});
  };
  route("GET", "clock", clockAnswer);
  route("POST", "clock", [this, clockAnswer](RequestContext& c) {
    const auto& body = c.body();
    // offset_seconds replaces the offset and advance_seconds adds to it: setting 60 and then
    // advancing by 30 gives 90. If both are sent, offset_seconds wins. Negative values move the
    // clock back.
    if (body.has("offset_seconds")) {
      clock_.setOffset(std::chrono::seconds(body.requireSigned("offset_seconds")));
    } else {
      clock_.setOffset(clock_.offset() +
                       std::chrono::seconds(body.requireSigned("advance_seconds")));
    }
    // The clock is read anew here, since c.now() was fixed before the offset changed.
    return clockAnswer(c);
  });
  route("POST", "cli-authorizations/{authorization_id}/scopes", [this](RequestContext& c) {
    return jsonResponse(cliAccess_.setScopesForTest(c.request().pathParameter("authorization_id"),
                                                    c.body().requireStringArray("scopes")));
  });
  route("POST", "billing/{org_id}", [this](RequestContext& c) {
    return jsonResponse(
        billing_.setStateForTest(c.request().pathParameter("org_id"), c.body(), c.now()));
  });
  route("POST", "checkout/{session_id}", [this](RequestContext& c) {
    return jsonResponse(
        billing_.completeSessionForTest(c.request().pathParameter("session_id"), c.now()));
  });
  // Completes the session just as the POST does, so this GET changes state and is no plain lookup.
  route("GET", "checkout/{session_id}", [this](RequestContext& c) {
    return jsonResponse(
        billing_.completeSessionForTest(c.request().pathParameter("session_id"), c.now()));
  });
  route("PUT", "dns/records", [this](RequestContext& c) {
    return jsonResponse(appOperations_.setDnsRecordForTest(c.body(), c.now()));
  });
  route("DELETE", "dns/records/{hostname}", [this](RequestContext& c) {
    return jsonResponse(
        appOperations_.removeDnsRecordForTest(c.request().pathParameter("hostname")));
  });
  route("POST", "orgs/{org_id}/teams", [this](RequestContext& c) {
    return jsonResponse(
        appAccess_.createTeamForTest(c.request().pathParameter("org_id"), c.body(), c.now()), 201);
  });
  route("GET", "dns/records", [this](RequestContext&) {
    return jsonResponse({{"records", appOperations_.dnsRecordsForTest()}});
  });
  route("GET", "keyset", [this](RequestContext&) {
    return jsonResponse({{"envelope", keyset_.currentEnvelope()}});
  });
  // The purpose is required. Leaving out drop_retiring counts as false, and the answer carries the
  // envelope that rotate returns.
  route("POST", "keyset/rotate", [this](RequestContext& c) {
    const auto& body = c.body();
    return jsonResponse(
        {{"envelope",
          keyset_.rotate(body.requireString("purpose"),
                         body.optionalBool("drop_retiring").value_or(false), c.now())}});
  });
}

}  // namespace corvel::devcloud
