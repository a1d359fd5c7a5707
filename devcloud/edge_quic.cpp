/*
 * Carries gateway tunnels over QUIC on one UDP socket, with ngtcp2 for the transport and GnuTLS
 * for TLS. The server's receive loop hands each datagram to dispatch(), which finds the tunnel by
 * connection id or sets up a new one. The tunnel feeds it to ngtcp2, whose callbacks store stream
 * bytes and wake the coroutine that reads that stream. greet() reads the hello and has the gateway
 * admitted; after that each exchange has its own stream and its own readExchange(). Output is
 * queued per stream, and flush() turns it into packets and rearms the timer. There are no locks,
 * so all of it must run on one thread of the io_context, and end() is the single way a tunnel goes
 * down.
 */
#include "devcloud/edge_quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <spdlog/spdlog.h>

#include <array>
#include <deque>

#include "devcloud/edge.h"
#include "devcloud/https_server.h"
#include "shared/foundation/encoding.h"

namespace corvel::devcloud {
namespace {

using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

// TLS 1.3 only, as QUIC needs it; no CCM-8, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
// Packets with a short header do not state how long their connection id is. dispatch() therefore
// passes this length to the decoder, and the ids made in randomConnectionId() must have exactly
// that length to be found again.
constexpr std::size_t kConnectionIdBytes = 18;
// Size of the packet buffers in flush() and closeConnection(), and so the upper limit of a
// datagram sent from here.
constexpr std::size_t kDatagramBytes = 1452;

// Completion handler of the coroutines spawned here. The pointer is null after a normal end; a
// failure would otherwise go unseen, as nobody awaits these tasks.
void logEnd(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    spdlog::warn("QUIC tunnel task ended: {}", error.what());
  }
}

// ngtcp2 counts in nanoseconds and wants one monotonic clock throughout. armTimer() turns its
// expiry back into a time point of this same clock, so the two must change together.
std::uint64_t timestampNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        SteadyClock::now().time_since_epoch())
                                        .count());
}

ngtcp2_cid randomConnectionId() {
  ngtcp2_cid cid{};
  cid.datalen = kConnectionIdBytes;
  randomBytes(std::span<std::uint8_t>(cid.data, cid.datalen));
  return cid;
}

// Takes the size explicitly, so zero bytes inside an id are kept. The result is a map key, not
// text to print.
std::string keyOf(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Points into `endpoint` without copying, so the endpoint must outlive the address. The non-const
// reference keeps temporaries out.
ngtcp2_addr addressOf(udp::endpoint& endpoint) {
  ngtcp2_addr address;
  address.addr = endpoint.data();
  address.addrlen = static_cast<ngtcp2_socklen>(endpoint.size());
  return address;
}

// Prefixes the length as four bytes, highest first: a body of 300 bytes starts with 00 00 01 2C.
// Callers check kMaxQuicFrameBytes beforehand. readFrame() is the counterpart.
std::string frameOf(std::string_view body) {
  auto size = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  frame.append(body);
  return frame;
}

}  // namespace

/// One QUIC connection of a gateway, and the tunnel it carries.
class QuicTunnel : public Tunnel, public std::enable_shared_from_this<QuicTunnel> {
 public:
  // State of one stream, shared between streams_ and the coroutine that reads it. When
  // streamClose() takes it out of the map, the reader can still finish with what has arrived.
  struct Stream {
    explicit Stream(asio::any_io_executor executor, std::int64_t id) : id(id), wake(executor) {
      wake.expires_at(SteadyTime::max());
    }
    std::int64_t id;
    std::string exchangeId;  // empty for the hello stream and raw sends
    // Receiving.
    std::string received;
    // Bytes of `received` before this offset are consumed. They are erased in bulk by
    // readExactly(), not on every read.
    std::size_t readOffset = 0;
    // No more bytes will come, but those already received may still be read. Also set on reset and
    // close, so a waiting reader stops in those cases too.
    bool fin = false;
    bool reset = false;
    asio::steady_timer wake;  // one reader at a time
    // Sending: chunks from `chunksBase` on, kept until acknowledged.
    std::deque<std::string> chunks;
    // Stream offset of the first byte in `chunks`. It holds that chunksBase <= sentOffset <=
    // queued: with chunks of 100 and 50 bytes, 120 sent and 100 acknowledged, the three are 100,
    // 120 and 150, and just the second chunk is left.
    std::uint64_t chunksBase = 0;
    std::uint64_t queued = 0;
    std::uint64_t sentOffset = 0;
    // Set by finish(). From then on write() drops new bytes, and the end mark goes out once the
    // queue has been handed over.
    bool finRequested = false;
    bool finSent = false;
    // The gateway's window for this stream is used up. flush() passes the stream over until
    // extendMaxStreamData() clears the flag.
    bool blocked = false;
    bool closed = false;
  };

  QuicTunnel(QuicEdgeServer& server, std::uint64_t connectionId, udp::endpoint remote)
      : Tunnel(server.edge_, connectionId,
               remote.address().to_string() + ":" + std::to_string(remote.port()),
               server.tunnelLimits_),
        server_(server),
        local_(server.endpoint_),
        remote_(remote),
        timer_(server.io_.get_executor()),
        helloTimer_(server.io_.get_executor()) {
    // The TLS helper reaches the connection through this reference, and the lambda reads conn_ at
    // the time of the call. It stores a plain pointer to the tunnel, so the tunnel must stay at
    // its address.
    connRef_.user_data = this;
    connRef_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<QuicTunnel*>(ref->user_data)->conn_;
    };
  }

  // Each handle is tested because accept() can fail halfway. The connection goes before the
  // session it uses, and the session before its credentials.
  ~QuicTunnel() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }

  /// Sets the connection up from the client's first Initial; false when it cannot be.
  bool accept(const ngtcp2_pkt_hd& header);

  void receive(const std::uint8_t* data, std::size_t size, const udp::endpoint& remote);
  bool ended() const { return ended_; }

  std::string_view transport() const override { return "quic"; }
  std::size_t maxMessageBytes() const override { return kMaxQuicFrameBytes; }
  bool send(const std::string& exchangeId, std::string text) override;
  bool sendRaw(std::string text) override;
  void close(CloseMode mode, std::string reason) override;

  const std::vector<std::string>& connectionIds() const { return connectionIds_; }

 private:
  friend struct QuicCallbacks;

  asio::any_io_executor executor() override { return timer_.get_executor(); }
  bool exchangeStarting(Exchange& exchange) override;
  void exchangeEnded(const std::string& id) override;

  std::shared_ptr<Stream> streamFor(std::int64_t id);
  void write(Stream& stream, std::string bytes);
  void finish(Stream& stream);
  /// Reads one frame; absent when the stream ended first or the deadline passed.
  asio::awaitable<std::optional<std::string>> readFrame(std::shared_ptr<Stream> stream,
                                                        SteadyTime deadline);
  asio::awaitable<std::optional<std::string>> readExactly(std::shared_ptr<Stream> stream,
                                                          std::size_t size, SteadyTime deadline);
  asio::awaitable<void> greet(std::shared_ptr<Stream> stream);
  asio::awaitable<void> readExchange(std::shared_ptr<Stream> stream);

  void flush();
  void armTimer();
  void sendDatagram(const std::uint8_t* data, std::size_t size);
  void end(const std::string& reason);
  void closeConnection(std::uint64_t code, std::string_view reason);

  QuicEdgeServer& server_;
  udp::endpoint local_;
  udp::endpoint remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  asio::steady_timer timer_;
  asio::steady_timer helloTimer_;
  // Set once by end(). conn_ lives on until the destructor, so methods that may run in between
  // test this flag before they use it.
  bool ended_ = false;
  // True while flush() runs, so that a nested call returns at once and does not write into the
  // middle of a packet.
  bool flushing_ = false;
  bool helloStarted_ = false;
  // Ordered by id, which flush() needs to go round the streams with upper_bound().
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  // Leads from an exchange to its stream. The entry goes when the exchange ends, while the stream
  // itself may stay in streams_ longer.
  std::map<std::string, std::int64_t, std::less<>> streamOfExchange_;
  // Starts below every stream id, so the first round begins with the lowest stream.
  std::int64_t lastFlushed_ = -1;
  // The ids registered for this tunnel, including those retired since. forget() copes with ids
  // that are no longer in the server's table.
  std::vector<std::string> connectionIds_;
};

// The ngtcp2 callbacks; each reaches its tunnel through user_data.
struct QuicCallbacks {
  static QuicTunnel& self(void* userData) { return *static_cast<QuicTunnel*>(userData); }

  static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randomBytes(std::span<std::uint8_t>(dest, length));
  }

  // ngtcp2 asks for further ids that the gateway may switch to. Each is registered with the server
  // at once; otherwise dispatch() would not recognise a packet that uses it.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                             std::size_t length, void* userData) {
    auto& tunnel = self(userData);
    cid->datalen = length;
    randomBytes(std::span<std::uint8_t>(cid->data, length));
    randomBytes(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    std::string key = keyOf(cid->data, cid->datalen);
    tunnel.connectionIds_.push_back(key);
    tunnel.server_.addConnectionId(key, tunnel.shared_from_this());
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    self(userData).server_.removeConnectionId(keyOf(cid->data, cid->datalen));
    return 0;
  }

  // Called for streams the gateway opens. helloStarted_ stays set, so a second stream is refused
  // even after the first has closed.
  static int streamOpen(ngtcp2_conn* conn, std::int64_t id, void* userData) {
    auto& tunnel = self(userData);
    if (!ngtcp2_is_bidi_stream(id) || tunnel.helloStarted_) {
      // The gateway opens one stream, for its hello; any other is refused.
      ngtcp2_conn_shutdown_stream(conn, id, 0);
      return 0;
    }
    tunnel.helloStarted_ = true;
    // The stream must be in the map before this returns, because receiveStreamData() ignores bytes
    // for a stream it cannot find.
    auto stream = tunnel.streamFor(id);
    asio::co_spawn(tunnel.executor(), tunnel.greet(stream), logEnd);
    return 0;
  }

  // Stores the bytes and wakes the reader, but does not widen the window. readExactly() does that
  // once the bytes are consumed, so a slow reader slows the gateway down.
  static int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                               std::uint64_t, const std::uint8_t* data, std::size_t length,
                               void* userData, void*) {
    auto& tunnel = self(userData);
    auto found = tunnel.streams_.find(id);
    if (found == tunnel.streams_.end()) return 0;
    auto& stream = *found->second;
    // A frame is at most 16 MiB plus its length; more waiting unread is a misbehaving peer.
    if (stream.received.size() - stream.readOffset + length > kMaxQuicFrameBytes + 8) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    stream.received.append(reinterpret_cast<const char*>(data), length);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin = true;
    stream.wake.cancel();
    return 0;
  }

  // ngtcp2 keeps pointers to sent bytes until they are acknowledged, so chunks are freed here and
  // not on sending. A chunk goes only as a whole: with chunks of 100 and 50 bytes and 120
  // acknowledged, the first is freed and the second stays.
  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                             std::uint64_t length, void* userData, void*) {
    auto& tunnel = self(userData);
    auto found = tunnel.streams_.find(id);
    if (found == tunnel.streams_.end()) return 0;
    auto& stream = *found->second;
    std::uint64_t acknowledged = offset + length;
    while (!stream.chunks.empty() &&
           stream.chunksBase + stream.chunks.front().size() <= acknowledged) {
      stream.chunksBase += stream.chunks.front().size();
      stream.chunks.pop_front();
    }
    return 0;
  }

  // Erases the map entry after waking the reader, which holds its own reference. Frames that
  // arrived whole can still be read; after them the reader gets an end.
  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t,
                         void* userData, void*) {
    auto& tunnel = self(userData);
    auto found = tunnel.streams_.find(id);
    if (found == tunnel.streams_.end()) return 0;
    found->second->closed = true;
    found->second->fin = true;
    found->second->wake.cancel();
    tunnel.streams_.erase(found);
    return 0;
  }

  // The stream stays in the map until streamClose() follows. Meanwhile send() refuses it because
  // of the reset flag.
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                         void* userData, void*) {
    auto& tunnel = self(userData);
    auto found = tunnel.streams_.find(id);
    if (found == tunnel.streams_.end()) return 0;
    found->second->reset = true;
    found->second->fin = true;
    found->second->wake.cancel();
    return 0;
  }

  // Clears the flag without writing. Callbacks run inside ngtcp2_conn_read_pkt(), and receive()
  // flushes once that has returned.
  static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData,
                                 void*) {
    auto& tunnel = self(userData);
    auto found = tunnel.streams_.find(id);
    if (found != tunnel.streams_.end()) found->second->blocked = false;
    return 0;
  }

  // The ngtcp2_crypto functions take care of the handshake and packet protection; the callbacks
  // defined above handle connection ids and streams. Entries not set stay null.
  static ngtcp2_callbacks table() {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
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
    callbacks.remove_connection_id = removeConnectionId;
    callbacks.stream_open = streamOpen;
    callbacks.recv_stream_data = receiveStreamData;
    callbacks.acked_stream_data_offset = ackedStreamData;
    callbacks.stream_close = streamClose;
    callbacks.stream_reset = streamReset;
    callbacks.extend_max_stream_data = extendMaxStreamData;
    return callbacks;
  }
};

// Builds the connection, then the TLS session, ties the two together and registers the connection
// ids last, so a failed setup leaves no id behind. On false the destructor frees whatever was
// made.
bool QuicTunnel::accept(const ngtcp2_pkt_hd& header) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps of the later calls, or ngtcp2's timers would
  // be off.
  settings.initial_ts = timestampNow();
  // The limit counts seconds and ngtcp2 nanoseconds, so 10 becomes 10 × 10^9.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(server_.limits_.handshake.count()) * NGTCP2_SECONDS;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // ngtcp2 leaves every limit at 0. A frame is read only once whole, and the window grows only
  // as frames are read: the window of the streams the edge opens (bidi_local) holds the largest
  // frame, else a large answer would wait for room forever. The gateway's own stream carries
  // a hello.
  params.initial_max_stream_data_bidi_local = kMaxQuicFrameBytes + 4;
  params.initial_max_stream_data_bidi_remote = 1u << 20;
  params.initial_max_stream_data_uni = 0;
  // This window is shared by all streams of the connection. readExactly() gives back what it
  // consumes, next to the window of the single stream.
  params.initial_max_data = 64u << 20;
  // Room for the hello stream, matching the rule in streamOpen().
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(server_.limits_.idle.count()) * NGTCP2_SECONDS;
  // QUIC has the server repeat the id that the client put into its first packet, and the client
  // checks it.
  params.original_dcid = header.dcid;
  ngtcp2_cid scid = randomConnectionId();
  ngtcp2_path path{addressOf(local_), addressOf(remote_), nullptr};
  auto callbacks = QuicCallbacks::table();
  // header.scid is the id the gateway chose for itself and becomes the destination of our packets.
  // `this` reaches the callbacks as user data; the destructor deletes the connection, so the
  // connection does not outlive the pointer.
  if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks,
                             &settings, &params, nullptr, this) != 0) {
    return false;
  }
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) return false;
  const auto& identity = server_.identity_;
  gnutls_datum_t certificate{
      reinterpret_cast<unsigned char*>(const_cast<char*>(identity.certificateChain.data())),
      static_cast<unsigned>(identity.certificateChain.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.key.data())),
                     static_cast<unsigned>(identity.key.size())};
  // The chain stops at the first failure, so the later calls do not run on a session that was not
  // created.
  if (gnutls_certificate_set_x509_key_mem(credentials_, &certificate, &key,
                                          GNUTLS_X509_FMT_PEM) < 0 ||
      gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA |
                                 GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(session_, kPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) {
    return false;
  }
  // The helper library fetches the connection from the session through this pointer, so it must be
  // connRef_. The native handle set below is the link in the other direction.
  gnutls_session_set_ptr(session_, &connRef_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);

  auto self = shared_from_this();
  // Until it has our answer the gateway addresses packets to the id it made up itself. Without
  // registering that id too, a repeated Initial would look like a new connection.
  for (const ngtcp2_cid* cid : std::initializer_list<const ngtcp2_cid*>{&scid, &header.dcid}) {
    std::string id = keyOf(cid->data, cid->datalen);
    connectionIds_.push_back(id);
    server_.addConnectionId(id, self);
  }
  // A gateway that never says hello does not hold a connection.
  helloTimer_.expires_after(server_.limits_.hello);
  // The weak pointer keeps the timer from holding the tunnel alive. admitted_ is tested as well,
  // because a handler already queued when greet() cancels the timer still runs without an error.
  // greet() has a deadline of its own, but it does not start if the gateway opens no stream.
  helloTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto tunnel = weak.lock();
    if (ec || !tunnel || tunnel->admitted_) return;
    tunnel->closeConnection(NGTCP2_APPLICATION_ERROR, "no hello");
  });
  return true;
}

// Datagrams can still arrive between end() and the posted forget(), hence the first test.
void QuicTunnel::receive(const std::uint8_t* data, std::size_t size, const udp::endpoint& remote) {
  if (ended_) return;
  remote_ = remote;
  ngtcp2_path path{addressOf(local_), addressOf(remote_), nullptr};
  ngtcp2_pkt_info info{};
  int result = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, timestampNow());
  // The peer has closed and nothing may be sent any more, so the tunnel ends without a close
  // packet.
  if (result == NGTCP2_ERR_DRAINING) {
    end("the gateway closed the connection");
    return;
  }
  if (result != 0) {
    spdlog::info("QUIC tunnel {}: {}", connectionId_, ngtcp2_strerror(result));
    if (result == NGTCP2_ERR_CRYPTO || result == NGTCP2_ERR_DROP_CONN) {
      end(ngtcp2_strerror(result));
    } else {
      closeConnection(NGTCP2_PROTOCOL_VIOLATION, "refused packet");
    }
    return;
  }
  // Reading may have produced acknowledgements, handshake data or new window for blocked streams.
  // The callbacks do not send, so it happens here.
  flush();
}

// operator[] leaves an empty pointer under a new id, which is filled in at once; a known id gives
// back its existing stream.
std::shared_ptr<QuicTunnel::Stream> QuicTunnel::streamFor(std::int64_t id) {
  auto& stream = streams_[id];
  if (!stream) stream = std::make_shared<Stream>(executor(), id);
  return stream;
}

// Bytes for a finished or closed stream are dropped without a word, so callers that must know,
// such as send(), test first.
void QuicTunnel::write(Stream& stream, std::string bytes) {
  if (bytes.empty() || stream.finRequested || stream.closed) return;
  // The size is added before the move, after which `bytes` no longer holds it.
  stream.queued += bytes.size();
  stream.chunks.push_back(std::move(bytes));
  flush();
}

// Asks for the end mark, which follows the bytes still queued. A second call does nothing.
void QuicTunnel::finish(Stream& stream) {
  if (stream.finRequested || stream.closed) return;
  stream.finRequested = true;
  flush();
}

// Works only after exchangeStarting() has given the exchange a stream. True means the message was
// queued, not that it arrived: flush() may even end the tunnel before this returns.
bool QuicTunnel::send(const std::string& exchangeId, std::string text) {
  if (!isOpen() || text.size() > kMaxQuicFrameBytes) return false;
  auto found = streamOfExchange_.find(exchangeId);
  if (found == streamOfExchange_.end()) return false;
  auto stream = streams_.find(found->second);
  if (stream == streams_.end() || stream->second->finRequested || stream->second->reset) {
    return false;
  }
  ++sent_;
  write(*stream->second, frameOf(text));
  return true;
}

// Each message gets a stream of its own, ended right after the single frame. Opening fails when
// the gateway allows no further streams at the moment.
bool QuicTunnel::sendRaw(std::string text) {
  if (!isOpen() || text.size() > kMaxQuicFrameBytes) return false;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return false;
  auto stream = streamFor(id);
  ++sent_;
  write(*stream, frameOf(text));
  finish(*stream);
  return true;
}

// The exchange is entered in streamOfExchange_ before this returns, so a send() that follows finds
// it. The reader is started right away and waits for the answer.
bool QuicTunnel::exchangeStarting(Exchange& exchange) {
  std::int64_t id = -1;
  if (ended_ || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return false;
  auto stream = streamFor(id);
  stream->exchangeId = exchange.id;
  streamOfExchange_[exchange.id] = id;
  asio::co_spawn(executor(), readExchange(stream), logEnd);
  return true;
}

// Ends the sending side and drops the name, but leaves the stream in streams_: queued bytes still
// go out, and readExchange() drains what the gateway is still sending.
void QuicTunnel::exchangeEnded(const std::string& id) {
  auto found = streamOfExchange_.find(id);
  if (found == streamOfExchange_.end()) return;
  std::int64_t streamId = found->second;
  streamOfExchange_.erase(found);
  if (auto stream = streams_.find(streamId); stream != streams_.end()) finish(*stream->second);
}

// Both the tunnel and the stream are held across the waits, since either may be dropped by its
// owner meanwhile. Size 0 returns an empty string at once, which is distinct from absent.
asio::awaitable<std::optional<std::string>> QuicTunnel::readExactly(std::shared_ptr<Stream> stream,
                                                                    std::size_t size,
                                                                    SteadyTime deadline) {
  auto self = shared_from_this();
  // Available bytes are looked at before the end flags, so a frame that came in whole ahead of the
  // end is still returned. Being woken merely means that something changed, hence the loop.
  while (stream->received.size() - stream->readOffset < size) {
    if (stream->fin || stream->reset || stream->closed || ended_) co_return std::nullopt;
    if (SteadyClock::now() >= deadline) co_return std::nullopt;
    stream->wake.expires_at(deadline);
    boost::system::error_code ignored;
    co_await stream->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::string out = stream->received.substr(stream->readOffset, size);
  stream->readOffset += size;
  // Erasing moves the unread rest to the front, so it waits until more than half the buffer is
  // consumed. At 70000 read of 100000 it moves 30000 bytes; at 70000 of 200000 it holds off.
  if (stream->readOffset > 65536 && stream->readOffset * 2 > stream->received.size()) {
    stream->received.erase(0, stream->readOffset);
    stream->readOffset = 0;
  }
  if (!ended_ && !stream->closed) {
    // What was read is room the gateway may fill again.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream->id, size);
    ngtcp2_conn_extend_max_offset(conn_, size);
    // Sends the widened windows; without it the gateway could be left waiting for room.
    flush();
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> QuicTunnel::readFrame(std::shared_ptr<Stream> stream,
                                                                  SteadyTime deadline) {
  auto header = co_await readExactly(stream, 4, deadline);
  if (!header) co_return std::nullopt;
  // The bytes are made unsigned first, as a plain char of 0x80 or more could be negative and spill
  // into the higher bits. 00 00 01 2C gives 300.
  std::uint32_t length = (std::uint32_t(std::uint8_t((*header)[0])) << 24) |
                         (std::uint32_t(std::uint8_t((*header)[1])) << 16) |
                         (std::uint32_t(std::uint8_t((*header)[2])) << 8) |
                         std::uint8_t((*header)[3]);
  // An oversized frame looks to the caller like an ended stream. Its bytes are not skipped, so
  // nothing after it on this stream can be read.
  if (length > kMaxQuicFrameBytes) co_return std::nullopt;
  co_return co_await readExactly(stream, length, deadline);
}

// Waits for the one hello, has the edge judge it, and then either attaches the tunnel or closes
// the connection. `refusal` carries the outcome: empty means admitted, and a timeout, a malformed
// message and a refusal by the edge share one way out.
asio::awaitable<void> QuicTunnel::greet(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  auto frame = co_await readFrame(stream, SteadyClock::now() + server_.limits_.hello);
  // The tunnel may have ended while this waited, in which case there is nobody left to refuse or
  // admit.
  if (ended_) co_return;
  std::string refusal;
  if (!frame) {
    refusal = "no hello on the gateway's stream";
  } else {
    try {
      if (!isValidUtf8(*frame)) throw JsonDecodeError("", "is not UTF-8");
      GatewayMessage message = parseGatewayMessage(*frame);
      if (message.type != "hello") throw JsonDecodeError("type", "must be hello first");
      hello_ = parseHello(message.payload);
      refusal = edge_.admit(hello_, transport());
    } catch (const JsonDecodeError& error) {
      refusal = std::string("the first message must be a hello: ") + error.what();
    }
  }
  if (!refusal.empty()) {
    spdlog::warn("QUIC tunnel {} from {} refused: {}", connectionId_, peer_, refusal);
    // The gateway does not read its hello stream: the reason travels in the close.
    closeConnection(NGTCP2_APPLICATION_ERROR, refusal);
    co_return;
  }
  helloTimer_.cancel();
  finish(*stream);
  // The tunnel's state is completed before attach() makes it known to the edge.
  connectedAt_ = edge_.now();
  admitted_ = true;
  spdlog::info("QUIC tunnel {} from {} serves device {}", connectionId_, peer_, hello_.deviceId);
  edge_.attach(self);
}

// Each stream carries a single exchange. The loop runs until the stream ends, also past the last
// message, and looks the exchange up again after each wait because it may have ended in between.
asio::awaitable<void> QuicTunnel::readExchange(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  const std::string id = stream->exchangeId;
  for (;;) {
    // There is no deadline here; end() wakes the reader when the tunnel goes down.
    auto frame = co_await readFrame(stream, SteadyTime::max());
    auto exchange = findExchange(id);
    if (!frame) {
      if (exchange) {
        // The gateway ended the stream without a last message (a failed stream on QUIC).
        exchange->failure = ended_ ? "tunnel_closed" : "stream_ended";
        // The failure is set before the inbox is closed, so the consumer that wakes up finds the
        // reason.
        exchange->inbox.close();
        endExchange(id);
      }
      co_return;
    }
    // Reading on returns window to the connection, which the other streams share.
    if (!exchange) continue;  // the visitor left; the rest of the stream is drained
    GatewayMessage message;
    bool decoded = true;
    try {
      if (!isValidUtf8(*frame)) throw JsonDecodeError("", "is not UTF-8");
      message = parseGatewayMessage(*frame);
    } catch (const JsonDecodeError& error) {
      spdlog::warn("QUIC tunnel {}: undecodable message on {}: {}", connectionId_, id,
                   error.what());
      decoded = false;
    }
    // A message of the wrong kind or for another id fails this exchange and leaves the tunnel and
    // its other streams running. The decoding result is tested first, as `message` is empty
    // without it.
    if (!decoded || !fitsExchange(message, exchange->kind) || exchangeIdOf(message) != id) {
      exchange->failure = "stream_ended";
      exchange->inbox.close();
      endExchange(id);
      co_return;
    }
    ++received_;
    edge_.recordMessage("from_gateway", hello_.deviceId, message, frame->size());
    // Worked out before the move in the next line empties `message`.
    bool last = endsExchange(message);
    deliver(exchange, std::move(message), frame->size(), last);
  }
}

// The mode makes no difference on this transport: the close goes out at once with its reason.
void QuicTunnel::close(CloseMode, std::string reason) {
  closeConnection(NGTCP2_APPLICATION_ERROR, reason);
}

// Tells the gateway why, then ends the tunnel locally. If no close packet can be written, the
// local end still takes place.
void QuicTunnel::closeConnection(std::uint64_t code, std::string_view reason) {
  if (ended_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // The cut keeps the reason small enough to fit into the one packet.
  std::string text(reason.substr(0, 256));
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::array<std::uint8_t, kDatagramBytes> packet;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  auto written = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                    packet.size(), &error, timestampNow());
  if (written > 0) sendDatagram(packet.data(), static_cast<std::size_t>(written));
  end(text);
}

// Runs once. The flags and the marks on the streams come first: failing the exchanges can lead
// back into exchangeEnded() and finish(), which then find the stream closed and write nothing.
void QuicTunnel::end(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  closed_ = true;
  spdlog::info("QUIC tunnel {} of {} ended: {}", connectionId_, hello_.deviceId, reason);
  timer_.cancel();
  helloTimer_.cancel();
  // Wakes each waiting reader, which sees `closed` and returns absent. The entries stay in the
  // map.
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake.cancel();
  }
  failExchanges("tunnel_closed");
  edge_.detach(*this);
  // Later, so that no caller finds itself destroyed under its feet.
  asio::post(executor(), [self = shared_from_this()] { self->server_.forget(*self); });
}

void QuicTunnel::sendDatagram(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ignored;  // a lost datagram is QUIC's to repair
  // Sent synchronously, because the packet lies in a buffer on the caller's stack.
  server_.socket_->send_to(asio::buffer(data, size), remote_, 0, ignored);
}

// Each round offers one stream's unsent bytes to ngtcp2. It may take them and ask for more for the
// same packet, complete a packet, which is sent, or have nothing to send, which ends the loop. The
// number of rounds is capped so that one call cannot hold the thread indefinitely.
void QuicTunnel::flush() {
  if (ended_ || flushing_ || !conn_) return;
  flushing_ = true;
  std::array<std::uint8_t, kDatagramBytes> packet;
  for (int round = 0; round < 4096; ++round) {
    // The next stream with something to hand over, round-robin from the last one.
    auto pick = [&](auto begin, auto end) -> Stream* {
      for (auto it = begin; it != end; ++it) {
        Stream& s = *it->second;
        // A stream is passed over when it is closed, waits for window or has sent its end.
        // Otherwise it is due if it has unsent bytes or still owes the end mark.
        if (s.closed || s.blocked || s.finSent) continue;
        if (s.sentOffset < s.queued || s.finRequested) return &s;
      }
      return nullptr;
    };
    // With streams 0, 1 and 5 and 1 served last, this picks 5; the next line wraps round to 0. One
    // busy stream thus cannot starve the rest.
    Stream* stream = pick(streams_.upper_bound(lastFlushed_), streams_.end());
    if (!stream) stream = pick(streams_.begin(), streams_.end());
    std::array<ngtcp2_vec, 16> vectors;
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      std::uint64_t offset = stream->chunksBase;
      // False when the array of vectors fills up before the chunks run out. The end mark must then
      // wait for a later round.
      bool everything = true;
      for (auto& chunk : stream->chunks) {
        std::uint64_t chunkEnd = offset + chunk.size();
        if (chunkEnd > stream->sentOffset) {
          if (count == vectors.size()) {
            everything = false;
            break;
          }
          // Skips the part of a chunk already sent. With chunks of 100 and 50 bytes and 120 sent,
          // the first is passed over and the second is offered from byte 20 on, 30 bytes long.
          auto skip = static_cast<std::size_t>(
              stream->sentOffset > offset ? stream->sentOffset - offset : 0);
          vectors[count].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vectors[count].len = chunk.size() - skip;
          ++count;
        }
        offset = chunkEnd;
      }
      if (stream->finRequested && everything) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      lastFlushed_ = stream->id;
    }
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize accepted = -1;
    // Without a stream the id is -1, and ngtcp2 still writes what it has itself: handshake data,
    // acknowledgements, repeats of lost data.
    auto written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(),
                                             packet.size(), &accepted, flags,
                                             stream ? stream->id : -1, vectors.data(), count,
                                             timestampNow());
    // Records what ngtcp2 took, which can be less than was offered. The end mark counts as sent
    // only when all queued bytes went with it; otherwise a later round offers it again.
    auto take = [&] {
      if (!stream || accepted < 0) return;
      stream->sentOffset += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sentOffset == stream->queued) {
        stream->finSent = true;
      }
    };
    if (written < 0) {
      // Marking the stream takes it out of the selection, so the next round turns to another one
      // instead of failing on this one again.
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
        stream->blocked = true;
        continue;
      }
      // The stream can no longer be written to. finSent keeps it from being picked again, while
      // the connection goes on.
      if ((written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) &&
          stream) {
        stream->finSent = true;
        continue;
      }
      // The bytes were taken but the packet has room left. Nothing is sent yet, and the next round
      // goes on filling the same `packet`, which is why it is declared outside the loop.
      if (written == NGTCP2_ERR_WRITE_MORE) {
        take();
        continue;
      }
      flushing_ = false;
      end(std::string("QUIC write failed: ") + ngtcp2_strerror(static_cast<int>(written)));
      return;
    }
    take();
    // Nothing to send, or not allowed to at present. The next datagram or the timer starts another
    // flush.
    if (written == 0) break;
    sendDatagram(packet.data(), static_cast<std::size_t>(written));
  }
  flushing_ = false;
  armTimer();
}

// Called after each flush because ngtcp2's next deadline moves with what was sent. Setting the new
// expiry cancels the earlier wait, whose handler then returns on its error code.
void QuicTunnel::armTimer() {
  if (ended_) return;
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  timer_.expires_at(SteadyTime(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto tunnel = weak.lock();
    if (ec || !tunnel || tunnel->ended_) return;
    // Handles lost packets and timeouts. The flush afterwards sends what became due and rearms the
    // timer. An error, such as the idle limit, ends the tunnel without a close packet.
    int result = ngtcp2_conn_handle_expiry(tunnel->conn_, timestampNow());
    if (result != 0) {
      tunnel->end(result == NGTCP2_ERR_IDLE_CLOSE ? "idle too long" : ngtcp2_strerror(result));
      return;
    }
    tunnel->flush();
  });
}

// ---- listener ----------------------------------------------------------------------------

QuicEdgeServer::QuicEdgeServer(asio::io_context& io, Edge& edge, const udp::endpoint& endpoint,
                               ServerIdentityPem identity, TunnelLimits tunnelLimits,
                               QuicLimits limits)
    : io_(io),
      edge_(edge),
      socket_(std::make_shared<udp::socket>(io)),
      identity_(std::move(identity)),
      tunnelLimits_(tunnelLimits),
      limits_(limits) {
  // Tested before the socket is opened, so a refused address leaves nothing bound.
  if (!isLoopback(endpoint.address())) {
    throw std::invalid_argument("devcloud listens on loopback addresses only");
  }
  socket_->open(endpoint.protocol());
  // With port 0 the system picks the port; local_endpoint() below then reports the one chosen.
  socket_->bind(endpoint);
  // The path of every connection names this real address, never a wildcard.
  endpoint_ = socket_->local_endpoint();
}

QuicEdgeServer::~QuicEdgeServer() = default;

// The loop uses the server again after each wait, so the server must outlive it; stop() is what
// makes it end.
void QuicEdgeServer::start() { asio::co_spawn(io_, receiveLoop(), logEnd); }

// The tunnels are closed before the socket, since their close packets go out through it. Closing
// the socket then aborts the pending receive and ends the loop. The copy keeps the set and its
// tunnels steady during the walk.
void QuicEdgeServer::stop() {
  stopping_ = true;
  auto connections = connections_;
  for (const auto& tunnel : connections) {
    tunnel->close(Tunnel::CloseMode::graceful, "devcloud stops");
  }
  boost::system::error_code ignored;
  socket_->close(ignored);
}

asio::awaitable<void> QuicEdgeServer::receiveLoop() {
  auto socket = socket_;
  // Large enough for any UDP datagram, so none is cut short. One buffer will do, because
  // dispatch() is finished with it before the next receive.
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint remote;
  while (!stopping_) {
    boost::system::error_code ec;
    std::size_t size = co_await socket->async_receive_from(
        asio::buffer(buffer), remote, asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_ || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an ICMP error of an earlier send: nothing to do here
    dispatch(buffer.data(), size, remote);
  }
}

void QuicEdgeServer::dispatch(const std::uint8_t* data, std::size_t size,
                              const udp::endpoint& remote) {
  ngtcp2_version_cid ids;
  if (ngtcp2_pkt_decode_version_cid(&ids, data, size, kConnectionIdBytes) != 0) return;
  // A known id whose tunnel is gone drops the datagram and does not start a new connection. The
  // table holds weak pointers; connections_ is what owns the tunnels.
  if (auto found = byConnectionId_.find(keyOf(ids.dcid, ids.dcidlen));
      found != byConnectionId_.end()) {
    if (auto tunnel = found->second.lock()) tunnel->receive(data, size, remote);
    return;
  }
  ngtcp2_pkt_hd header;
  // Passes only a packet that can open a connection, so strays from forgotten connections are
  // dropped here.
  if (ngtcp2_accept(&header, data, size) != 0) return;
  // The limit concerns new connections only; packets of existing ones were handed over above.
  if (connections_.size() >= limits_.maxConnections) {
    spdlog::warn("refused a QUIC tunnel: {} connections are open", connections_.size());
    return;
  }
  auto tunnel = std::make_shared<QuicTunnel>(*this, nextConnection_++, remote);
  // Entered before accept(), so that ownership is settled when the ids are registered. A failure
  // takes it out again through forget().
  connections_.insert(tunnel);
  if (!tunnel->accept(header)) {
    spdlog::warn("QUIC tunnel from {}: cannot set up the connection",
                 remote.address().to_string());
    forget(*tunnel);
    return;
  }
  // accept() used just the header. The same datagram is now read in full, which starts the
  // handshake.
  tunnel->receive(data, size, remote);
}

void QuicEdgeServer::addConnectionId(const std::string& cid,
                                     const std::shared_ptr<QuicTunnel>& tunnel) {
  byConnectionId_[cid] = tunnel;
}

void QuicEdgeServer::removeConnectionId(const std::string& cid) { byConnectionId_.erase(cid); }

// An id is removed only if it still leads to this tunnel, as another may have taken it over.
// `tunnel` must not be used after the erase below, which may release the last reference unless the
// caller holds one.
void QuicEdgeServer::forget(QuicTunnel& tunnel) {
  for (const auto& cid : tunnel.connectionIds()) {
    auto found = byConnectionId_.find(cid);
    if (found != byConnectionId_.end() && found->second.lock().get() == &tunnel) {
      byConnectionId_.erase(found);
    }
  }
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == &tunnel) {
      // Its own tasks hold it until they end.
      connections_.erase(it);
      break;
    }
  }
}

}  // namespace corvel::devcloud
