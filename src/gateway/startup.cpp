/*
 * Takes the process from its command line to its exit status. gatewayMain parses the arguments,
 * starts runGateway on one io_context and turns its outcome, or a signal, into the status.
 * runGateway resolves the secrets, builds the verifiers and the configuration, then runs the
 * chosen transport alone or beside the control session. In the latter case both report to a shared
 * Race, whose first outcome ends the gateway. Failures travel up as exceptions and are printed in
 * gatewayMain.
 */
#include "gateway/startup.h"

#include <fcntl.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "gateway/control.h"
#include "gateway/gateway_error.h"
#include "gateway/http_forwarding.h"
#include "gateway/quic_transport.h"
#include "gateway/websocket_transport.h"
#include "shared/foundation/build_identity.h"

namespace corvellink {
namespace {

using control::ControlStream;

// A single cause is printed without a number; two causes a and b give the lines "0: a" and "1: b",
// indented. The early return matters for the pop_back below, which removes the last newline and
// would otherwise cut the message.
std::string formatFailure(const std::string& message, const std::vector<std::string>& causes) {
  std::string out = "Error: " + message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:\n";
  for (std::size_t index = 0; index < causes.size(); ++index) {
    out += "    ";
    if (causes.size() > 1) out += std::to_string(index) + ": ";
    out += causes[index] + "\n";
  }
  out.pop_back();
  return out;
}

ControlStream inheritedControlStream(asio::io_context& io, std::int32_t descriptor) {
  // Descriptors 0 to 2 are the standard streams, and negative numbers are refused by the same
  // test.
  if (descriptor < 3) {
    throw StartupError("control descriptor must be an inherited descriptor greater than 2");
  }
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
    // errno is copied before close, which may overwrite it.
    std::string cause = std::strerror(errno);
    ::close(descriptor);
    throw StartupError("failed to configure inherited control descriptor", {cause});
  }
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  ControlStream stream(io);
  ErrorCode error;
  // On success the stream takes over the descriptor and closes it when destroyed.
  stream.assign(asio::local::stream_protocol(), descriptor, error);
  if (error) {
    throw StartupError("failed to adopt inherited gateway control descriptor", {error.message()});
  }
  return stream;
}

awaitable<void> runSelectedTransport(const Cli& cli, corvel::SecretString token,
                                     std::shared_ptr<const GatewayConfig> config) {
  switch (cli.transport) {
    case TransportChoice::websocket:
      co_await runWebSocketGateway(cli.edgeUrl, token, config);
      co_return;
    case TransportChoice::quic:
      if (!cli.quicAddr)
        throw StartupError("--quic-addr is required when --transport quic is used");
      co_await runQuicGateway(*cli.quicAddr, cli.quicServerName, cli.quicCaCertPem, token, config);
      co_return;
    case TransportChoice::automatic:
      break;
  }
  // The automatic choice tries QUIC only when an address was given. A QUIC run that returns
  // normally ends the transport; one that throws is followed by a single WebSocket run, whose own
  // failure goes to the caller.
  if (cli.quicAddr) {
    // The text is carried out of the handler because co_await is not allowed inside a catch block.
    std::string failure;
    try {
      co_await runQuicGateway(*cli.quicAddr, cli.quicServerName, cli.quicCaCertPem, token, config);
      co_return;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    logLine("CorvelLink QUIC unavailable, falling back to WebSocket: " + failure);
  }
  co_await runWebSocketGateway(cli.edgeUrl, token, config);
}

// The transport and the control session, side by side; the first to end decides.
struct Race {
  explicit Race(asio::any_io_executor executor) : finished(executor) {}
  bool done = false;
  std::exception_ptr failure;
  AsyncEvent finished;
  void settle(std::exception_ptr outcome) {
    // Only the first outcome counts; a later end of the other task must not replace it.
    if (done) return;
    done = true;
    failure = outcome;
    finished.notifyAll();
  }
};

awaitable<void> runGateway(asio::io_context& io, Cli cli, bool inlineSecretsAllowed) {
  auto executor = co_await asio::this_coro::executor;
  auto bindings = parseBindings(cli.bindings);
  bool anyCapsule = false;
  for (const auto& [key, url] : bindings) anyCapsule |= key.capsuleId.has_value();
  // This comes before refuseInlineSecrets, so a capsule-bound gateway gets this refusal even where
  // inline secrets are allowed.
  if (anyCapsule && cli.sessionToken) {
    throw StartupError("capsule-bound gateways require --session-token-fd");
  }
  refuseInlineSecrets(cli, inlineSecretsAllowed);
  auto token = resolveOptionalSecret(cli.sessionToken, cli.sessionTokenFd, "session token");
  if (!token) throw StartupError("session token must be supplied through an inherited descriptor");
  auto signingSecret =
      resolveOptionalSecret(cli.signingSecret, cli.signingSecretFd, "signing secret");

  RequestVerifier requestVerifier;
  if (signingSecret) requestVerifier.setLegacySecret(corvel::SecretBytes(signingSecret->reveal()));
  for (auto& [keyId, key] : parsePublicKeys(cli.edgeRequestPublicKeys)) {
    requestVerifier.insertKey(keyId, key);
  }
  RouteBindingVerifier routeVerifier;
  for (auto& [keyId, key] : parsePublicKeys(cli.routeBindingPublicKeys)) {
    routeVerifier.insertKey(keyId, key);
  }
  std::shared_ptr<const GatewayConfig> config;
  try {
    config = GatewayConfig::create(cli.deviceId, std::chrono::seconds(cli.maxClockSkewSeconds),
                                   bindings, cli.allowLegacyAppBindings, std::move(requestVerifier),
                                   std::move(routeVerifier));
  } catch (const GatewayError& error) {
    throw StartupError(error.what());
  }

  if (!cli.controlFd) {
    co_await runSelectedTransport(cli, *token, config);
    co_return;
  }
  auto control = std::make_shared<ControlStream>(inheritedControlStream(io, *cli.controlFd));
  // Checked before either task is spawned, so the message does not depend on which of them ends
  // first.
  if (cli.transport == TransportChoice::quic && !cli.quicAddr) {
    throw StartupError("--quic-addr is required when --transport quic is used");
  }
  auto race = std::make_shared<Race>(executor);
  asio::co_spawn(executor, runSelectedTransport(cli, *token, config),
                 [race](std::exception_ptr failure) { race->settle(failure); });
  asio::co_spawn(
      executor,
      [control, config]() -> awaitable<void> {
        try {
          co_await control::runControlSession(*control, config->bindings, config->health);
        } catch (const control::ControlProtocolError& error) {
          throw StartupError("inherited gateway control session failed", {error.what()});
        }
        // A normal end of the session is an error as well: losing the agent's channel ends the
        // gateway, and the process exits with status 1.
        throw StartupError("inherited gateway control session closed");
      },
      [race](std::exception_ptr failure) { race->settle(failure); });
  while (!race->done) co_await race->finished.wait();
  ErrorCode ignored;
  control->close(ignored);
  // A transport that ended without an exception leaves failure null, and the process then exits
  // with status 0.
  if (race->failure) std::rethrow_exception(race->failure);
}

}  // namespace

int gatewayMain(int argc, char** argv) {
  // It holds a session token and signing material: no core dumps, no ptrace by peers.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A write to a closed peer then fails with EPIPE and does not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  bool local = corvel::TavrinBuildIdentity::buildFlavour() ==
               corvel::TavrinBuildIdentity::BuildFlavour::local;
  auto parsed = parseCommandLine(argc, argv, local);
  if (!parsed.cli) {
    (parsed.exitCode == 0 ? std::cout : std::cerr) << parsed.output << std::flush;
    return parsed.exitCode;
  }
  asio::io_context io(1);
  int status = 1;
  // The coroutine does not start before io.run() below, so the signal handler is in place when
  // start-up begins.
  asio::co_spawn(io, runGateway(io, std::move(*parsed.cli), local),
                 [&](std::exception_ptr failure) {
                   status = 0;
                   if (failure) {
                     status = 1;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const StartupError& error) {
                       logLine(formatFailure(error.what(), error.causes()));
                     } catch (const std::exception& error) {
                       logLine(formatFailure(error.what(), {}));
                     }
                   }
                   // The losing task and the pending signal wait would otherwise keep run() from
                   // returning.
                   io.stop();
                 });
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // A signal counts as an orderly end with status 0. A cancelled wait arrives as an error and is
  // ignored.
  signals.async_wait([&](const ErrorCode& error, int) {
    if (error) return;
    status = 0;
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace corvellink
