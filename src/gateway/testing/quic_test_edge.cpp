/*
 * Drives a loopback QUIC server from a test thread through blocking calls, while an io_context on
 * another thread does the network work. Datagrams from one UDP socket go to the current connection
 * or start a new one, whose first stream is read for the hello. Connection, streams and hello
 * belong to the loop thread, so callers reach them by posting work there or by spawning a
 * coroutine and waiting for its result. A test waits for the hello first, then opens a stream and
 * uses the returned handle to write, finish and read.
 */
#include "gateway/testing/quic_test_edge.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "gateway/quic_connection.h"

namespace corvellink::testing {
namespace {

// Builds a P-256 certificate that is its own issuer and returns it with its key, both as PEM.
std::pair<std::string, std::string> selfSignedLocalhost() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Validity starts 60 seconds in the past, so a slightly slow clock still accepts the
  // certificate, and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // The alternative names cover both the host name and the IP address a client may verify. The CA
  // flag and keyCertSign let the same certificate act as trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(certificate, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // The pointer refers to memory inside the BIO, so the text is copied before the BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  };
  std::string certificatePem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
  std::string keyPem = pem(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(certificate);
  EVP_PKEY_free(key);
  return {certificatePem, keyPem};
}

}  // namespace

struct QuicTestEdge::Impl {
  asio::io_context io;
  // Keeps run() from returning while nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::shared_ptr<asio::ip::udp::socket> socket;
  QuicTlsSettings tls;
  std::filesystem::path directory;
  std::string caPath;
  std::shared_ptr<QuicConnection> connection;
  asio::ip::udp::endpoint peer;
  std::optional<CorvelLinkProtocolHello> hello;
  std::shared_ptr<AsyncEvent> helloArrived;
  std::map<int, std::shared_ptr<QuicStream>> streams;
  int nextStream = 0;

  // Runs f on the loop thread and blocks until it has returned, which is why capturing locals by
  // reference works. Calling it from the loop thread would wait forever.
  template <class F>
  auto onLoop(F f) {
    std::promise<decltype(f())> result;
    asio::post(io, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        result.set_value();
      } else {
        result.set_value(f());
      }
    });
    return result.get_future().get();
  }

  // Spawns the task on the loop and waits for its value; an exception and a passed deadline both
  // give nullopt. The deadline ends the wait but not the coroutine, so the promise is shared and
  // outlives this call.
  template <class T>
  std::optional<T> onLoopAwaiting(awaitable<std::optional<T>> task, Deadline deadline) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    asio::co_spawn(io, std::move(task),
                   [promise](std::exception_ptr failure, std::optional<T> value) {
                     promise->set_value(failure ? std::nullopt : std::move(value));
                   });
    if (future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Stores the hello only if the first message is one, but wakes waiters either way; they check
  // again themselves.
  awaitable<void> readHello(std::shared_ptr<QuicConnection> accepted) {
    auto stream = co_await accepted->acceptStream();
    auto message = decodeClientMessage(co_await readQuicFrame(*stream));
    if (auto* greeting = std::get_if<CorvelLinkProtocolHello>(&message.payload)) hello = *greeting;
    helloArrived->notifyAll();
  }

  awaitable<void> receiveLoop() {
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      ErrorCode error;
      auto size = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                      asio::redirect_error(use_awaitable, error));
      // Closing the socket in the destructor ends the loop here; other receive errors do not.
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      // The sender's address and port decide the route. A datagram from another endpoint, or one
      // that comes after the connection ended, is tried as the start of a new connection, which
      // then replaces the old one.
      if (connection && from == peer && !connection->ended()) {
        connection->receive(buffer.data(), size);
        continue;
      }
      try {
        auto accepted =
            QuicConnection::accept(io.get_executor(), socket, from, buffer.data(), size, tls);
        if (!accepted) continue;
        connection = accepted;
        peer = from;
        asio::co_spawn(io, readHello(accepted), asio::detached);
      } catch (const QuicError&) {
      }
    }
  }
};

QuicTestEdge::QuicTestEdge() : impl_(std::make_unique<Impl>()) {
  auto [certificate, key] = selfSignedLocalhost();
  impl_->tls.certificatePem = certificate;
  impl_->tls.keyPem = key;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/corvellink-quic-edge-XXXXXX";
  impl_->directory = ::mkdtemp(pattern);
  impl_->caPath = (impl_->directory / "edge.pem").string();
  std::ofstream(impl_->caPath) << certificate;
  impl_->work.emplace(impl_->io.get_executor());
  impl_->helloArrived = std::make_shared<AsyncEvent>(impl_->io.get_executor());
  impl_->socket = std::make_shared<asio::ip::udp::socket>(
      impl_->io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(impl_->io, impl_->receiveLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

QuicTestEdge::~QuicTestEdge() {
  // This needs a running loop, so it comes before stop(). Closing the socket also cancels the
  // pending receive.
  impl_->onLoop([&] {
    if (impl_->connection) impl_->connection->close(0, "test over");
    impl_->connection.reset();
    impl_->streams.clear();
    ErrorCode ignored;
    impl_->socket->close(ignored);
  });
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->directory, ignored);
}

std::string QuicTestEdge::address() const {
  return "127.0.0.1:" + std::to_string(impl_->socket->local_endpoint().port());
}

std::string QuicTestEdge::caPemPath() const { return impl_->caPath; }

std::optional<CorvelLinkProtocolHello> QuicTestEdge::waitForHello(Deadline deadline) {
  // The lambda captures nothing and takes a pointer instead: the coroutine may still run after a
  // timeout, when the lambda object and its captures would be gone.
  return impl_->onLoopAwaiting<CorvelLinkProtocolHello>(
      [](Impl* impl) -> awaitable<std::optional<CorvelLinkProtocolHello>> {
        while (!impl->hello) co_await impl->helloArrived->wait();
        co_return impl->hello;
      }(impl_.get()),
      deadline);
}

// Needs an accepted connection, which a successful waitForHello proves. Handles count up from 1
// and are keys of the stream map.
int QuicTestEdge::openStream(const std::vector<CorvelLinkEdgeMessage>& messages) {
  return impl_->onLoop([&] {
    auto stream = impl_->connection->openBidiStream();
    for (const auto& message : messages) writeQuicFrame(*stream, encodeEdgeMessage(message));
    int handle = ++impl_->nextStream;
    impl_->streams[handle] = stream;
    return handle;
  });
}

void QuicTestEdge::send(int stream, const CorvelLinkEdgeMessage& message) {
  impl_->onLoop([&] { writeQuicFrame(*impl_->streams.at(stream), encodeEdgeMessage(message)); });
}

void QuicTestEdge::finish(int stream) {
  impl_->onLoop([&] { impl_->streams.at(stream)->finish(); });
}

// Copies the stream pointer on the loop, so the read keeps the stream alive without the map.
// Nullopt may mean a timeout as well as an ended stream.
std::optional<CorvelLinkClientMessage> QuicTestEdge::next(int stream, Deadline deadline) {
  auto quicStream = impl_->onLoop([&] { return impl_->streams.at(stream); });
  return impl_->onLoopAwaiting<CorvelLinkClientMessage>(
      [](std::shared_ptr<QuicStream> s) -> awaitable<std::optional<CorvelLinkClientMessage>> {
        try {
          co_return decodeClientMessage(co_await readQuicFrame(*s));
        } catch (const QuicError&) {
          co_return std::nullopt;
        }
      }(quicStream),
      deadline);
}

// One deadline covers the whole collection. If it passes, the messages read so far are returned.
std::vector<CorvelLinkClientMessage> QuicTestEdge::all(int stream, Deadline deadline) {
  std::vector<CorvelLinkClientMessage> out;
  while (auto message = next(stream, deadline)) out.push_back(std::move(*message));
  return out;
}

}  // namespace corvellink::testing
