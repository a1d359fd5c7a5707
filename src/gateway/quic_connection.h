// One QUIC connection (ngtcp2 with GnuTLS) on an Asio UDP socket, with coroutine streams:
// bytes read as they arrive, bytes written kept until the peer acknowledges them (ngtcp2 does
// not copy stream data), and the connection's timer and packet loop. Both ends use it: the
// gateway as a client, tests' edges as a server.
//
// Lives on the gateway's one event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gateway/async_tools.h"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace corvellink {

class QuicConnection;
struct QuicCallbacks;

class QuicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One bidirectional stream.
class QuicStream {
 public:
  QuicStream(QuicConnection& connection, std::int64_t id);
  std::int64_t id() const { return id_; }

  /// Exactly `size` bytes; throws QuicError("unexpected end of stream") when the peer finished
  /// or reset the stream first, also before any byte.
  awaitable<std::string> readExactly(std::size_t size);
  /// True once the peer finished its side and every byte was read.
  bool receiveEnded() const { return receivedFin_ && received_.size() == readOffset_; }

  /// Queues bytes; they stay here until acknowledged.
  void write(std::string bytes);
  /// Ends the sending side after what was queued.
  void finish();
  /// Abandons both sides with an application error code.
  void reset(std::uint64_t code);

 private:
  friend class QuicConnection;
  friend struct QuicCallbacks;
  QuicConnection& connection_;
  std::int64_t id_;
  // Receiving.
  std::string received_;
  std::size_t readOffset_ = 0;
  bool receivedFin_ = false;
  bool receiveReset_ = false;
  std::size_t unconsumedCredit_ = 0;
  // Sending: chunks from `chunksBase_` on; `sentOffset_` is what ngtcp2 has taken.
  std::deque<std::string> chunks_;
  std::uint64_t chunksBase_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t sentOffset_ = 0;
  bool finRequested_ = false;
  bool finSent_ = false;
  bool blocked_ = false;
  bool closed_ = false;
};

struct QuicTlsSettings {
  /// Client: roots to trust beyond the system's, and the name the server must prove.
  std::string extraAuthoritiesPem;
  std::string serverName;
  /// Server: its certificate chain and key.
  std::string certificatePem;
  std::string keyPem;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  ~QuicConnection();

  /// A client connection to `remote` on a socket of its own. Throws QuicError.
  static std::shared_ptr<QuicConnection> connect(asio::any_io_executor executor,
                                                 asio::ip::udp::endpoint remote,
                                                 const QuicTlsSettings& tls);
  /// A server connection for a client's first Initial packet, sending through `socket` (bound
  /// to a real address). Returns null when the packet is no Initial. Throws QuicError.
  static std::shared_ptr<QuicConnection> accept(asio::any_io_executor executor,
                                                std::shared_ptr<asio::ip::udp::socket> socket,
                                                asio::ip::udp::endpoint remote,
                                                const std::uint8_t* packet, std::size_t size,
                                                const QuicTlsSettings& tls);

  /// Client: runs the receive loop on its own socket until the connection ends.
  void start();
  /// Server: a datagram from this connection's peer.
  void receive(const std::uint8_t* packet, std::size_t size);

  awaitable<void> waitForHandshake();
  std::shared_ptr<QuicStream> openBidiStream();
  /// The next stream the peer opened; throws QuicError once the connection has ended.
  awaitable<std::shared_ptr<QuicStream>> acceptStream();
  /// Sends CONNECTION_CLOSE with an application code and ends the connection.
  void close(std::uint64_t code, std::string reason);

  bool ended() const { return ended_; }
  const std::string& endReason() const { return endReason_; }
  /// Called for every packet that decrypted: proof that the peer is there.
  std::function<void()> onAuthenticatedPacket;
  void setKeepAlive(std::chrono::milliseconds interval);

  // For streams and the ngtcp2 callbacks.
  void flush();
  void wake() { changed_.notifyAll(); }
  AsyncEvent& changed() { return changed_; }
  ngtcp2_conn* raw() const { return conn_; }
  void fail(std::string reason);
  void consumed(QuicStream& stream, std::size_t bytes);

 private:
  QuicConnection(asio::any_io_executor executor, std::shared_ptr<asio::ip::udp::socket> socket,
                 asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote, bool server);
  void setUpTls(const QuicTlsSettings& tls);
  awaitable<void> receiveLoop();
  void armTimer();
  void sendDatagram(const std::uint8_t* data, std::size_t size);
  static std::uint64_t now();

  friend struct QuicCallbacks;
  asio::any_io_executor executor_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> connRef_;
  asio::steady_timer timer_;
  AsyncEvent changed_;
  bool handshakeDone_ = false;
  bool ended_ = false;
  std::string endReason_;
  bool flushing_ = false;
  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> incoming_;
  std::int64_t lastFlushed_ = -1;
};

/// The length-prefixed frames of every message on a QUIC stream: a 4-byte big-endian length of
/// at most 16 MiB, then UTF-8 JSON.
inline constexpr std::uint32_t kMaximumQuicFrameBytes = 16777216;
awaitable<std::string> readQuicFrame(QuicStream& stream);
/// Throws QuicError("CorvelLink QUIC frame too large") and writes nothing when over the limit.
void writeQuicFrame(QuicStream& stream, std::string_view body);

}  // namespace corvellink
