/*
 * Forwards one request to the loopback server and passes the answer on through the outgoing queue
 * as it arrives. The head goes out with sequence 0, and body chunks count up from 1. The waits for
 * the head, for a read and for room to send a chunk each run under a Watchdog with a cancel
 * signal. The edge's abort has its hook pointed at the wait in progress, and once it is seen to
 * have fired the task returns without a further message.
 */
#include "gateway/streamed_response.h"

#include <limits>

#include "gateway/request_validation.h"

namespace corvellink {
namespace {

using namespace std::chrono_literals;

// Counted before encodeBody. A piece of 150000 bytes becomes chunks of 65536, 65536 and 18928.
constexpr std::size_t kChunkBytes = 65536;

std::string protocol() { return std::string(kHttpStreamProtocol); }

}  // namespace

awaitable<void> sendStreamAbort(OutgoingQueue& outgoing, const std::string& requestId,
                                std::string_view code, std::uint64_t sequence) {
  CorvelLinkClientMessage message{
      CorvelLinkResponseAbort{protocol(), requestId, sequence, std::string(code)}};
  co_await outgoing.push(std::move(message));
}

awaitable<void> streamForwardRequestToChannel(std::shared_ptr<const GatewayConfig> config,
                                              CorvelLinkRequestEnvelope envelope,
                                              std::shared_ptr<LoopbackHttpClient> client,
                                              std::shared_ptr<OutgoingQueue> outgoing,
                                              std::shared_ptr<CancelSignal> abort) {
  auto executor = co_await asio::this_coro::executor;
  // Copied now, because the envelope is moved into the forward call.
  std::string requestId = envelope.requestId;
  bool acceptsSse = requestAcceptsSse(envelope);
  std::int64_t now = currentUnixTimestamp();

  // The exchange's own cancellation: fired by the edge's abort or by a time limit.
  auto cancel = std::make_shared<CancelSignal>();
  abort->setHook([cancel] { cancel->fire(); });
  std::optional<ForwardedResponse> forwarded;
  // Failures are noted here and reported after the try block, as co_await is not allowed in a
  // catch handler.
  std::string failure;
  bool headTimedOut = false;
  {
    Watchdog headLimit(executor, acceptsSse ? 15s : 60s, cancel);
    try {
      forwarded.emplace(
          co_await startForwardRequest(config, std::move(envelope), now, client, cancel));
    } catch (const GatewayError& error) {
      failure = error.what();
    }
    headTimedOut = headLimit.expired();
  }
  if (abort->fired()) co_return;
  if (!forwarded) {
    if (headTimedOut) {
      // Sequence 0 belongs to response_start, so an abort without a start still uses 1.
      co_await sendStreamAbort(*outgoing, requestId, "response_head_timeout", 1);
    } else {
      logLine("CorvelLink streamed HTTP request " + requestId + " failed locally: " + failure);
      co_await sendStreamAbort(*outgoing, requestId, "request_failed", 1);
    }
    co_return;
  }

  bool isSse = forwarded->isSse;
  CorvelLinkClientMessage start{CorvelLinkResponseStart{protocol(), requestId, 0, forwarded->status,
                                                        std::move(forwarded->headers), isSse}};
  if (!co_await outgoing->push(std::move(start))) co_return;
  std::uint64_t sequence = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A plain response gets 60 seconds for its whole body, so a read begun 45 seconds in may wait
  // 15. An event stream has no total limit; each read gets a new 60 seconds.
  if (!isSse) deadline = std::chrono::steady_clock::now() + 60s;

  for (;;) {
    std::chrono::steady_clock::duration wait = 60s;
    if (deadline) {
      auto now = std::chrono::steady_clock::now();
      wait = now >= *deadline ? std::chrono::steady_clock::duration::zero() : *deadline - now;
      // Sending uses up the time as well, so the deadline may have passed before a read begins.
      if (wait == std::chrono::steady_clock::duration::zero()) {
        co_await sendStreamAbort(*outgoing, requestId, "response_timeout", sequence);
        co_return;
      }
    }
    std::optional<std::string> piece;
    bool readFailed = false;
    bool waitElapsed = false;
    {
      Watchdog readLimit(executor, wait, cancel);
      try {
        piece = co_await forwarded->exchange->readSome(4 * kChunkBytes);
      } catch (const GatewayError& error) {
        failure = error.what();
        readFailed = true;
      }
      waitElapsed = readLimit.expired();
    }
    if (abort->fired()) co_return;
    // Tested before readFailed, because the watchdog's cancel can itself make the read throw, and
    // the timeout would then be reported as upstream_failed.
    if (waitElapsed) {
      co_await sendStreamAbort(*outgoing, requestId, isSse ? "idle_timeout" : "response_timeout",
                               sequence);
      co_return;
    }
    if (readFailed) {
      logLine("CorvelLink streamed HTTP body " + requestId + " failed locally: " + failure);
      co_await sendStreamAbort(*outgoing, requestId, "upstream_failed", sequence);
      co_return;
    }
    // No value means the body is complete. An empty piece is different: it yields no chunks and
    // the loop reads again.
    if (!piece) {
      CorvelLinkClientMessage end{CorvelLinkResponseEnd{protocol(), requestId, sequence}};
      co_await outgoing->push(std::move(end));
      co_return;
    }
    for (std::size_t offset = 0; offset < piece->size(); offset += kChunkBytes) {
      auto chunk = std::string_view(*piece).substr(offset, kChunkBytes);
      auto sendCancel = std::make_shared<CancelSignal>();
      // A push waiting for room has to be woken through the queue, so the abort hook is moved from
      // the read's cancel to this one and put back after the send.
      sendCancel->setHook([outgoing] { outgoing->poke(); });
      abort->setHook([sendCancel] { sendCancel->fire(); });
      bool sent = false;
      {
        Watchdog sendLimit(executor, 60s, sendCancel);
        CorvelLinkClientMessage message{
            CorvelLinkResponseChunk{protocol(), requestId, sequence, encodeBody(chunk)}};
        sent = co_await outgoing->push(std::move(message), *sendCancel);
      }
      abort->setHook([cancel] { cancel->fire(); });
      if (!sent || abort->fired()) co_return;
      // Stops before the increment would wrap to 0.
      if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        co_await sendStreamAbort(*outgoing, requestId, "sequence_exhausted", sequence);
        co_return;
      }
      ++sequence;
    }
  }
}

}  // namespace corvellink
