// Answers of `stream_request`: response_start, sequenced chunks of at most 64 KiB, then
// response_end or response_abort, with the head, body and idle limits and the edge's abort.
#pragma once

#include <memory>

#include "gateway/async_tools.h"
#include "gateway/http_forwarding.h"

namespace corvellink {

using OutgoingQueue = AsyncQueue<CorvelLinkClientMessage>;

/// Runs one streamed request to its end; every message goes to `outgoing`. `abort` fires when
/// the edge gives the request up or its connection ends; the task then stops without a word.
awaitable<void> streamForwardRequestToChannel(std::shared_ptr<const GatewayConfig> config,
                                              CorvelLinkRequestEnvelope envelope,
                                              std::shared_ptr<LoopbackHttpClient> client,
                                              std::shared_ptr<OutgoingQueue> outgoing,
                                              std::shared_ptr<CancelSignal> abort);

/// Queues a response_abort, waiting for room; dropped when the queue is closed.
awaitable<void> sendStreamAbort(OutgoingQueue& outgoing, const std::string& requestId,
                                std::string_view code, std::uint64_t sequence);

}  // namespace corvellink
