/*
 * Opens client connections over plain TCP or TLS and ends WebSocket streams on either. A
 * connection is made in a fixed order: resolve, connect under a timer, then for TLS the name check
 * and handshake. The timer is switched off last, so that the finished stream carries no leftover
 * deadline into later reads and writes.
 */
#include "gateway/net_stream.h"

#include <openssl/ssl.h>

namespace corvellink {

void teardown(beast::role_type role, NetStream& stream, ErrorCode& error) {
  if (auto* tls = stream.tls()) {
    beast::teardown(role, *tls, error);
  } else {
    beast::teardown(role, stream.lowest(), error);
  }
}

std::shared_ptr<ssl::context> makeClientTlsContext(const std::string& extraAuthoritiesPem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  if (!extraAuthoritiesPem.empty()) {
    context->add_certificate_authority(asio::buffer(extraAuthoritiesPem));
  }
  return context;
}

awaitable<NetStream> connectNetStream(std::string host, std::string port, bool useTls,
                                      std::string serverName, std::shared_ptr<ssl::context> tls,
                                      std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Brackets belong to URLs, not to resolvers.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
  beast::tcp_stream plain(executor);
  plain.expires_after(timeout);
  co_await plain.async_connect(endpoints, use_awaitable);
  // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
  plain.socket().set_option(tcp::no_delay(true));
  if (!useTls) {
    plain.expires_never();
    co_return NetStream(std::move(plain));
  }
  NetStream::TlsStream stream(std::move(plain), *tls);
  if (serverName.size() > 2 && serverName.front() == '[') {
    serverName = serverName.substr(1, serverName.size() - 2);
  }
  ErrorCode addressError;
  // Parsed only for its error: success means the server name is an IP address.
  asio::ip::make_address(serverName, addressError);
  if (addressError) {
    // SNI only for names, never for addresses.
    SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str());
  }
  // Has to be set before the handshake, which calls it. verify_peer alone checks the certificate
  // chain, not whom the certificate names.
  stream.set_verify_callback(ssl::host_name_verification(serverName));
  co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
  beast::get_lowest_layer(stream).expires_never();
  co_return NetStream(std::move(stream));
}

}  // namespace corvellink
