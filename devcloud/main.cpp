// corvel-devcloud: the local stand-in of the hosted service.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "devcloud/asio_support.h"
#include "devcloud/backend.h"
#include "devcloud/command_line.h"
#include "devcloud/edge.h"
#include "devcloud/edge_quic.h"
#include "devcloud/edge_tunnel.h"
#include "devcloud/edge_visitor.h"
#include "devcloud/https_server.h"
#include "devcloud/state_directory.h"
#include "devcloud/tls_identity.h"

// Runs the whole local service in one process: options and state directory first, then the
// backend, the TLS context and the edge, and last four servers built on one io_context. After the
// servers are started, io.run() drives them on this thread and returns once a SIGTERM or SIGINT
// has stopped them. The declaration order matters, because locals are destroyed in reverse: the
// servers go before the io_context, the edge and the backend they were built with. A usage error
// ends with status 2, another standard exception with 1.
int main(int argc, char** argv) {
  using namespace corvel::devcloud;
  // Standard output carries the ready line only; whoever reads it may close it afterwards.
  std::signal(SIGPIPE, SIG_IGN);
  spdlog::set_default_logger(spdlog::stderr_color_mt("devcloud"));
  try {
    ServeOptions options =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), buildDefaults());
    StateDirectory state(options.stateDirectory);
    Backend backend({.databasePath = state.databasePath(),
                     .baseDomain = options.baseDomain,
                     .testHooks = options.testHooks},
                    Ed25519KeyPair::fromPemFile(options.rootKey));
    // Filled by makeServerTlsContext through the pointer and then moved into the QUIC server, so
    // it must not be read once quic is built.
    ServerIdentityPem identity;
    asio::ssl::context tls = makeServerTlsContext(options.caCertificate, options.caKey,
                                                  backend.clock().now(), &identity);

    Edge edge(backend);
    edge.registerTestHooks();

    asio::io_context io;
    HttpsServer server(io, tls, backend,
                       tcp::endpoint(asio::ip::make_address(options.listenAddress), options.port));
    TunnelServer tunnels(
        io, tls, edge,
        tcp::endpoint(asio::ip::make_address(options.tunnelAddress), options.tunnelPort));
    VisitorServer visitors(
        io, edge,
        tcp::endpoint(asio::ip::make_address(options.visitorAddress), options.visitorPort));
    QuicEdgeServer quic(
        io, edge,
        asio::ip::udp::endpoint(asio::ip::make_address(options.quicAddress), options.quicPort),
        std::move(identity));
    server.start();
    tunnels.start();
    visitors.start();
    quic.start();
    asio::signal_set signals(io, SIGTERM, SIGINT);
    // Stopping closes every connection and cancels every wait; run() then returns.
    signals.async_wait([&](const boost::system::error_code&, int) {
      visitors.stop();
      tunnels.stop();
      quic.stop();
      server.stop();
    });

    // Comes after the four start() calls, since a reader takes this line as the sign that the
    // endpoints can be used. std::endl flushes it before run() blocks; without the flush, a reader
    // on a pipe could wait for it.
    std::cout << readyLine(server.endpoint(), tunnels.endpoint(), visitors.endpoint(),
                           quic.endpoint())
              << std::endl;
    io.run();
    return 0;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "corvel-devcloud: %s\n%s", error.what(), usageText().c_str());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvel-devcloud: %s\n", error.what());
    return 1;
  }
}
