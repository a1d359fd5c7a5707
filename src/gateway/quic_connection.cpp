/*
 * Drives ngtcp2 and GnuTLS over a UDP socket and exposes the result as coroutine streams. Incoming
 * datagrams go through receive() into ngtcp2, which calls back into QuicCallbacks; these update
 * streams and flags and wake the coroutines waiting on changed_. Outgoing work ends in flush(),
 * which packs stream data into packets, sends them and arms the timer, whose expiry leads to
 * flush() again. A client calls connect(), start() and then waitForHandshake(); accept() has
 * already fed the first packet, and the server's owner passes later ones to receive(). Every
 * ending goes through fail(), which takes effect once.
 */
#include "gateway/quic_connection.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>

#include "shared/foundation/encoding.h"

namespace corvellink {

namespace {

// QUIC requires TLS 1.3, and it forbids the middlebox compatibility mode, which is therefore
// turned off here.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
// The size of the packet buffers in flush() and close(), and so the upper limit of each datagram
// sent.
constexpr std::size_t kDatagramBytes = 1452;

// `length` must fit the fixed array in ngtcp2_cid (NGTCP2_MAX_CIDLEN, 20 bytes); nothing checks it
// here.
ngtcp2_cid randomCid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  corvel::randomBytes(std::span<std::uint8_t>(cid.data, length));
  return cid;
}

// The result points into `endpoint` instead of copying it, hence the non-const reference: the
// endpoint has to outlive every use of the address.
ngtcp2_addr addressOf(asio::ip::udp::endpoint& endpoint) {
  ngtcp2_addr address;
  address.addr = endpoint.data();
  address.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
  return address;
}

}  // namespace

// What the GnuTLS session points to, so that ngtcp2's crypto helpers can get from a session to its
// connection. It lives on the heap and goes through the owner, so it can be set up before conn_
// exists.
struct QuicConnection::ConnRef {
  ngtcp2_crypto_conn_ref ref;
  QuicConnection* owner;
};

// The ngtcp2 callbacks; each reaches its connection through user_data.
struct QuicCallbacks {
  static QuicConnection& self(void* userData) { return *static_cast<QuicConnection*>(userData); }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    corvel::randomBytes(std::span<std::uint8_t>(dest, length));
  }

  // ngtcp2 asks for spare connection IDs to offer the peer; each needs its own reset token of
  // exactly NGTCP2_STATELESS_RESET_TOKENLEN bytes.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void*) {
    *cid = randomCid(length);
    corvel::randomBytes(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* userData) {
    auto& connection = self(userData);
    connection.handshakeDone_ = true;
    connection.wake();
    return 0;
  }

  // Finds the stream or creates it on first sight, so the callbacks need not care which of them
  // hears of an ID first. The map entry keeps the returned reference valid.
  static QuicStream& streamFor(QuicConnection& connection, std::int64_t id) {
    auto& stream = connection.streams_[id];
    if (!stream) stream = std::make_shared<QuicStream>(connection, id);
    return *stream;
  }

  static int streamOpen(ngtcp2_conn*, std::int64_t id, void* userData) {
    auto& connection = self(userData);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    streamFor(connection, id);
    // The queue shares ownership with streams_, so a stream that closes before acceptStream()
    // takes it can still be handed out with the bytes it received.
    connection.incoming_.push_back(connection.streams_[id]);
    connection.wake();
    return 0;
  }

  static int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                               const std::uint8_t* data, std::size_t length, void* userData,
                               void*) {
    auto& connection = self(userData);
    auto& stream = streamFor(connection, id);
    stream.received_.append(reinterpret_cast<const char*>(data), length);
    // Counts bytes the peer has spent from its flow-control window; consumed() gives them back
    // once a reader has taken them.
    stream.unconsumedCredit_ += length;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.receivedFin_ = true;
    connection.wake();
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                             std::uint64_t length, void* userData, void*) {
    auto& connection = self(userData);
    auto it = connection.streams_.find(id);
    if (it == connection.streams_.end()) return 0;
    auto& stream = *it->second;
    // Frees only chunks that are acknowledged to their last byte, because ngtcp2 may still resend
    // from the others. With chunksBase_ 0, chunks of 10 and 20 bytes and 25 acknowledged, the
    // first goes and chunksBase_ becomes 10; the second ends at 30 and stays.
    std::uint64_t acked = offset + length;
    while (!stream.chunks_.empty() && stream.chunksBase_ + stream.chunks_.front().size() <= acked) {
      stream.chunksBase_ += stream.chunks_.front().size();
      stream.chunks_.pop_front();
    }
    return 0;
  }

  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                         void* userData, void*) {
    auto& connection = self(userData);
    auto it = connection.streams_.find(id);
    if (it == connection.streams_.end()) return 0;
    // Set before the entry is erased, as other holders may keep the stream: a waiting reader then
    // stops with an error instead of waiting for good, while bytes already received stay readable.
    it->second->closed_ = true;
    it->second->receivedFin_ = true;
    connection.streams_.erase(it);
    connection.wake();
    return 0;
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                         void* userData, void*) {
    auto& connection = self(userData);
    auto it = connection.streams_.find(id);
    if (it != connection.streams_.end()) {
      it->second->receiveReset_ = true;
      it->second->receivedFin_ = true;
    }
    connection.wake();
    return 0;
  }

  static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData,
                                 void*) {
    auto& connection = self(userData);
    auto it = connection.streams_.find(id);
    // Only lifts the mark. The callback runs while receive() reads a packet, and the flush() after
    // that picks the stream up again.
    if (it != connection.streams_.end()) it->second->blocked_ = false;
    return 0;
  }

  // The two roles differ only in how the handshake starts; the packet protection and TLS entries
  // are ngtcp2's ready-made helpers. Entries not set stay null from the initialiser.
  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks callbacks{};
    if (server) {
      callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
      callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = rand;
    callbacks.get_new_connection_id = newConnectionId;
    callbacks.handshake_completed = handshakeCompleted;
    callbacks.stream_open = streamOpen;
    callbacks.recv_stream_data = receiveStreamData;
    callbacks.acked_stream_data_offset = ackedStreamData;
    callbacks.stream_close = streamClose;
    callbacks.stream_reset = streamReset;
    callbacks.extend_max_stream_data = extendMaxStreamData;
    return callbacks;
  }

  static void settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the time passed to every later ngtcp2 call, which is why
    // all of them use now().
    settings.initial_ts = QuicConnection::now();
    settings.handshake_timeout = 10ULL * NGTCP2_SECONDS;
    ngtcp2_transport_params_default(&params);
    // ngtcp2 leaves every limit at 0: a connection that could carry nothing.
    params.initial_max_stream_data_bidi_local = 8 * 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 8 * 1024 * 1024;
    params.initial_max_stream_data_uni = 1024 * 1024;
    params.initial_max_data = 64 * 1024 * 1024;
    params.initial_max_streams_bidi = 1024;
    // The peer may open no unidirectional streams; this class has no use for them.
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 30ULL * NGTCP2_SECONDS;
  }
};

QuicStream::QuicStream(QuicConnection& connection, std::int64_t id)
    : connection_(connection), id_(id) {}

awaitable<std::string> QuicStream::readExactly(std::size_t size) {
  // Holds the connection while the coroutine is suspended, since the stream has only a plain
  // reference to it.
  auto keepAlive = connection_.shared_from_this();
  // Checks the buffer before the end flags, so bytes that arrived ahead of a FIN or reset can
  // still be read. The wait is in a loop because changed_ is shared by the whole connection and
  // often fires for something else.
  while (received_.size() - readOffset_ < size) {
    if (receivedFin_ || receiveReset_ || connection_.ended()) {
      throw QuicError("unexpected end of stream");
    }
    co_await connection_.changed().wait();
  }
  std::string out = received_.substr(readOffset_, size);
  readOffset_ += size;
  // Drops the read prefix only when it is large and more than half of the buffer, which keeps
  // small reads from moving the rest each time. At offset 70000 of 100000 bytes, 30000 are moved
  // to the front.
  if (readOffset_ > 65536 && readOffset_ * 2 > received_.size()) {
    received_.erase(0, readOffset_);
    readOffset_ = 0;
  }
  connection_.consumed(*this, size);
  co_return out;
}

void QuicStream::write(std::string bytes) {
  // Writing after finish(), reset() or the stream's end drops the bytes silently; there is no
  // error to catch.
  if (bytes.empty() || finRequested_ || closed_) return;
  queued_ += bytes.size();
  // Each write stays a chunk of its own. ngtcp2 keeps pointers into it until the bytes are
  // acknowledged, and a deque does not move its elements when others are added or removed at the
  // ends; appending to an existing chunk could move its bytes.
  chunks_.push_back(std::move(bytes));
  connection_.flush();
}

void QuicStream::finish() {
  if (finRequested_) return;
  finRequested_ = true;
  connection_.flush();
}

void QuicStream::reset(std::uint64_t code) {
  if (closed_ || !connection_.raw()) return;
  ngtcp2_conn_shutdown_stream(connection_.raw(), id_, code);
  // Both flags together make flush() pass the stream over and write() refuse more, so nothing
  // follows the reset.
  finRequested_ = true;
  finSent_ = true;
  connection_.flush();
}

QuicConnection::QuicConnection(asio::any_io_executor executor,
                               std::shared_ptr<asio::ip::udp::socket> socket,
                               asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
                               bool server)
    : executor_(executor),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      server_(server),
      connRef_(std::make_unique<ConnRef>()),
      timer_(executor),
      changed_(executor) {
  connRef_->owner = this;
  connRef_->ref.user_data = connRef_.get();
  connRef_->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnRef*>(ref->user_data)->owner->conn_;
  };
}

QuicConnection::~QuicConnection() {
  // The session goes before the credentials because GnuTLS keeps only a pointer to them. The
  // checks cover a connection whose set-up threw half way.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. armTimer() turns its expiry back
// into a time point of the same clock.
std::uint64_t QuicConnection::now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Needs conn_ to exist already, as the last step hands the session to it. On a throw, the
// destructor frees what was allocated so far.
void QuicConnection::setUpTls(const QuicTlsSettings& tls) {
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
    throw QuicError("failed to allocate TLS credentials");
  }
  if (server_) {
    gnutls_datum_t certificate{
        reinterpret_cast<unsigned char*>(const_cast<char*>(tls.certificatePem.data())),
        static_cast<unsigned>(tls.certificatePem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.keyPem.data())),
                       static_cast<unsigned>(tls.keyPem.size())};
    if (gnutls_certificate_set_x509_key_mem(credentials_, &certificate, &key, GNUTLS_X509_FMT_PEM) <
        0) {
      throw QuicError("failed to load the QUIC server certificate");
    }
  } else {
    gnutls_certificate_set_x509_system_trust(credentials_);
    if (!tls.extraAuthoritiesPem.empty()) {
      gnutls_datum_t pem{
          reinterpret_cast<unsigned char*>(const_cast<char*>(tls.extraAuthoritiesPem.data())),
          static_cast<unsigned>(tls.extraAuthoritiesPem.size())};
      if (gnutls_certificate_set_x509_trust_mem(credentials_, &pem, GNUTLS_X509_FMT_PEM) < 0) {
        throw QuicError("failed to read QUIC CA PEM certificate");
      }
    }
  }
  // QUIC leaves out TLS's EndOfEarlyData message, hence the last flag.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session_, flags) != 0 ||
      gnutls_priority_set_direct(session_, kPriority, nullptr) != 0) {
    throw QuicError("failed to set up the QUIC TLS session");
  }
  int configured = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                           : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (configured != 0) throw QuicError("failed to set up the QUIC TLS session");
  // ngtcp2's helpers expect exactly this pointer type behind the session, not the QuicConnection.
  gnutls_session_set_ptr(session_, &connRef_->ref);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (!server_) {
    ErrorCode notAnAddress;
    // Parsed only to see whether it fails: the TLS server name extension carries host names, not
    // IP literals. The certificate is checked against serverName in both cases.
    asio::ip::make_address(tls.serverName, notAnAddress);
    if (notAnAddress) {
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.serverName.data(),
                             tls.serverName.size());
    }
    gnutls_session_set_verify_cert(session_, tls.serverName.c_str(), 0);
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
}

std::shared_ptr<QuicConnection> QuicConnection::connect(asio::any_io_executor executor,
                                                        asio::ip::udp::endpoint remote,
                                                        const QuicTlsSettings& tls) {
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  ErrorCode error;
  // The socket is IPv4 on a port the kernel picks. Each step runs only if the one before it
  // worked, so `error` holds the first failure.
  socket->open(asio::ip::udp::v4(), error);
  if (!error) socket->bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), error);
  // Connected, so that the kernel names the real local address the path must carry.
  if (!error) socket->connect(remote, error);
  if (error) throw QuicError("failed to create CorvelLink QUIC endpoint: " + error.message());
  auto local = socket->local_endpoint();
  std::shared_ptr<QuicConnection> connection(
      new QuicConnection(executor, socket, local, remote, false));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  QuicCallbacks::settings(settings, params);
  auto callbacks = QuicCallbacks::table(false);
  auto dcid = randomCid(18);
  auto scid = randomCid(18);
  // Built from the connection's own endpoints and not from the local variables, since the path
  // only points at them.
  ngtcp2_path path{addressOf(connection->local_), addressOf(connection->remote_), nullptr};
  if (ngtcp2_conn_client_new(&connection->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                             &callbacks, &settings, &params, nullptr, connection.get()) != 0) {
    throw QuicError("failed to create the QUIC connection");
  }
  // Follows ngtcp2_conn_client_new because it needs conn_. No packet goes out before start().
  connection->setUpTls(tls);
  return connection;
}

std::shared_ptr<QuicConnection> QuicConnection::accept(
    asio::any_io_executor executor, std::shared_ptr<asio::ip::udp::socket> socket,
    asio::ip::udp::endpoint remote, const std::uint8_t* packet, std::size_t size,
    const QuicTlsSettings& tls) {
  ngtcp2_pkt_hd header;
  // Anything but a packet that can open a connection is turned away here, before any state is made
  // for it.
  if (ngtcp2_accept(&header, packet, size) != 0) return nullptr;
  auto local = socket->local_endpoint();
  std::shared_ptr<QuicConnection> connection(
      new QuicConnection(executor, socket, local, remote, true));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  QuicCallbacks::settings(settings, params);
  // The server has to echo the destination ID of the client's first packet in its transport
  // parameters; a client that does not find it there breaks off the handshake.
  params.original_dcid = header.dcid;
  auto callbacks = QuicCallbacks::table(true);
  auto scid = randomCid(18);
  ngtcp2_path path{addressOf(connection->local_), addressOf(connection->remote_), nullptr};
  // The client's source ID becomes the destination of what this side sends, and `scid` is the ID
  // this side chose for itself.
  if (ngtcp2_conn_server_new(&connection->conn_, &header.scid, &scid, &path, header.version,
                             &callbacks, &settings, &params, nullptr, connection.get()) != 0) {
    throw QuicError("failed to create the QUIC server connection");
  }
  connection->setUpTls(tls);
  // The first packet also carries the start of the handshake, so it is read once TLS is in place.
  // This can already end the connection, which the caller sees from ended() and not from an
  // exception.
  connection->receive(packet, size);
  return connection;
}

void QuicConnection::start() {
  // Sends the client's first packet; without it the receive loop would wait for a peer that knows
  // nothing of the connection.
  flush();
  asio::co_spawn(executor_, receiveLoop(), asio::detached);
}

awaitable<void> QuicConnection::receiveLoop() {
  // Keeps the connection alive for as long as the loop runs, even if its other owners let go.
  auto self = shared_from_this();
  std::array<std::uint8_t, 65536> buffer;
  while (!ended_) {
    ErrorCode error;
    auto size = co_await socket_->async_receive(asio::buffer(buffer),
                                                asio::redirect_error(use_awaitable, error));
    // Comes before the error checks: fail() closes the socket, which completes this receive with
    // an error that is not the reason for the end.
    if (ended_) co_return;
    if (error == asio::error::connection_refused) {
      fail("the QUIC edge refused the connection");
      co_return;
    }
    if (error) {
      fail(error.message());
      co_return;
    }
    receive(buffer.data(), size);
  }
}

void QuicConnection::receive(const std::uint8_t* packet, std::size_t size) {
  if (ended_) return;
  ngtcp2_path path{addressOf(local_), addressOf(remote_), nullptr};
  ngtcp2_pkt_info info{};
  // The callbacks above run inside this call, so streams and flags are up to date when it returns.
  int result = ngtcp2_conn_read_pkt(conn_, &path, &info, packet, size, now());
  if (result != 0) {
    if (result == NGTCP2_ERR_DRAINING) {
      fail("the QUIC edge closed the connection");
    } else if (result == NGTCP2_ERR_CRYPTO) {
      fail(std::string("QUIC handshake failed: TLS alert ") +
           std::to_string(ngtcp2_conn_get_tls_alert(conn_)));
    } else {
      fail(std::string("QUIC packet refused: ") + ngtcp2_strerror(result));
    }
    return;
  }
  if (handshakeDone_ && onAuthenticatedPacket) onAuthenticatedPacket();
  // Reading usually leaves something to send, such as acknowledgements or data a larger window now
  // allows, and it can move the timer.
  flush();
}

void QuicConnection::setKeepAlive(std::chrono::milliseconds interval) {
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(interval.count()) * NGTCP2_MILLISECONDS);
}

void QuicConnection::sendDatagram(const std::uint8_t* data, std::size_t size) {
  ErrorCode ignored;  // a lost datagram is QUIC's to repair
  socket_->send_to(asio::buffer(data, size), remote_, 0, ignored);
}

void QuicConnection::consumed(QuicStream& stream, std::size_t bytes) {
  if (ended_ || !conn_) return;
  // Credit never exceeds what the peer has spent. The stream and the connection have separate
  // windows, so both are extended, and flush() carries the update to the peer.
  std::size_t credit = std::min(bytes, stream.unconsumedCredit_);
  stream.unconsumedCredit_ -= credit;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream.id_, credit);
  ngtcp2_conn_extend_max_offset(conn_, credit);
  flush();
}

// Each round offers ngtcp2 one stream's unsent bytes, until there is nothing left to send or
// ngtcp2 will not send more for now. A call made while the loop is running returns at once because
// of flushing_.
void QuicConnection::flush() {
  if (ended_ || flushing_ || !conn_) return;
  flushing_ = true;
  std::array<std::uint8_t, kDatagramBytes> packet;
  for (int rounds = 0; rounds < 4096; ++rounds) {
    // The next stream with something to hand over, round-robin from the last one.
    QuicStream* stream = nullptr;
    auto pick = [&](auto begin, auto end) {
      for (auto it = begin; it != end; ++it) {
        auto& s = *it->second;
        if (s.closed_ || s.blocked_ || s.finSent_) continue;
        if (s.sentOffset_ < s.queued_ || s.finRequested_) return &s;
      }
      return static_cast<QuicStream*>(nullptr);
    };
    // Starts behind the stream served last and then wraps round, so one busy stream cannot starve
    // the rest. With streams 0, 4 and 8 and 4 served last, the order is 8, 0, 4.
    stream = pick(streams_.upper_bound(lastFlushed_), streams_.end());
    if (!stream) stream = pick(streams_.begin(), streams_.end());
    std::array<ngtcp2_vec, 16> vectors;
    std::size_t count = 0;
    // Lets ngtcp2 hold a packet open with room left, so that the next round can add another
    // stream's data to it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      std::uint64_t offset = stream->chunksBase_;
      bool everything = true;  // every unsent byte is in `vectors`
      for (auto& chunk : stream->chunks_) {
        std::uint64_t end = offset + chunk.size();
        if (end > stream->sentOffset_) {
          if (count == vectors.size()) {
            everything = false;
            break;
          }
          // Skips the part of a chunk already taken. With chunksBase_ 100, chunks of 50 and 30
          // bytes and sentOffset_ 120, the first gives its last 30 bytes and the second all 30.
          std::size_t skip = static_cast<std::size_t>(
              stream->sentOffset_ > offset ? stream->sentOffset_ - offset : 0);
          vectors[count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vectors[count].len = chunk.size() - skip;
          ++count;
        }
        offset = end;
      }
      // FIN may go only with the last byte. With 17 unsent chunks the first 16 fill `vectors`, and
      // FIN waits for a later round.
      if (stream->finRequested_ && everything) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize accepted = -1;
    auto written = ngtcp2_conn_writev_stream(
        conn_, &storage.path, &info, packet.data(), packet.size(), &accepted, flags,
        stream ? stream->id_ : -1, vectors.data(), count, now());
    if (stream) lastFlushed_ = stream->id_;
    auto take = [&] {
      // Zero counts as accepted, since a FIN can go out with no data; a negative value means
      // nothing was taken from the stream.
      if (!stream || accepted < 0) return;
      stream->sentOffset_ += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sentOffset_ == stream->queued_) {
        stream->finSent_ = true;
      }
    };
    if (written < 0) {
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Keeps the stream out of the next picks, which would otherwise choose it again and again,
        // until extendMaxStreamData clears the mark.
        stream->blocked_ = true;
        continue;
      }
      if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The sending side is gone, so the stream is marked as done and the others get their turn.
        stream->finSent_ = true;
        continue;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) {
        // The bytes are in the unfinished packet, so they count as sent although no datagram has
        // left. The next round must pass the same buffer, untouched.
        take();
        continue;
      }
      flushing_ = false;
      fail(std::string("QUIC write failed: ") + ngtcp2_strerror(static_cast<int>(written)));
      return;
    }
    take();
    if (written == 0) break;
    sendDatagram(packet.data(), static_cast<std::size_t>(written));
  }
  // Cleared before the timer is armed; the error path above does the same before fail().
  flushing_ = false;
  armTimer();
}

void QuicConnection::armTimer() {
  if (ended_) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2's value for no pending deadline.
  if (expiry == UINT64_MAX) return;
  // Setting a new time cancels the earlier wait, whose handler then returns on its error, so at
  // most one deadline counts.
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  // A weak reference, so that a pending timer does not keep an abandoned connection alive.
  timer_.async_wait([weak = weak_from_this()](const ErrorCode& error) {
    auto self = weak.lock();
    if (error || !self || self->ended_) return;
    int result = ngtcp2_conn_handle_expiry(self->conn_, now());
    if (result != 0) {
      self->fail(result == NGTCP2_ERR_IDLE_CLOSE
                     ? "the QUIC connection was idle too long"
                     : std::string("QUIC timer failed: ") + ngtcp2_strerror(result));
      return;
    }
    // Handling the expiry only updates ngtcp2's state; the probes or keep-alives it calls for are
    // written here, and the timer is armed again.
    self->flush();
  });
}

// Ends the connection locally and sends nothing. The first reason stays; later calls change
// nothing.
void QuicConnection::fail(std::string reason) {
  if (ended_) return;
  ended_ = true;
  endReason_ = std::move(reason);
  timer_.cancel();
  // Only a client owns its socket. A server's is passed in by the caller and may serve other
  // connections, so it stays open.
  if (!server_) {
    ErrorCode ignored;
    socket_->close(ignored);
  }
  for (auto& [id, stream] : streams_) stream->closed_ = true;
  // Comes last, so that the woken coroutines find ended_ and endReason_ already set.
  wake();
}

void QuicConnection::close(std::uint64_t code, std::string reason) {
  if (ended_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  std::array<std::uint8_t, kDatagramBytes> packet;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  // Written before fail(), which closes a client's socket. The peer gets only the code; `reason`
  // stays here as endReason_.
  auto written = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                    packet.size(), &error, now());
  if (written > 0) sendDatagram(packet.data(), static_cast<std::size_t>(written));
  fail(std::move(reason));
}

awaitable<void> QuicConnection::waitForHandshake() {
  auto self = shared_from_this();
  while (!handshakeDone_ && !ended_) co_await changed_.wait();
  // Throws only if the handshake never finished. A connection that completed it and ended before
  // this coroutine ran returns normally, so ended() is still worth a look.
  if (!handshakeDone_) throw QuicError(endReason_);
}

std::shared_ptr<QuicStream> QuicConnection::openBidiStream() {
  std::int64_t id = -1;
  // Also fails when the peer's limit on open streams is used up. Opening sends nothing by itself:
  // the peer learns of the stream with the first write() or finish().
  if (ended_ || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
    throw QuicError("failed to open a QUIC stream");
  }
  auto stream = std::make_shared<QuicStream>(*this, id);
  streams_[id] = stream;
  return stream;
}

awaitable<std::shared_ptr<QuicStream>> QuicConnection::acceptStream() {
  auto self = shared_from_this();
  while (incoming_.empty() && !ended_) co_await changed_.wait();
  // Streams that arrived before the end are still handed out; the error comes only once the queue
  // is empty.
  if (incoming_.empty()) throw QuicError(endReason_);
  auto stream = incoming_.front();
  incoming_.pop_front();
  co_return stream;
}

awaitable<std::string> readQuicFrame(QuicStream& stream) {
  auto header = co_await stream.readExactly(4);
  // Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread its
  // sign over the higher bits. The header 00 00 01 02 gives 258.
  std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                         (std::uint32_t(std::uint8_t(header[1])) << 16) |
                         (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
  // Checked before the body is read, so an oversized length is refused without waiting for its
  // bytes.
  if (length > kMaximumQuicFrameBytes) throw QuicError("CorvelLink QUIC frame too large");
  auto body = co_await stream.readExactly(length);
  if (!corvel::isValidUtf8(body)) throw QuicError("invalid CorvelLink QUIC frame utf-8");
  co_return body;
}

void writeQuicFrame(QuicStream& stream, std::string_view body) {
  if (body.size() > kMaximumQuicFrameBytes) throw QuicError("CorvelLink QUIC frame too large");
  auto size = static_cast<std::uint32_t>(body.size());
  // The reverse of the reader's shifts: 258 becomes 00 00 01 02. Header and body go out in one
  // write(), so a frame is one chunk and cannot be split by another writer.
  std::string frame{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  frame.append(body);
  stream.write(std::move(frame));
}

}  // namespace corvellink
